// The emulator's catalog. SQL Server knows each column's declared type, the
// keys and which tables are change-tracked; SQLite does not, so the emulator
// keeps that knowledge in shadow tables inside the same database file
// (shopdb_objects, shopdb_columns, shopdb_keys, ...) where every connection
// sees it. The system views the service queries (sys.tables, syscolumns,
// INFORMATION_SCHEMA.KEY_COLUMN_USAGE, ...) are SQLite views over them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shopdb/sql_error.h"
#include "shopdb/sql_type.h"

namespace tenvo::shopdb {

struct ColumnInfo {
  int id = 0;  // column_id, from 1
  std::string name;
  SqlType type;
  bool identity = false;
  int64_t seed = 1;
  int64_t increment = 1;
  int pkOrdinal = 0;  // position in the primary key, 0 when not part of it
  std::string collation;  // a text column's SQLite collation (TSQL_CI, ...); "" for other columns
};

// A primary key, unique constraint or index.
struct KeyInfo {
  enum class Kind { kPrimaryKey, kUnique, kUniqueIndex, kIndex };
  int64_t id = 0;
  std::string name;
  Kind kind = Kind::kIndex;
  std::vector<size_t> columns;  // positions in TableInfo::columns
  bool IsUnique() const { return kind != Kind::kIndex; }
};

struct TableInfo {
  int64_t objectId = 0;
  std::string name;  // as declared
  std::vector<ColumnInfo> columns;
  std::vector<KeyInfo> keys;
  bool tracked = false;  // change tracking enabled

  // Position of the column, or -1. Names compare without regard to case.
  int ColumnIndex(std::string_view column) const;
  const KeyInfo* PrimaryKey() const;
  int IdentityIndex() const;
  int RowVersionIndex() const;
  // The side table that records this table's changes.
  std::string ChangeTableName() const { return "shopdb_ct_" + std::to_string(objectId); }
};

// Names compare as SQL Server compares them here: ASCII case-insensitively.
bool SameName(std::string_view a, std::string_view b);

class Catalog {
 public:
  explicit Catalog(sqlite3* db) : db_(db) {}
  ~Catalog() { sqlite3_finalize(schemaVersionStmt_); }
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Creates the shadow tables and system views when the file has none yet.
  // Run inside a write transaction.
  static SqlError CreateSchema(sqlite3* db, std::string_view databaseName, std::string_view collation);

  // Forgets cached tables when the schema changed since the last call (any
  // connection's DDL changes SQLite's schema version).
  void Refresh();
  void Invalidate();
  // Goes up whenever the cached tables are forgotten: a plan translated
  // under an older generation may name columns or tables that changed.
  uint64_t Generation() const { return generation_; }

  std::shared_ptr<const TableInfo> FindTable(std::string_view name);
  std::shared_ptr<const TableInfo> FindTableById(int64_t objectId);
  // Whether any object (table or constraint) has this name.
  bool ObjectExists(std::string_view name);
  std::string DatabaseName();
  // The name of the database's collation; "" in a file made before the
  // emulator kept one.
  std::string CollationName();

 private:
  std::shared_ptr<const TableInfo> load(int64_t objectId);

  sqlite3* db_;
  int64_t schemaVersion_ = -1;
  sqlite3_stmt* schemaVersionStmt_ = nullptr;  // asked before every statement: compiled once
  uint64_t generation_ = 0;
  std::map<std::string, std::shared_ptr<const TableInfo>> byName_;
  std::map<int64_t, std::shared_ptr<const TableInfo>> byId_;
  std::string databaseName_;
};

}  // namespace tenvo::shopdb
