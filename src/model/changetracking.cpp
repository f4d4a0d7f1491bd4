/*
 * Runs the Change Tracking queries and turns their rows into numbers, names and change records.
 * SelectOneIntCol and SelectOneColList hold the common read patterns, and GetNeedTrackingTables
 * combines both: one lists the tables, the other counts the changes of each. The remaining queries
 * read their own rows where NULL has a meaning of its own or several columns are needed. A list is
 * returned whole or not at all, because an error met while reading discards what was collected.
 */
#include "model/changetracking.h"

#include "model/row_read.h"

namespace tenvo::model {

namespace {

constexpr const char* kMsgEmptyNames = "主键或表名不能为空：";

// Called after intOf has found no number, to say whether the cell was NULL or held something else.
Error unreadableInt(const db::Value& v) {
  if (db::IsNull(v)) return Error::New("converting NULL to int64 is unsupported");
  return Error::New("converting \"" + db::Describe(v) + "\" to int64 is unsupported");
}

}  // namespace

Result<int64_t> SelectOneIntCol(db::Database& db, const std::string& sql, const db::Params& params) {
  auto [rows, err] = db.Query(sql, params);
  if (err) return {0, err};
  // Err tells the two cases of a false Next apart: it is empty when there is simply no row and
  // holds the error when reading failed.
  if (!rows->Next()) return {0, rows->Err()};
  const db::Value& v = rows->Current().at(0);
  std::optional<int64_t> n = intOf(v);
  // NULL ends here as well. CHANGE_TRACKING_CURRENT_VERSION() yields NULL when tracking is off,
  // and that is how GetCTCurrentVersion comes to fail.
  if (!n) return {0, unreadableInt(v)};
  return {*n, Error()};
}

Result<std::vector<std::string>> SelectOneColList(db::Database& db, const std::string& sql,
                                                  const db::Params& params) {
  auto [rows, err] = db.Query(sql, params);
  if (err) return {{}, err};
  std::vector<std::string> out;
  while (rows->Next()) out.push_back(textOf(rows->Current().at(0)));
  if (Error e = rows->Err()) return {{}, e};
  return {std::move(out), Error()};
}

Result<int64_t> GetCTCurrentVersion(db::Database& db) {
  return SelectOneIntCol(db, "select CHANGE_TRACKING_CURRENT_VERSION()");
}

Result<int64_t> GetTableChangesMaxVersion(db::Database& db, const std::string& table) {
  auto [rows, err] =
      db.Query("SELECT max(SYS_CHANGE_VERSION) FROM CHANGETABLE(CHANGES " + table + ", 0) AS CT");
  if (err) return {0, err};
  if (!rows->Next()) return {0, Error()};
  // max over no changes still gives one row, holding NULL, which becomes 0.
  return {intOf(rows->Current().at(0)).value_or(0), Error()};
}

Result<int64_t> GetCTMinValidVersion(db::Database& db, const std::string& table) {
  auto [rows, err] = db.Query("select CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID(?))", {db::Str(table)});
  if (err) return {0, err};
  if (!rows->Next()) return {0, rows->Err()};
  const db::Value& v = rows->Current().at(0);
  // NULL is an expected answer here, for a table that is not tracked or not found. SelectOneIntCol
  // would turn it into an error, so the row is read directly.
  if (db::IsNull(v)) return {0, Error()};
  std::optional<int64_t> n = intOf(v);
  if (!n) return {0, unreadableInt(v)};
  return {*n, Error()};
}

Result<std::vector<AutoIDChangeVersion>> GetChanges(db::Database& db, const std::string& table,
                                                    const std::string& keyColName,
                                                    int64_t version) {
  // Both names are joined into the statement as text, so an empty one is refused before any query
  // is sent.
  if (keyColName.empty() || table.empty()) return {{}, Error::New(kMsgEmptyNames + table)};
  auto [rows, err] = db.Query("SELECT " + keyColName +
                                  ",SYS_CHANGE_OPERATION,SYS_CHANGE_VERSION FROM CHANGETABLE(CHANGES " +
                                  table + ", ?) AS CT",
                              {db::Int(version)});
  if (err) return {{}, err};
  std::vector<AutoIDChangeVersion> out;
  while (rows->Next()) {
    const db::Row& r = rows->Current();
    std::optional<int64_t> v = intOf(r.at(2));
    if (!v) return {{}, unreadableInt(r.at(2))};
    out.push_back({textOf(r.at(0)), textOf(r.at(1)), *v});
  }
  if (Error e = rows->Err()) return {{}, e};
  return {std::move(out), Error()};
}

Result<std::vector<std::string>> GetNeedTrackingTables(db::Database& db, int64_t version) {
  auto [tables, err] = SelectOneColList(
      db,
      "select sys.tables.name from sys.change_tracking_tables join sys.tables ON tables.object_id "
      "= change_tracking_tables.object_id");
  if (err) return {{}, err};
  std::vector<std::string> changed;
  for (const std::string& t : tables) {
    auto [count, cerr] = SelectOneIntCol(
        db, "select count(*) from changetable(changes " + t + ", ?) as changedTable",
        {db::Int(version)});
    if (cerr) return {{}, cerr};
    // CHANGETABLE lists changes later than the version given: with 40, a change at 40 is not
    // counted and one at 41 is.
    if (count > 0) changed.push_back(t);
  }
  return {std::move(changed), Error()};
}

}  // namespace tenvo::model
