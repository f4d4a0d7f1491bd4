/*
 * Keeps one central database, applies to it what shops upload and builds from it what they
 * download. Uploaded records bring their own SQL text and go through applyRecord, which picks the
 * statement to run; bills and receptions reach it through applyGroups and applyReceive. For
 * downloads, NeedSyncTables compares change versions to name the tables that moved on, and
 * TableRows turns their rows into statements. After Open, the methods here hold mu_ while they use
 * the database, and those that write do so in a single transaction.
 */
#include "syncserver/central.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>

#include "syncserver/literal.h"

namespace tenvo::syncserver {

namespace {

// Each pair is a table name and the statement that creates it. createOwnTables looks the name up
// in sys.tables, so the two must agree. A table that is already there is left alone, so a column
// added here does not reach an existing database file.
const char* const kOwnTables[][2] = {
    {"SIM_UPDATELOG", R"(CREATE TABLE SIM_UPDATELOG (
  F_SEQ int IDENTITY(1,1) NOT NULL PRIMARY KEY, F_TENANTID varchar(50) NOT NULL,
  F_SHOPID varchar(50) NULL, F_TABLENAME varchar(100) NULL, F_KEYID nvarchar(100) NULL,
  F_OPERATION nvarchar(200) NULL, F_DATETIME varchar(40) NULL, F_USERNAME nvarchar(100) NULL,
  F_TRANSMITGROUP nvarchar(100) NULL, F_REMARK nvarchar(500) NULL, F_RECEIVEID varchar(50) NULL,
  F_CHECKOUTID varchar(50) NULL, F_HANDBRANDID varchar(50) NULL, F_CONSUMEID varchar(50) NULL,
  F_CONSUMEWORKERID varchar(50) NULL, F_ROOMID varchar(50) NULL, F_WORKERID varchar(50) NULL,
  F_ISUPLOAD int NULL, F_PLATFORMTYPE varchar(50) NULL, F_OLDROOMID varchar(50) NULL,
  F_OLDRECEIVEID varchar(50) NULL, F_RECEIVED datetime NOT NULL DEFAULT (getdate()))
)"},
    {"SIM_AUTOID", R"(CREATE TABLE SIM_AUTOID (
  F_TENANTID varchar(50) NOT NULL, F_SHOPID varchar(50) NOT NULL, F_ID varchar(50) NOT NULL,
  F_TYPE int NULL, F_VALUE int NULL, F_FORMAT nvarchar(100) NULL, F_REMARK nvarchar(100) NULL,
  CONSTRAINT PK_SIM_AUTOID PRIMARY KEY (F_TENANTID, F_SHOPID, F_ID))
)"},
    {"SIM_SYSTEM", R"(CREATE TABLE SIM_SYSTEM (
  F_TENANTID varchar(50) NOT NULL, F_SHOPID varchar(50) NOT NULL, F_ID varchar(50) NOT NULL,
  F_VALUE nvarchar(500) NULL, F_REMARK nvarchar(200) NULL, F_TYPE varchar(20) NULL,
  F_VERSION varchar(20) NULL, F_ADDDATE varchar(40) NULL, F_UPDATED datetime NOT NULL DEFAULT (getdate()),
  CONSTRAINT PK_SIM_SYSTEM PRIMARY KEY (F_TENANTID, F_SHOPID, F_ID))
)"},
};

// Names that go into statement text come from the network: only plain
// identifiers are let through, so a name can never carry SQL of its own.
Error checkName(const std::string& name, const char* what) {
  // The empty test comes first because front() needs at least one character. T_ITEM passes;
  // dbo.T_ITEM fails on the dot and 1A on its leading digit.
  const bool ok = !name.empty() && name.size() <= 128 &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    // The cast keeps bytes above 127 from reaching isalnum as negative numbers,
                    // for which its result is undefined.
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                  }) &&
                  !std::isdigit(static_cast<unsigned char>(name.front()));
  if (!ok) return Error::New(std::string("invalid ") + what + " name \"" + name + "\"");
  return Error();
}

