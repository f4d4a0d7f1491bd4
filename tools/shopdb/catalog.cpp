/*
 * Creates the shadow tables and system views in a SQLite file and turns their rows into TableInfo
 * objects. CreateSchema lays down the tables and their starting rows once; afterwards FindTable
 * and FindTableById answer from two in-memory maps and fall back on load, which reads a table's
 * own row, then its columns, then its keys. The lookups do not check whether the schema has moved
 * on, so Refresh has to run before them. Loaded tables are shared and const: a pointer a caller
 * holds outlives a dropped cache, but goes on describing the table as it was when loaded.
 */
#include "shopdb/catalog.h"

#include <cctype>

#include "shopdb/sqlite_util.h"

namespace tenvo::shopdb {

namespace {

// Makes the key of byName_, so that "Orders" and "ORDERS" share one cache entry.
std::string foldName(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for the bytes of non-ASCII text.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The shadow tables. Names of internal columns start with sdb_ so that they
// never capture a user's column inside the correlated subqueries the
// translator writes (OBJECT_ID(constraint_name) and friends).
constexpr const char* kSchema = R"sql(
CREATE TABLE shopdb_meta(sdb_name TEXT PRIMARY KEY, sdb_value);
CREATE TABLE shopdb_ct_clock(
  sdb_one INTEGER PRIMARY KEY CHECK (sdb_one = 1),
  sdb_enabled INTEGER NOT NULL,
  sdb_version INTEGER NOT NULL,
  sdb_tx TEXT,
  sdb_retention_minutes INTEGER NOT NULL,
  sdb_auto_cleanup INTEGER NOT NULL);
INSERT INTO shopdb_ct_clock VALUES (1, 0, 0, NULL, 2880, 1);
CREATE TABLE shopdb_objects(
  sdb_id INTEGER PRIMARY KEY,
  sdb_name TEXT NOT NULL COLLATE TSQL_CI UNIQUE,
  sdb_type TEXT NOT NULL,
  sdb_parent INTEGER,
  sdb_created TEXT,
  sdb_ct INTEGER NOT NULL DEFAULT 0,
  sdb_ct_min_valid INTEGER,
  sdb_ct_begin INTEGER,
  sdb_ct_columns INTEGER NOT NULL DEFAULT 0,
  sdb_identity INTEGER);
CREATE TABLE shopdb_columns(
  sdb_object INTEGER NOT NULL,
  sdb_colid INTEGER NOT NULL,
  sdb_name TEXT NOT NULL COLLATE TSQL_CI,
  sdb_type TEXT NOT NULL,
  sdb_length INTEGER NOT NULL,
  sdb_precision INTEGER NOT NULL,
  sdb_scale INTEGER NOT NULL,
  sdb_bytes INTEGER NOT NULL,
  sdb_nullable INTEGER NOT NULL,
  sdb_identity INTEGER NOT NULL DEFAULT 0,
  sdb_seed INTEGER,
  sdb_increment INTEGER,
  sdb_default TEXT,
  PRIMARY KEY (sdb_object, sdb_colid),
  UNIQUE (sdb_object, sdb_name));
CREATE TABLE shopdb_keys(
  sdb_id INTEGER PRIMARY KEY,
  sdb_table INTEGER NOT NULL,
  sdb_name TEXT NOT NULL COLLATE TSQL_CI,
  sdb_kind TEXT NOT NULL,
  sdb_object INTEGER,
  UNIQUE (sdb_table, sdb_name));
CREATE TABLE shopdb_key_columns(
  sdb_key INTEGER NOT NULL,
  sdb_ordinal INTEGER NOT NULL,
  sdb_colid INTEGER NOT NULL,
  PRIMARY KEY (sdb_key, sdb_ordinal));
CREATE TABLE shopdb_systypes(
  name TEXT NOT NULL COLLATE TSQL_CI, xtype INTEGER, xusertype INTEGER, length INTEGER, prec INTEGER, scale INTEGER);

CREATE VIEW shopdb_sys_objects AS
  SELECT sdb_name AS name, sdb_id AS object_id, 1 AS schema_id, coalesce(sdb_parent, 0) AS parent_object_id,
         sdb_type AS type,
         CASE sdb_type WHEN 'U' THEN 'USER_TABLE' WHEN 'PK' THEN 'PRIMARY_KEY_CONSTRAINT'
                       WHEN 'UQ' THEN 'UNIQUE_CONSTRAINT' END AS type_desc,
         sdb_created AS create_date, sdb_created AS modify_date
  FROM shopdb_objects;
CREATE VIEW shopdb_sys_tables AS
  SELECT sdb_name AS name, sdb_id AS object_id, 1 AS schema_id, 0 AS parent_object_id, 'U' AS type,
         'USER_TABLE' AS type_desc, sdb_created AS create_date, sdb_created AS modify_date
  FROM shopdb_objects WHERE sdb_type = 'U';
CREATE VIEW shopdb_sys_change_tracking_tables AS
  SELECT sdb_id AS object_id, sdb_ct_columns AS is_track_columns_updated_on, sdb_ct_min_valid AS min_valid_version,
         sdb_ct_begin AS begin_version, sdb_ct_min_valid AS cleanup_version
  FROM shopdb_objects WHERE sdb_type = 'U' AND sdb_ct = 1;
CREATE VIEW shopdb_sys_change_tracking_databases AS
  SELECT 1 AS database_id, sdb_auto_cleanup AS is_auto_cleanup_on, sdb_retention_minutes AS retention_period,
         'MINUTES' AS retention_period_units_desc
  FROM shopdb_ct_clock WHERE sdb_enabled = 1;
CREATE VIEW shopdb_sys_columns AS
  SELECT c.sdb_object AS object_id, c.sdb_name AS name, c.sdb_colid AS column_id, t.xtype AS system_type_id,
         t.xusertype AS user_type_id, c.sdb_bytes AS max_length, c.sdb_precision AS precision, c.sdb_scale AS scale,
         c.sdb_nullable AS is_nullable, c.sdb_identity AS is_identity
  FROM shopdb_columns AS c JOIN shopdb_systypes AS t ON t.name = c.sdb_type;
CREATE VIEW syscolumns AS
  SELECT c.sdb_name AS name, c.sdb_object AS id, t.xtype AS xtype, t.xusertype AS xusertype, c.sdb_bytes AS length,
         c.sdb_colid AS colid, c.sdb_colid AS colorder, c.sdb_precision AS prec, c.sdb_scale AS scale,
         c.sdb_nullable AS isnullable
  FROM shopdb_columns AS c JOIN shopdb_systypes AS t ON t.name = c.sdb_type;
CREATE VIEW systypes AS
  SELECT name, xtype, xusertype, length, prec, scale FROM shopdb_systypes;
CREATE VIEW sysobjects AS
  SELECT sdb_name AS name, sdb_id AS id, sdb_type AS xtype, sdb_type AS type, coalesce(sdb_parent, 0) AS parent_obj,
         sdb_created AS crdate
  FROM shopdb_objects;
CREATE VIEW shopdb_is_tables AS
  SELECT (SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'database_name') AS TABLE_CATALOG,
         'dbo' AS TABLE_SCHEMA, sdb_name AS TABLE_NAME, 'BASE TABLE' AS TABLE_TYPE
  FROM shopdb_objects WHERE sdb_type = 'U';
CREATE VIEW shopdb_is_columns AS
  SELECT (SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'database_name') AS TABLE_CATALOG,
         'dbo' AS TABLE_SCHEMA, o.sdb_name AS TABLE_NAME, c.sdb_name AS COLUMN_NAME, c.sdb_colid AS ORDINAL_POSITION,
         c.sdb_default AS COLUMN_DEFAULT, CASE c.sdb_nullable WHEN 1 THEN 'YES' ELSE 'NO' END AS IS_NULLABLE,
         c.sdb_type AS DATA_TYPE,
         CASE WHEN c.sdb_type IN ('char', 'varchar', 'nchar', 'nvarchar', 'binary', 'varbinary', 'text', 'ntext',
                                  'image', 'xml', 'sysname')
              THEN c.sdb_length END AS CHARACTER_MAXIMUM_LENGTH,
         CASE WHEN c.sdb_precision > 0 AND c.sdb_type NOT IN ('date', 'time', 'datetime', 'datetime2',
                                                              'smalldatetime', 'datetimeoffset')
              THEN c.sdb_precision END AS NUMERIC_PRECISION,
         CASE WHEN c.sdb_type IN ('decimal', 'numeric', 'money', 'smallmoney', 'tinyint', 'smallint', 'int', 'bigint')
              THEN c.sdb_scale END AS NUMERIC_SCALE
  FROM shopdb_columns AS c JOIN shopdb_objects AS o ON o.sdb_id = c.sdb_object
  ORDER BY o.sdb_id, c.sdb_colid;
CREATE VIEW shopdb_is_key_column_usage AS
  SELECT (SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'database_name') AS CONSTRAINT_CATALOG,
         'dbo' AS CONSTRAINT_SCHEMA, k.sdb_name AS CONSTRAINT_NAME,
         (SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'database_name') AS TABLE_CATALOG,
         'dbo' AS TABLE_SCHEMA, o.sdb_name AS TABLE_NAME, c.sdb_name AS COLUMN_NAME, kc.sdb_ordinal AS ORDINAL_POSITION
  FROM shopdb_keys AS k
  JOIN shopdb_key_columns AS kc ON kc.sdb_key = k.sdb_id
  JOIN shopdb_objects AS o ON o.sdb_id = k.sdb_table
  JOIN shopdb_columns AS c ON c.sdb_object = k.sdb_table AND c.sdb_colid = kc.sdb_colid
  WHERE k.sdb_kind IN ('PK', 'UQ')
  ORDER BY k.sdb_id, kc.sdb_ordinal;
CREATE VIEW shopdb_is_table_constraints AS
  SELECT (SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'database_name') AS CONSTRAINT_CATALOG,
         'dbo' AS CONSTRAINT_SCHEMA, k.sdb_name AS CONSTRAINT_NAME, 'dbo' AS TABLE_SCHEMA, o.sdb_name AS TABLE_NAME,
         CASE k.sdb_kind WHEN 'PK' THEN 'PRIMARY KEY' ELSE 'UNIQUE' END AS CONSTRAINT_TYPE
  FROM shopdb_keys AS k JOIN shopdb_objects AS o ON o.sdb_id = k.sdb_table
  WHERE k.sdb_kind IN ('PK', 'UQ');
)sql";

// Reads the sdb_kind text of shopdb_keys. Any text other than the three tested here becomes
// kIndex, the one kind for which KeyInfo::IsUnique() is false.
KeyInfo::Kind kindFromText(const std::string& s) {
  if (s == "PK") return KeyInfo::Kind::kPrimaryKey;
  if (s == "UQ") return KeyInfo::Kind::kUnique;
  if (s == "UX") return KeyInfo::Kind::kUniqueIndex;
  return KeyInfo::Kind::kIndex;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  // Equal lengths are also what lets the loop index b with a's positions.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The result counts from 0 in column order and is not the column's id, which starts at 1. The scan
// is linear and the first match wins.
int TableInfo::ColumnIndex(std::string_view column) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (SameName(columns[i].name, column)) return static_cast<int>(i);
  }
  return -1;
}

// The pointer points into this table's keys vector, so it is good only while the TableInfo lives.
// A table without a primary key gives null, which callers must test for.
const KeyInfo* TableInfo::PrimaryKey() const {
  for (const KeyInfo& k : keys) {
    if (k.kind == KeyInfo::Kind::kPrimaryKey) return &k;
  }
  return nullptr;
}

// Gives the position of the first identity column, or -1. Position 0 is a real answer, so compare
// with -1 rather than testing for zero.
int TableInfo::IdentityIndex() const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].identity) return static_cast<int>(i);
  }
  return -1;
}

