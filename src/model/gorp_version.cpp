/*
 * Keeps the version records of gorp_version, one row per type, and queries or empties the
 * gorp_migrations list. The statements are fixed texts with bound parameters, run on the executor
 * the object holds, so the caller decides whether several calls share a transaction. Db must be
 * set before any operation is called. Save looks a record up first and then inserts or updates it,
 * which needs the table InitTable creates. DelByType, Clean and Exists fold a failure into 0 or
 * false; the other operations hand it back.
 */
#include "model/gorp_version.h"

#include <chrono>
#include <ctime>

#include "model/row_read.h"
#include "platform/platform.h"

namespace tenvo::model {

namespace {

// The name is compared without its schema, so a table of this name in any schema of the current
// database counts.
constexpr const char* kTableExistsSql = "select count(*) from sys.tables where name = ?";

// The primary key on [type] allows one row per type, which is why GetByType reads only the first
// row and the updates need no other condition.
constexpr const char* kCreateSql =
    "create table gorp_version ("
    "[type] nvarchar(255) not null primary key, "
    "update_ver nvarchar(255) null, "
    "update_ver_sum bigint null, "
    "max_sql_ver nvarchar(255) null, "
    "max_sql_ver_sum bigint null, "
    "min_sql_ver nvarchar(255) null, "
    "min_sql_ver_sum bigint null, "
    "sql_amount int null, "
    "[datetime] datetimeoffset null, "
    "[state] nvarchar(255) null, "
    "http_port nvarchar(255) null, "
    "err_msg nvarchar(255) null)";

// GetByType reads these columns by position, r[0] to r[11]; a change of the order here has to be
// made there too.
constexpr const char* kSelectByTypeSql =
    "select [type], update_ver, update_ver_sum, max_sql_ver, max_sql_ver_sum, min_sql_ver, "
    "min_sql_ver_sum, sql_amount, [datetime], [state], http_port, err_msg "
    "from gorp_version where [type] = ?";

constexpr const char* kInsertSql =
    "insert into gorp_version ([type], update_ver, update_ver_sum, max_sql_ver, max_sql_ver_sum, "
    "min_sql_ver, min_sql_ver_sum, sql_amount, [datetime], [state], http_port, err_msg) "
    "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The marks follow fieldParams, and the type comes last because the where clause stands after the
// set list.
constexpr const char* kUpdateSql =
    "update gorp_version set update_ver = ?, update_ver_sum = ?, max_sql_ver = ?, "
    "max_sql_ver_sum = ?, min_sql_ver = ?, min_sql_ver_sum = ?, sql_amount = ?, [datetime] = ?, "
    "[state] = ?, http_port = ?, err_msg = ? where [type] = ?";

constexpr const char* kDeleteByTypeSql = "delete from gorp_version where [type] = ?";
constexpr const char* kSetStateSql = "update gorp_version set [state] = ? where [type] = ?";
constexpr const char* kCleanMigrationsSql = "delete from gorp_migrations";
constexpr const char* kCountMigrationsSql = "select count(*) from gorp_migrations";


// The columns after the key, in the order of kInsertSql and kUpdateSql.
db::Params fieldParams(const GorpVersion& r) {
  // Datetime is already a db::Value and goes in as it is, so a NULL stays NULL.
  return {db::Str(r.UpdateVer),    db::Int(r.UpdateVerSum), db::Str(r.MaxSQLVer), db::Int(r.MaxSQLVerSum),
          db::Str(r.MinSQLVer),    db::Int(r.MinSQLVerSum), db::Int(r.SQLAmount), r.Datetime,
          db::Str(r.State),        db::Str(r.HTTPPort),     db::Str(r.ErrMsg)};
}

// Whether the current database has a user table of this name.
Result<bool> tableExists(db::Executor& db, const char* name) {
  auto [t, err] = db::QueryAll(db, kTableExistsSql, {db::Str(name)});
  if (err) return {false, err};
  // An empty or unreadable count is taken as 0, that is, as no such table.
  const bool exists = !t.rows.empty() && !t.rows[0].empty() && intOf(t.rows[0][0]).value_or(0) > 0;
  return {exists, Error()};
}

}  // namespace

Result<GorpVersion> GorpVersion::GetByType(const std::string& type) const {
  GorpVersion out(Db);
  auto [t, err] = db::QueryAll(*Db, kSelectByTypeSql, {db::Str(type)});
  if (err) return {out, err};
  // Save depends on this being a not-found error: it is the one failure that makes it insert.
  if (t.rows.empty()) return {out, Error::NotFound("gorp_version中没有此类型：" + type)};
  const db::Row& r = t.rows[0];
  out.Type = textOf(r[0]);
  out.UpdateVer = textOf(r[1]);
  // NULL, or a value that is not a whole number, becomes 0 here, so saving the record again writes
  // 0 in its place.
  out.UpdateVerSum = intOf(r[2]).value_or(0);
  out.MaxSQLVer = textOf(r[3]);
  out.MaxSQLVerSum = intOf(r[4]).value_or(0);
  out.MinSQLVer = textOf(r[5]);
  out.MinSQLVerSum = intOf(r[6]).value_or(0);
  out.SQLAmount = intOf(r[7]).value_or(0);
  // Kept as the backend reports it (a datetimeoffset, or its text), so that
  // it is written back unchanged when the record is saved again.
  out.Datetime = r[8];
  out.State = textOf(r[9]);
  out.HTTPPort = textOf(r[10]);
  out.ErrMsg = textOf(r[11]);
  return {out, Error()};
}

int64_t GorpVersion::DelByType(const std::string& type) const {
  auto [n, err] = Db->Exec(kDeleteByTypeSql, {db::Str(type)});
  return err ? 0 : n;
}

Error GorpVersion::Save(GorpVersion& record, const std::string& listenAddress) const {
  // This changes the caller's record, and the change stays even when the write below fails.
  record.HTTPPort = listenAddress;

  Error written;
  auto [existing, lookup] = GetByType(record.Type);
  if (lookup.IsNotFound()) {
    db::Params params = fieldParams(record);
    // The key is the first of the twelve marks of kInsertSql; fieldParams supplies the other
    // eleven.
    params.insert(params.begin(), db::Str(record.Type));
    written = Db->Exec(kInsertSql, params).err;
  } else if (lookup) {
    // After any other lookup error it is unknown whether the row exists, so nothing is written.
    return lookup;
  } else {
    db::Params params = fieldParams(record);
    params.push_back(db::Str(record.Type));
    written = Db->Exec(kUpdateSql, params).err;
  }
  return written;
}

// A table that already exists is left alone; its columns are not compared with kCreateSql.
Error GorpVersion::InitTable() const {
  auto [exists, err] = tableExists(*Db, TableName);
  if (err) return err;
  if (exists) return Error();
  return Db->Exec(kCreateSql).err;
}

Error GorpVersion::SetState(const std::string& type, const std::string& state) const {
  auto [n, err] = Db->Exec(kSetStateSql, {db::Str(state), db::Str(type)});
  if (err) return err;
  // SQL Server counts the rows an update matches, even if the state was already the same, so 0
  // means there is no row of this type.
  if (n == 0) return Error::NotFound("no gorp_version row of type " + type);
  return Error();
}

db::Value VersionRecordTime() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The time_t holds whole seconds; this keeps the fraction that belongs to them.
  const auto sinceSecond = now - std::chrono::system_clock::from_time_t(seconds);
  // datetimeoffset keeps 100 ns steps.
  const auto hundreds = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceSecond).count() / 100;
  const platform::LocalTime local = platform::ToLocalTime(seconds);
  const std::tm& tm = local.tm;
  db::DateTimeOffset out;
  // tm_year counts from 1900 and tm_mon from 0: March 2019 arrives as 119 and 2 and is stored as
  // 2019 and 3.
  out.local.date = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
  // The field is in nanoseconds, cut to the step of the column: 123456789 ns gives 1234567
  // hundreds and is stored as 123456700.
  out.local.time = {tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int32_t>(hundreds * 100)};
  // An offset of 28800 seconds becomes 480 minutes.
  out.offsetMinutes = static_cast<int>(local.utcOffsetSeconds / 60);
  return out;
}

bool GorpMigrations::Exists() const {
  auto [exists, err] = tableExists(*Db, TableName);
  return !err && exists;
}

int64_t GorpMigrations::Clean() const {
  auto [n, err] = Wipe();
  return err ? 0 : n;
}

Result<int64_t> GorpMigrations::Wipe() const {
  auto [n, err] = Db->Exec(kCleanMigrationsSql);
  return {err ? 0 : n, err};
}

Result<int64_t> GorpMigrations::Count() const {
  auto [t, err] = db::QueryAll(*Db, kCountMigrationsSql);
  if (err) return {0, err};
  // A count(*) without grouping gives one row even for an empty table, so no row is an error and
  // not a count of 0.
  if (t.rows.empty() || t.rows[0].empty()) return {0, Error::New("count(*) gave no row")};
  // Stricter than tableExists: a value of another kind is an error, since a 0 would read as no
  // scripts applied.
  const int64_t* n = std::get_if<int64_t>(&t.rows[0][0]);
  if (!n) return {0, Error::New("count(*) gave " + db::Describe(t.rows[0][0]))};
  return {*n, Error()};
}

}  // namespace tenvo::model