bool equalFold(const std::string& a, const std::string& b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string textOf(const db::Value& v) { return db::AsText(v); }

// Integers and booleans are taken directly and anything else goes through its text. "42" gives 42
// and "12ab" gives 12, as stoll stops at the first character that does not fit; text that is
// empty, not a number or out of range gives 0.
int64_t intOf(const db::Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  const std::string t = db::AsText(v);
  try {
    return t.empty() ? 0 : std::stoll(t);
  } catch (...) {
    return 0;
  }
}

Result<int64_t> scalarInt(db::Executor& ex, const std::string& sql, const db::Params& params = {}) {
  auto [t, err] = db::QueryAll(ex, sql, params);
  if (err) return {0, err};
  // A result without rows counts as 0, not as an error.
  if (t.rows.empty() || t.rows[0].empty()) return {0, Error()};
  return {intOf(t.rows[0][0]), Error()};
}

// Drops the row count, so a statement that matches no row is still a success.
Error exec(db::Executor& ex, const std::string& sql, const db::Params& params = {}) {
  auto [n, err] = ex.Exec(sql, params);
  (void)n;
  return err;
}

// The table, key column and key type to fall back on when a record leaves its own blank. They come
// from the enclosing group, or are fixed for the main row of a bill or reception.
struct Owner {
  std::string table;
  std::string keyCol;
  std::string keyType;
};

// One uploaded record, as a server that keeps the shops' rows applies it.
Error applyRecord(db::Executor& ex, const basepb::BaseSqlMsg& m, const Owner& owner) {
  // A delete statement takes precedence: any insert or update in the same record is ignored.
  if (!m.deletesql().empty()) return exec(ex, m.deletesql()).Wrap("delete: ");
  if (m.insertsql().empty() && m.updatesql().empty()) return Error();
  const std::string table = m.tablename().empty() ? owner.table : m.tablename();
  const std::string keyCol = m.keycolname().empty() ? owner.keyCol : m.keycolname();
  const std::string keyType = m.keycoltype().empty() ? owner.keyType : m.keycoltype();
  bool exists = false;
  // Without a key value there is nothing to look up, so the row counts as missing and just an
  // insert can run.
  if (!m.keyvalue().empty()) {
    // Both names are joined into the query text, where a parameter cannot stand for them; the
    // value goes through KeyLiteral instead.
    if (Error err = checkName(table, "table")) return err;
    if (Error err = checkName(keyCol, "key column")) return err;
    auto [count, err] = scalarInt(
        ex, "select count(*) from " + table + " where " + keyCol + " = " + KeyLiteral(m.keyvalue(), keyType));
    if (err) return err.Wrap(table + " " + m.keyvalue() + ": ");
    exists = count > 0;
  }
  // The first upload of a key with both statements runs the insert, and a repeat finds the row and
  // runs the update. An existing row with no update statement is left as it is, so a repeated
  // insert does not hit a duplicate key.
  if (exists) {
    if (!m.updatesql().empty()) return exec(ex, m.updatesql()).Wrap(table + " update: ");
    return Error();
  }
  if (!m.insertsql().empty()) return exec(ex, m.insertsql()).Wrap(table + " insert: ");
  return Error();
}

Error applyGroups(db::Executor& ex, const google::protobuf::RepeatedPtrField<basepb::TableSQLMsg>& groups) {
  for (const basepb::TableSQLMsg& g : groups) {
    // The names given once on the group serve all its items that do not carry their own.
    const Owner owner{g.tablename(), g.keycolname(), g.keycoltype()};
    for (const basepb::BaseSqlMsg& item : g.baseitems()) {
      if (Error err = applyRecord(ex, item, owner)) return err;
    }
  }
  return Error();
}

Error applyReceive(db::Executor& ex, const basepb::ReceiveMsg& r) {
  // The reception's own row goes first; if it fails, its groups are not tried.
  if (Error err = applyRecord(ex, r.sqlmsg(), Owner{"T_RECEIVE", "F_ID", "string"})) return err;
  return applyGroups(ex, r.tableitems());
}

// Runs fn in one transaction: committed when it succeeds, rolled back when
// it fails.
template <class Fn>
Error inTransaction(shopdb::ShopDatabase& db, Fn fn) {
  auto [tx, err] = db.Begin();
  if (err) return err;
  // The caller gets the error from fn; the outcome of the rollback is dropped. fn has to report a
  // failure through its return value, since that alone decides between commit and rollback.
  if (Error ferr = fn(*tx)) {
    (void)tx->Rollback();
    return ferr;
  }
  return tx->Commit();
}

// The table's change version: the highest version recorded for it, 0 when
// it has none.
Result<int64_t> tableVersion(db::Executor& ex, const std::string& table) {
  // The table name is joined into the text, so callers run it through checkName first.
  return scalarInt(ex, "SELECT max(SYS_CHANGE_VERSION) FROM CHANGETABLE(CHANGES " + table + ", 0) AS CT");
}

}  // namespace