// Goes by the class of the column's type, not its spelling, and gives -1 when no column has that
// class.
int TableInfo::RowVersionIndex() const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].type.Class() == TypeClass::kRowVersion) return static_cast<int>(i);
  }
  return -1;
}

// A file that already has shopdb_meta is left as it is and reported as success, and the name and
// collation passed in are then ignored. That one table stands for the whole schema and is the
// first one created, so a failure further on must be rolled back by the caller's transaction;
// otherwise the next call would take a half-made file for a finished one.
SqlError Catalog::CreateSchema(sqlite3* db, std::string_view databaseName, std::string_view collation) {
  Stmt probe(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'shopdb_meta'");
  if (probe.Step() == SQLITE_ROW) return {};
  char* err = nullptr;
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, &err) != SQLITE_OK) {
    // The message belongs to SQLite: it is copied into the error before sqlite3_free releases it.
    // It can be null, hence the "?".
    SqlError e = SqlError::Make(msg::kUnsupported, std::string("emulator schema: ") + (err ? err : "?"));
    sqlite3_free(err);
    return e;
  }
  // DatabaseName() and CollationName() read two of these rows back. Both values are bound rather
  // than pasted into the SQL, so a quote in a database name is stored as plain text.
  Stmt meta(db,
            "INSERT INTO shopdb_meta VALUES ('format', 1), ('database_name', ?), ('next_object_id', 1977058), "
            "('rowversion', 2000), ('collation', ?)");
  meta.Bind(1, databaseName).Bind(2, collation);
  if (meta.Step() != SQLITE_DONE) return SqlError::Make(msg::kUnsupported, sqlite3_errmsg(db));
  Stmt types(db, "INSERT INTO shopdb_systypes VALUES (?, ?, ?, ?, ?, ?)");
  // The column views join shopdb_systypes by type name, so a column whose type has no row here
  // would drop out of syscolumns and shopdb_sys_columns.
  for (const TypeInfo& t : TypeTable()) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before the binds. On the first pass it does nothing.
    sqlite3_reset(types.get());
    types.Bind(1, t.name).Bind(2, t.xtype).Bind(3, t.xusertype);
    // Types without a fixed length store a maximum instead: 17 bytes for the decimal class and
    // 8000 for the others. A type with fixedLength 4 stores 4.
    types.Bind(4, t.fixedLength > 0 ? t.fixedLength : t.cls == TypeClass::kDecimal ? 17 : 8000);
    types.Bind(5, t.precision).Bind(6, t.scale);
    if (types.Step() != SQLITE_DONE) return SqlError::Make(msg::kUnsupported, sqlite3_errmsg(db));
  }
  return {};
}

