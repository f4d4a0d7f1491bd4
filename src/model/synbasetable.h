// T_SYN_BASETABLE, the registry of synchronised tables: per table its direction
// kind (F_ISGO), its watermark (SYS_CHANGE_VERSION, -1 or NULL = the whole
// table must travel) and its key column. The client reads the rows, fills in
// missing key columns at start-up and moves watermarks and kinds; it never adds
// or removes rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

// Direction kinds (F_ISGO).
enum IsGoKind : int {
  kDownloadTable = 1,
  kUploadTable = 2,
  kFirstDownloadTable = 3,
  kDocumentChildTable = 4,
};

inline constexpr int64_t kFullTransferMark = -1;

struct SynBaseTable {
  SynBaseTable() = default;
  explicit SynBaseTable(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;  // the handle the operations work on; not a column

  std::string BaseTableName;  // F_TABLENAME
  std::string ShopID;         // F_SHOPID
  db::Value LastDateTime;     // F_LASTDATETIME
  int32_t Priority = 0;       // F_PRIORITY
  std::string Remark;         // F_REMARK
  int32_t UpdateIndex = 0;    // F_UPDATEINDEX
  int32_t IsFilterShopID = 0; // F_ISFILTERSHOPID
  int64_t SysChangeVersion = 0;  // SYS_CHANGE_VERSION; NULL reads as kFullTransferMark
  std::string KeyColName;     // Key_Col_Name
  std::string KeyColType;     // Key_Col_Type: "string" or "int"
  int32_t IsGo = 0;           // F_ISGO
  std::string FKColName;      // F_FKColName

  static constexpr const char* TableName = "T_SYN_BASETABLE";

  // Every list is sorted by F_PRIORITY, highest first. The filtered lists leave
  // out rows whose key column is not known yet.
  Result<std::vector<SynBaseTable>> GetAll() const;
  Result<std::vector<SynBaseTable>> GetNeedSyncAll(int kind) const;
  Result<std::vector<SynBaseTable>> GetNeedByTables(const std::vector<std::string>& tables,
                                                    int kind) const;
  Result<std::vector<SynBaseTable>> GetTablesByType(int kind) const;
  // A missing row is a not-found error.
  Result<SynBaseTable> GetByTableName(const std::string& table) const;

  // The highest watermark among the rows of a kind (-1 rows included, NULL
  // ones as -1); 0 when there is none.
  Result<int64_t> GetMaxChangeVersion(int kind) const;
  Error SetMaxVersion(const std::string& table, int64_t version) const;
  // A first-download table becomes an upload table.
  Error SetFirstFromServerToServer(const std::string& table) const;

  // Fills in Key_Col_Name and Key_Col_Type where they are missing, from the
  // catalog. Problems with single tables go to standard error; only a failing
  // first query is returned.
  Error CheckSynBaseTableKeyCol() const;
};

// A column's description from the catalog.
struct TableCols {
  std::string name;
  std::string coltype;
  std::string isnullabe;
  std::string length;
};

// The primary-key column of a table; with a key of several columns the last
// one the catalog returns. Empty, without error, when the table has no key.
Result<std::string> GetKeyColName(db::Database& db, const std::string& table);
// The description of one column; all members empty when there is no such column.
Result<TableCols> GetColType(db::Database& db, const std::string& table, const std::string& column);

}  // namespace tenvo::model