Result<std::unique_ptr<Central>> Central::Open(const std::string& path, const std::string& schemaFile) {
  // Read before the database is opened, so that a file created by opening it still counts as new
  // and gets the schema.
  const bool existed = std::filesystem::exists(path);
  auto [db, err] = shopdb::ShopDatabase::Open(path);
  if (err) return {nullptr, err};
  if (!existed && !schemaFile.empty()) {
    if (Error serr = db->RunScriptFile(schemaFile)) return {nullptr, serr.Wrap(schemaFile + ": ")};
  }
  std::unique_ptr<Central> central(new Central(std::move(db)));
  // Runs for new and existing files alike, so a database made elsewhere also gets the tables this
  // class needs.
  if (Error terr = central->createOwnTables()) return {nullptr, terr};
  return {std::move(central), Error()};
}

Error Central::createOwnTables() {
  for (const auto& [name, ddl] : kOwnTables) {
    auto [count, err] = scalarInt(*db_, "select count(*) from sys.tables where name = ?", {db::Str(name)});
    if (err) return err;
    if (count == 0) {
      if (Error cerr = exec(*db_, ddl)) return cerr.Wrap(std::string(name) + ": ");
    }
  }
  return Error();
}

Error Central::ApplyRowStream(const std::function<bool(basepb::BaseSqlMsg*)>& next,
                              const std::function<bool()>& keep, bool whole) {
  std::lock_guard lock(mu_);
  auto [tx, err] = db_->Begin();
  basepb::BaseSqlMsg m;
  // Starts as the error from Begin, so that without a transaction the loop never reaches the code
  // that dereferences tx.
  Error failed = err;
  std::set<std::string> emptied;
  // After a failure the loop still calls next until it returns false: the stream is read to its
  // end and the remaining records are skipped. The first error is the one returned.
  while (next(&m)) {
    if (failed) continue;
    // In whole mode a table is emptied just before its first record, as insert reports true for a
    // new name alone. Records for A, A, B empty A once and B once. A table without a record in the
    // stream is not touched.
    if (whole && emptied.insert(m.tablename()).second) {
      failed = checkName(m.tablename(), "table");
      if (!failed) failed = exec(*tx, "delete from " + m.tablename()).Wrap(m.tablename() + " whole: ");
      if (failed) continue;
    }
    // The owner is blank here, so a record with a key value to look up must name its own table and
    // key column; checkName rejects empty names.
    failed = applyRecord(*tx, m, Owner{});
  }
  if (!tx) return failed;
  // keep is asked after the last record, and only if nothing failed. When it returns false the
  // work is rolled back, yet the result is success, because failed is still empty.
  if (failed || !keep()) {
    (void)tx->Rollback();
    return failed;
  }
  return tx->Commit();
}

Error Central::ApplyCheckOuts(const std::vector<basepb::CheckOutMsg>& bills) {
  std::lock_guard lock(mu_);
  // One transaction spans the whole list, so an error in the last bill also undoes the earlier
  // ones. For each bill the order is its own row, its table groups, then its receptions with their
  // groups.
  return inTransaction(*db_, [&](db::Executor& ex) {
    for (const basepb::CheckOutMsg& bill : bills) {
      if (Error err = applyRecord(ex, bill.sqlmsg(), Owner{"T_CHECKOUT", "F_ID", "string"})) return err;
      if (Error err = applyGroups(ex, bill.tableitems())) return err;
      for (const basepb::ReceiveMsg& r : bill.receiveitems()) {
        if (Error err = applyReceive(ex, r)) return err;
      }
    }
    return Error();
  });
}

Error Central::ApplyReceives(const std::vector<basepb::ReceiveMsg>& receptions) {
  std::lock_guard lock(mu_);
  // As with bills, the receptions of one call are stored together or not at all.
  return inTransaction(*db_, [&](db::Executor& ex) {
    for (const basepb::ReceiveMsg& r : receptions) {
      if (Error err = applyReceive(ex, r)) return err;
    }
    return Error();
  });
}