// Needed when only rows of the shadow tables change, since that leaves SQLite's schema version
// alone and Refresh would notice nothing. The -1 makes the next Refresh see a difference, so the
// generation normally goes up a second time then.
void Catalog::Invalidate() {
  byName_.clear();
  byId_.clear();
  schemaVersion_ = -1;
  ++generation_;
}

void Catalog::Refresh() {
  // If preparing fails the pointer stays null, and the next call tries again.
  if (!schemaVersionStmt_) {
    sqlite3_prepare_v3(db_, "PRAGMA schema_version", -1, SQLITE_PREPARE_PERSISTENT, &schemaVersionStmt_, nullptr);
  }
  // A failed read gives -2, which equals neither the -1 of an empty catalog nor a version read
  // before, so tables cached under a good version are dropped.
  int64_t v = schemaVersionStmt_ && sqlite3_step(schemaVersionStmt_) == SQLITE_ROW
                  ? sqlite3_column_int64(schemaVersionStmt_, 0)
                  : -2;
  // Without the reset the statement would stay active and keep its read on the database open.
  // Resetting a null statement is harmless.
  sqlite3_reset(schemaVersionStmt_);
  if (v != schemaVersion_) {
    byName_.clear();
    byId_.clear();
    schemaVersion_ = v;
    ++generation_;
  }
}

