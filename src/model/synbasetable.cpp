/*
 * Reads and updates T_SYN_BASETABLE, the registry that holds each table's key column, kind
 * (F_ISGO) and change-version watermark. The list queries share one select and one row reader and
 * differ only in their condition. Rows without a key column stay out of the queries that ask by
 * kind until CheckSynBaseTableKeyCol has filled it in from the SQL Server catalog. SetMaxVersion
 * stores the watermark that GetNeedSyncAll later selects by.
 */
#include "model/synbasetable.h"

#include <cstdio>

#include "model/row_read.h"

namespace tenvo::model {

namespace {

// fromRow reads these columns by position, r[0] to r[11], so a column added, removed or moved here
// needs the same change there.
constexpr const char* kSelectColumns =
    "select F_TABLENAME, F_SHOPID, F_LASTDATETIME, F_PRIORITY, F_REMARK, F_UPDATEINDEX, "
    "F_ISFILTERSHOPID, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, F_ISGO, F_FKColName "
    "from T_SYN_BASETABLE";
constexpr const char* kHasKeyCol = "Key_Col_Name is not null and Key_Col_Name <> ''";
constexpr const char* kOrder = " order by F_PRIORITY desc";
// A watermark left NULL (a row added by hand or by a script) means what -1
// means: the whole table has to travel. Every statement that compares or
// ranks watermarks reads it through this, so that the full passes pick such a
// row up and the highest watermark of a kind counts it as -1.
constexpr const char* kWatermark = "isnull(SYS_CHANGE_VERSION, -1)";
constexpr const char* kMsgNoPrimaryKey = "未设置表主键：";

// Each row takes over the handle it was read with, so the methods that go through Db can be called
// on a listed row too.
SynBaseTable fromRow(db::Database* handle, const db::Row& r) {
  SynBaseTable t;
  t.Db = handle;
  t.BaseTableName = textOf(r[0]);
  t.ShopID = textOf(r[1]);
  t.LastDateTime = r[2];
  t.Priority = static_cast<int32_t>(intOf(r[3]).value_or(0));
  t.Remark = textOf(r[4]);
  t.UpdateIndex = static_cast<int32_t>(intOf(r[5]).value_or(0));
  t.IsFilterShopID = static_cast<int32_t>(intOf(r[6]).value_or(0));
  // A row added by hand without a watermark has to travel whole, as the
  // queries read it (kWatermark).
  t.SysChangeVersion = db::IsNull(r[7]) ? kFullTransferMark : intOf(r[7]).value_or(0);
  t.KeyColName = textOf(r[8]);
  t.KeyColType = textOf(r[9]);
  t.IsGo = static_cast<int32_t>(intOf(r[10]).value_or(0));
  t.FKColName = textOf(r[11]);
  return t;
}

// The condition becomes part of the SQL text as it stands; values belong in params, in the order
// of their question marks. An empty condition lists the whole registry.
Result<std::vector<SynBaseTable>> list(db::Database* handle, const std::string& where,
                                       const db::Params& params) {
  std::string sql = kSelectColumns;
  if (!where.empty()) sql += " where " + where;
  sql += kOrder;
  auto [table, err] = db::QueryAll(*handle, sql, params);
  if (err) return {{}, err};
  std::vector<SynBaseTable> out;
  out.reserve(table.rows.size());
  for (const db::Row& r : table.rows) out.push_back(fromRow(handle, r));
  return {std::move(out), Error()};
}

void diagnostic(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace

// Unlike the queries by kind, this also returns rows that have no key column yet.
Result<std::vector<SynBaseTable>> SynBaseTable::GetAll() const { return list(Db, "", {}); }

Result<std::vector<SynBaseTable>> SynBaseTable::GetNeedSyncAll(int kind) const {
  return list(Db, std::string(kWatermark) + " = -1 and F_ISGO = ? and " + kHasKeyCol, {db::Int(kind)});
}

Result<std::vector<SynBaseTable>> SynBaseTable::GetNeedByTables(
    const std::vector<std::string>& tables, int kind) const {
  // SQL Server rejects an empty "in ()", so no tables means an empty result without a query.
  if (tables.empty()) return {{}, Error()};
  std::string in;
  db::Params params;
  for (const std::string& t : tables) {
    in += in.empty() ? "?" : ",?";
    params.push_back(db::Str(t));
  }
  // The kind is bound last because its mark follows the list: two tables give "in (?,?) and F_ISGO
  // = ?" with the parameters table, table, kind.
  params.push_back(db::Int(kind));
  return list(Db, "F_TABLENAME in (" + in + ") and F_ISGO = ? and " + kHasKeyCol, params);
}

Result<std::vector<SynBaseTable>> SynBaseTable::GetTablesByType(int kind) const {
  return list(Db, std::string("F_ISGO = ? and ") + kHasKeyCol, {db::Int(kind)});
}

Result<SynBaseTable> SynBaseTable::GetByTableName(const std::string& table) const {
  auto [rows, err] = list(Db, "F_TABLENAME = ?", {db::Str(table)});
  if (err) return {{}, err};
  // A missing table is reported as NotFound, which keeps it apart from a failed query.
  if (rows.empty()) return {{}, Error::NotFound("同步表中没有此表：" + table)};
  return {rows.front(), Error()};
}

// Watermarks of NULL and 5 give 5; a kind whose watermarks are all NULL gives -1.
Result<int64_t> SynBaseTable::GetMaxChangeVersion(int kind) const {
  auto [table, err] = db::QueryAll(
      *Db, std::string("select max(") + kWatermark + ") from T_SYN_BASETABLE where F_ISGO = ?", {db::Int(kind)});
  if (err) return {0, err};
  if (table.rows.empty() || table.rows[0].empty()) return {0, Error()};
  return {intOf(table.rows[0][0]).value_or(0), Error()};
}

// Watermark and time change in one statement, the time by the database server's clock. A name that
// matches no row is not reported as an error.
Error SynBaseTable::SetMaxVersion(const std::string& table, int64_t version) const {
  return Db
      ->Exec("update T_Syn_BaseTable set SYS_CHANGE_VERSION = ?, F_LASTDATETIME = (Select "
             "GetDate()) where F_TABLENAME = ?",
             {db::Int(version), db::Str(table)})
      .err;
}

Error SynBaseTable::SetFirstFromServerToServer(const std::string& table) const {
  return Db
      ->Exec("update T_Syn_BaseTable set F_ISGO = ? where F_TABLENAME = ?",
             {db::Int(kUploadTable), db::Str(table)})
      .err;
}

// The registry may be filled by hand or by a script that does not know the key
// columns; every list query ignores such rows, so we look the keys up in the
// catalog once at start-up. A table that cannot be resolved stays ignored.
Error SynBaseTable::CheckSynBaseTableKeyCol() const {
  // A row that lacks only one of the two fields is picked up as well, and both are then written
  // anew.
  auto [rows, err] = list(Db,
                          "Key_Col_Name is null or Key_Col_Name = '' or Key_Col_Type is null or "
                          "Key_Col_Type = ''",
                          {});
  // Only a failure to read the registry is returned. Failures of single tables go to standard
  // error and the loop moves on, so success does not mean that every row now has a key.
  if (err) return err;
  for (const SynBaseTable& row : rows) {
    auto [key, kerr] = GetKeyColName(*Db, row.BaseTableName);
    if (kerr) {
      diagnostic(kerr.Text());
      continue;
    }
    if (key.empty()) {
      diagnostic(std::string(kMsgNoPrimaryKey) + " " + row.BaseTableName);
      continue;
    }
    auto [col, cerr] = GetColType(*Db, row.BaseTableName, key);
    if (cerr) {
      diagnostic(cerr.Text());
      continue;
    }
    // Only varchar is recorded as "string". An nvarchar key gets "int", yet keyLiteral in
    // sqlgen.cpp goes by the column's actual type first and still writes it as N'...'.
    const char* typeWord = col.coltype == "varchar" ? "string" : "int";
    Error uerr = Db->Exec(
        "update T_SYN_BASETABLE set Key_Col_Name = ?, Key_Col_Type = ? where F_TABLENAME = ?",
        {db::Str(key), db::Str(typeWord), db::Str(row.BaseTableName)}).err;
    if (uerr) diagnostic(uerr.Text());
  }
  return Error();
}

Result<std::string> GetKeyColName(db::Database& db, const std::string& table) {
  auto [rows, err] = db.Query(
      "select column_name from INFORMATION_SCHEMA.KEY_COLUMN_USAGE where "
      "OBJECTPROPERTY(OBJECT_ID(constraint_name), 'IsPrimaryKey') = 1 and table_name = ?",
      {db::Str(table)});
  if (err) return {"", err};
  std::string name;
  while (rows->Next()) name = textOf(rows->Current()[0]);
  // Next also returns false on a failure, so the error has to be checked before an empty name can
  // mean that there is no primary key.
  if (Error e = rows->Err()) return {"", e};
  return {name, Error()};
}

// Joining on xusertype gives one type per column; xtype is shared, for instance by nvarchar and
// sysname, and would give several. A column that is not found returns empty fields and no error.
Result<TableCols> GetColType(db::Database& db, const std::string& table,
                             const std::string& column) {
  auto [rows, err] = db.Query(
      "select syscolumns.name, systypes.name as coltype, syscolumns.isnullable, syscolumns.length "
      "from syscolumns join systypes on syscolumns.xusertype = systypes.xusertype "
      "where syscolumns.name = ? and syscolumns.id = object_id(?)",
      {db::Str(column), db::Str(table)});
  if (err) return {{}, err};
  TableCols cols;
  while (rows->Next()) {
    const db::Row& r = rows->Current();
    cols = TableCols{textOf(r[0]), textOf(r[1]), textOf(r[2]), textOf(r[3])};
  }
  if (Error e = rows->Err()) return {{}, e};
  return {cols, Error()};
}

}  // namespace tenvo::model