Result<std::vector<std::string>> Central::NeedSyncTables(int64_t curVerion) {
  std::lock_guard lock(mu_);
  // The order of this query is the order of the answer: higher priority first, then by name.
  auto [reg, err] = db::QueryAll(
      *db_, "select F_TABLENAME from T_SYN_BASETABLE where F_ISGO in (1, 3) order by F_PRIORITY desc, F_TABLENAME");
  if (err) return {{}, err};
  std::vector<std::string> out;
  for (const db::Row& r : reg.rows) {
    const std::string table = textOf(r.at(0));
    // A bad name or an unreadable version fails the whole call instead of silently leaving the
    // table out.
    if (Error nerr = checkName(table, "table")) return {{}, nerr};
    auto [version, verr] = tableVersion(*db_, table);
    if (verr) return {{}, verr.Wrap(table + ": ")};
    // Strictly greater: for a table at version 12, a caller at 11 is told to fetch it and a caller
    // at 12 is not.
    if (version > curVerion) out.push_back(table);
  }
  return {std::move(out), Error()};
}

Result<std::vector<basepb::BaseSqlMsg>> Central::TableRows(const basepb::UpdateTableMsg& request) {
  std::lock_guard lock(mu_);
  const std::string& table = request.tablename();
  // The register decides what can be downloaded: a table that is not listed, or is listed with
  // another F_ISGO, is answered with NotFound.
  auto [reg, err] = db::QueryAll(
      *db_, "select Key_Col_Name, Key_Col_Type from T_SYN_BASETABLE where F_TABLENAME = ? and F_ISGO in (1, 3)",
      {db::Str(table)});
  if (err) return {{}, err};
  if (reg.rows.empty()) return {{}, Error::NotFound("table " + table + " is not offered for download")};
  std::string keyCol = textOf(reg.rows[0].at(0));
  std::string keyType = textOf(reg.rows[0].at(1));
  // The register's key column and type win; the request's fill in when they are blank. The column
  // may thus come from the request, which is why checkName follows this step.
  if (keyCol.empty()) keyCol = request.keycolname();
  if (keyType.empty()) keyType = request.keycoltype();
  if (Error nerr = checkName(table, "table")) return {{}, nerr};
  if (Error nerr = checkName(keyCol, "key column")) return {{}, nerr};

  // Every record of the answer carries this version. Taken before the rows are read, it may lag
  // behind them but not run ahead, so asking again from it repeats a change rather than missing
  // one.
  auto [version, verr] = tableVersion(*db_, table);
  if (verr) return {{}, verr};

  // Fills the fields that deletions and rows share. keyValue arrives as a finished SQL literal,
  // not as raw text.
  auto record = [&](const std::string& keyValue) {
    basepb::BaseSqlMsg m;
    m.set_keyvalue(keyValue);
    m.set_tablename(table);
    m.set_keycolname(keyCol);
    m.set_keycoltype(keyType);
    m.set_maxverion(version);
    return m;
  };

  std::vector<basepb::BaseSqlMsg> out;
  std::string select = "select * from " + table;
  // A negative version asks for the full table: no filter and no delete statements. From 0 up,
  // only keys changed after that version are sent.
  if (request.curverion() >= 0) {
    auto [changes, cerr] =
        db::QueryAll(*db_, "SELECT " + keyCol + ", SYS_CHANGE_OPERATION FROM CHANGETABLE(CHANGES " + table + ", ?) AS CT",
                     {db::Int(request.curverion())});
    if (cerr) return {{}, cerr};
    std::string keys;
    // This is the column type of the result and hides the outer keyType within this block; record
    // still uses the outer text.
    const db::ColumnType keyType = changes.types.empty() ? db::ColumnType::kUnknown : changes.types[0];
    for (const db::Row& c : changes.rows) {
      const std::string key = SqlLiteral(c.at(0), keyType);
      // A deleted row can no longer be read, so its statement is built from the key alone. Other
      // keys are gathered for one select: with 5 deleted, 7 inserted and 9 updated, the answer
      // starts with the delete for 5 and the filter becomes in (7,9).
      if (textOf(c.at(1)) == "D") {
        basepb::BaseSqlMsg m = record(key);
        m.set_deletesql("delete from " + table + " where " + keyCol + " = " + key);
        out.push_back(std::move(m));
      } else {
        keys += (keys.empty() ? "" : ",") + key;
      }
    }
    // With deletions alone, or no changes, the list would be empty and "in ()" is not valid SQL.
    if (keys.empty()) return {std::move(out), Error()};
    select += " where " + keyCol + " in (" + keys + ")";
  }

  auto [rows, rerr] = db::QueryAll(*db_, select);
  if (rerr) return {{}, rerr};
  size_t keyAt = 0;
  for (size_t i = 0; i < rows.columns.size(); ++i) {
    // The register may spell the column in another case than the table does.
    if (equalFold(rows.columns[i], keyCol)) {
      keyAt = i;
      break;
    }
  }
  auto typeAt = [&](size_t i) { return i < rows.types.size() ? rows.types[i] : db::ColumnType::kUnknown; };
  std::string columns;
  // Built in result order, the same order as the values below, so names and values line up.
  for (const std::string& c : rows.columns) columns += (columns.empty() ? "" : ",") + c;
  for (const db::Row& row : rows.rows) {
    std::string values;
    std::string sets;
    // For columns F_ID and F_N and a row of 7 and 2, values becomes 7,2 and sets becomes
    // F_ID=7,F_N=2.
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string lit = SqlLiteral(row[i], typeAt(i));
      values += (i ? "," : "") + lit;
      sets += (i ? "," : "") + rows.columns[i] + "=" + lit;
    }
    const std::string key = SqlLiteral(row.at(keyAt), typeAt(keyAt));
    basepb::BaseSqlMsg m = record(key);
    // Both statements are sent, since this side does not know whether the receiver already has the
    // row.
    m.set_insertsql("insert into " + table + " (" + columns + ") values(" + values + ")");
    m.set_updatesql("update " + table + " set " + sets + " where " + keyCol + " = " + key);
    out.push_back(std::move(m));
  }
  return {std::move(out), Error()};
}