// A name that is not found is not remembered, so each lookup of a missing table queries the
// database again. A table so far loaded only by id is read once more here, and the new copy takes
// the place of the old one in byId_.
std::shared_ptr<const TableInfo> Catalog::FindTable(std::string_view name) {
  std::string key = foldName(name);
  auto it = byName_.find(key);
  if (it != byName_.end()) return it->second;
  Stmt s(db_, "SELECT sdb_id FROM shopdb_objects WHERE sdb_name = ? AND sdb_type = 'U'");
  s.Bind(1, name);
  if (s.Step() != SQLITE_ROW) return nullptr;
  auto table = load(s.Int(0));
  if (table) byName_[key] = table;
  return table;
}

// Fills only byId_, by way of load; the name map gains its entry when FindTable is asked.
std::shared_ptr<const TableInfo> Catalog::FindTableById(int64_t objectId) {
  auto it = byId_.find(objectId);
  if (it != byId_.end()) return it->second;
  return load(objectId);
}

// Asks the database every time, because the caches hold only tables and a constraint's name must
// count as well.
bool Catalog::ObjectExists(std::string_view name) {
  Stmt s(db_, "SELECT 1 FROM shopdb_objects WHERE sdb_name = ?");
  s.Bind(1, name);
  return s.Step() == SQLITE_ROW;
}

std::string Catalog::DatabaseName() {
  // The name is kept for the life of this Catalog: neither Refresh nor Invalidate clears it. An
  // empty one is looked up again on the next call.
  if (databaseName_.empty()) {
    Stmt s(db_, "SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'database_name'");
    if (s.Step() == SQLITE_ROW) databaseName_ = s.Text(0);
  }
  return databaseName_;
}

std::string Catalog::CollationName() {
  Stmt s(db_, "SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'collation'");
  return s.Step() == SQLITE_ROW ? s.Text(0) : std::string();
}

// Builds the whole table before it enters the cache, so a lookup never meets one without its keys.
// Columns have to be read before keys, because keys are stored as positions in the columns vector.
// An id that is missing or belongs to a constraint gives null.
std::shared_ptr<const TableInfo> Catalog::load(int64_t objectId) {
  auto t = std::make_shared<TableInfo>();
  Stmt obj(db_, "SELECT sdb_name, sdb_ct FROM shopdb_objects WHERE sdb_id = ? AND sdb_type = 'U'");
  obj.Bind(1, objectId);
  if (obj.Step() != SQLITE_ROW) return nullptr;
  t->objectId = objectId;
  t->name = obj.Text(0);
  t->tracked = obj.Int(1) != 0;
  Stmt cols(db_,
            "SELECT sdb_colid, sdb_name, sdb_type, sdb_length, sdb_precision, sdb_scale, sdb_nullable, sdb_identity, "
            "sdb_seed, sdb_increment FROM shopdb_columns WHERE sdb_object = ? ORDER BY sdb_colid");
  cols.Bind(1, objectId);
  while (cols.Step() == SQLITE_ROW) {
    ColumnInfo c;
    c.id = static_cast<int>(cols.Int(0));
    c.name = cols.Text(1);
    c.type.name = cols.Text(2);
    c.type.length = static_cast<int>(cols.Int(3));
    c.type.precision = static_cast<int>(cols.Int(4));
    c.type.scale = static_cast<int>(cols.Int(5));
    c.type.nullable = cols.Int(6) != 0;
    c.identity = cols.Int(7) != 0;
    c.seed = cols.Int(8);
    c.increment = cols.Int(9);
    const char* collation = nullptr;
    // The shadow tables hold no collation, so it is taken from the declaration of the real table.
    // SQLite reports BINARY for a column declared without one, which the TSQL_ prefix test filters
    // out. If the lookup fails, the collation stays empty.
    if (sqlite3_table_column_metadata(db_, "main", t->name.c_str(), c.name.c_str(), nullptr, &collation, nullptr,
                                      nullptr, nullptr) == SQLITE_OK &&
        collation && std::string_view(collation).starts_with("TSQL_") && c.type.Class() == TypeClass::kChar) {
      c.collation = collation;
    }
    t->columns.push_back(std::move(c));
  }
  // The join gives one row per key column, and a key without columns gives none. The ordering
  // keeps a key's rows together and in key order, which the loop below relies on.
  Stmt keys(db_,
            "SELECT k.sdb_id, k.sdb_name, k.sdb_kind, kc.sdb_colid FROM shopdb_keys AS k "
            "JOIN shopdb_key_columns AS kc ON kc.sdb_key = k.sdb_id WHERE k.sdb_table = ? "
            "ORDER BY k.sdb_id, kc.sdb_ordinal");
  keys.Bind(1, objectId);
  while (keys.Step() == SQLITE_ROW) {
    // A change of id starts a new key. With column ids 1, 2, 3, the rows (key 7, column 2), (key
    // 7, column 1), (key 9, column 3) make two keys, with positions {1, 0} and {2}.
    if (t->keys.empty() || t->keys.back().id != keys.Int(0)) {
      KeyInfo k;
      k.id = keys.Int(0);
      k.name = keys.Text(1);
      k.kind = kindFromText(keys.Text(2));
      t->keys.push_back(std::move(k));
    }
    int colid = static_cast<int>(keys.Int(3));
    // Turns the column id into a position by searching, because ids need not run without gaps:
    // with ids 1, 3, 4, id 3 sits at position 1.
    for (size_t i = 0; i < t->columns.size(); ++i) {
      if (t->columns[i].id == colid) {
        t->keys.back().columns.push_back(i);
        if (t->keys.back().kind == KeyInfo::Kind::kPrimaryKey) {
          // The size after the push is the ordinal counted from 1, which leaves 0 to mean outside
          // the primary key. For a primary key on column 2 then column 1, column 2 gets 1 and
          // column 1 gets 2.
          t->columns[i].pkOrdinal = static_cast<int>(t->keys.back().columns.size());
        }
      }
    }
  }
  byId_[objectId] = t;
  return t;
}

}  // namespace tenvo::shopdb