Error Central::StoreUpdateLogs(const std::string& tenant, const std::vector<::updatelog::UpdateLogMsg>& logs) {
  std::lock_guard lock(mu_);
  return inTransaction(*db_, [&](db::Executor& ex) {
    for (const ::updatelog::UpdateLogMsg& l : logs) {
      // The columns and the values are matched by position, so a new field must go into both lists
      // at the same place. F_SEQ and F_RECEIVED are left to the database, which numbers and stamps
      // the row.
      Error err = exec(ex,
                       "insert into SIM_UPDATELOG (F_TENANTID, F_SHOPID, F_TABLENAME, F_KEYID, F_OPERATION, "
                       "F_DATETIME, F_USERNAME, F_TRANSMITGROUP, F_REMARK, F_RECEIVEID, F_CHECKOUTID, "
                       "F_HANDBRANDID, F_CONSUMEID, F_CONSUMEWORKERID, F_ROOMID, F_WORKERID, F_ISUPLOAD, "
                       "F_PLATFORMTYPE, F_OLDROOMID, F_OLDRECEIVEID) "
                       "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                       {db::Str(tenant), db::Str(l.shopid()), db::Str(l.dbtablename()), db::Str(l.keyid()),
                        db::Str(l.operation()), db::Str(l.datetime()), db::Str(l.username()),
                        db::Str(l.transmitgroup()), db::Str(l.remark()), db::Str(l.receiveid()),
                        db::Str(l.checkoutid()), db::Str(l.handbrandid()), db::Str(l.consumeid()),
                        db::Str(l.consumeworkerid()), db::Str(l.roomid()), db::Str(l.workerid()),
                        db::Int(l.isupload()), db::Str(l.platformtype()), db::Str(l.oldroomid()),
                        db::Str(l.oldreceiveid())});
      if (err) return err;
    }
    return Error();
  });
}

Result<std::vector<::autoidproto::AutoIdMsg>> Central::MergeAutoIds(
    const std::string& tenant, const std::string& shop, const std::vector<::autoidproto::AutoIdMsg>& sent) {
  std::lock_guard lock(mu_);
  std::vector<::autoidproto::AutoIdMsg> out;
  Error err = inTransaction(*db_, [&](db::Executor& ex) {
    for (const ::autoidproto::AutoIdMsg& c : sent) {
      // A counter may name its own shop; otherwise it belongs to the calling one.
      const std::string cshop = c.shopid().empty() ? shop : c.shopid();
      auto [held, qerr] = db::QueryAll(
          ex, "select F_VALUE from SIM_AUTOID where F_TENANTID = ? and F_SHOPID = ? and F_ID = ?",
          {db::Str(tenant), db::Str(cshop), db::Str(c.id())});
      if (qerr) return qerr;
      Error werr;
      // An unknown counter is stored in full. For a known one only the value changes, and only
      // upwards: with 120 held, 118 is ignored and 125 is taken.
      if (held.rows.empty()) {
        werr = exec(ex,
                    "insert into SIM_AUTOID (F_TENANTID, F_SHOPID, F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK) "
                    "values (?, ?, ?, ?, ?, ?, ?)",
                    {db::Str(tenant), db::Str(cshop), db::Str(c.id()), db::Int(c.autoidtype()), db::Int(c.value()),
                     db::Str(c.format()), db::Str(c.remark())});
      } else if (c.value() > intOf(held.rows[0].at(0))) {
        werr = exec(ex, "update SIM_AUTOID set F_VALUE = ? where F_TENANTID = ? and F_SHOPID = ? and F_ID = ?",
                    {db::Int(c.value()), db::Str(tenant), db::Str(cshop), db::Str(c.id())});
      }
      if (werr) return werr;
    }
    // Read after the merge in the same transaction, so the answer holds the merged values and also
    // counters the shop did not send. Counters filed above under another shop are not part of it.
    auto [all, aerr] = db::QueryAll(
        ex,
        "select F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK, F_SHOPID from SIM_AUTOID "
        "where F_TENANTID = ? and F_SHOPID = ? order by F_ID",
        {db::Str(tenant), db::Str(shop)});
    if (aerr) return aerr;
    for (const db::Row& r : all.rows) {
      ::autoidproto::AutoIdMsg m;
      m.set_id(textOf(r.at(0)));
      m.set_autoidtype(static_cast<int32_t>(intOf(r.at(1))));
      m.set_value(static_cast<int32_t>(intOf(r.at(2))));
      m.set_format(textOf(r.at(3)));
      m.set_remark(textOf(r.at(4)));
      m.set_shopid(textOf(r.at(5)));
      out.push_back(std::move(m));
    }
    return Error();
  });
  // out is filled before the commit, so after a failed commit the list is dropped and only the
  // error goes back.
  if (err) return {{}, err};
  return {std::move(out), Error()};
}

Error Central::InitWorkerPara(const std::string& shopId) {
  if (shopId.empty()) return Error::New("shopId is empty");
  std::lock_guard lock(mu_);
  return inTransaction(*db_, [&](db::Executor& ex) {
    // Rows without a shop serve as the templates that are copied for the given shop.
    auto [params, err] = db::QueryAll(
        ex,
        "select F_ID, F_VALUE, F_REMARK, F_ISHIDE, F_TYPE, F_VERSION from T_WORKERQUEUEPARAMETER "
        "where F_SHOPID is null order by F_ID");
    if (err) return err;
    for (const db::Row& p : params.rows) {
      auto [count, cerr] = scalarInt(ex, "select count(*) from T_WORKERQUEUEPARAMETER where F_ID = ? and F_SHOPID = ?",
                                     {p.at(0), db::Str(shopId)});
      if (cerr) return cerr;
      // A parameter the shop already has keeps its value, so repeating the call adds only what is
      // missing.
      if (count > 0) continue;
      // The key joins shop and parameter: shop S1 and F_ID 12 give S1_12. The other template
      // values are passed on as read, without a detour through text.
      Error ierr = exec(ex,
                        "insert into T_WORKERQUEUEPARAMETER (F_KEY, F_ID, F_VALUE, F_SHOPID, F_REMARK, F_ISHIDE, "
                        "F_TYPE, F_VERSION, F_ADDDATE) values (?, ?, ?, ?, ?, ?, ?, ?, getdate())",
                        {db::Str(shopId + "_" + textOf(p.at(0))), p.at(0), p.at(1), db::Str(shopId), p.at(2), p.at(3),
                         p.at(4), p.at(5)});
      if (ierr) return ierr;
    }
    return Error();
  });
}

Error Central::StoreSystemValue(const std::string& tenant, const std::string& shop, const basepb::SystemMsg& v) {
  std::lock_guard lock(mu_);
  return inTransaction(*db_, [&](db::Executor& ex) {
    // Replacing the row instead of updating it gives F_UPDATED a fresh default. The shared
    // transaction brings the old value back if the insert fails.
    if (Error err = exec(ex, "delete from SIM_SYSTEM where F_TENANTID = ? and F_SHOPID = ? and F_ID = ?",
                         {db::Str(tenant), db::Str(shop), db::Str(v.id())})) {
      return err;
    }
    return exec(ex,
                "insert into SIM_SYSTEM (F_TENANTID, F_SHOPID, F_ID, F_VALUE, F_REMARK, F_TYPE, F_VERSION, F_ADDDATE) "
                "values (?, ?, ?, ?, ?, ?, ?, ?)",
                {db::Str(tenant), db::Str(shop), db::Str(v.id()), db::Str(v.value()), db::Str(v.remark()),
                 db::Str(v.type()), db::Str(v.version()), db::Str(v.adddate())});
  });
}

}  // namespace tenvo::syncserver
