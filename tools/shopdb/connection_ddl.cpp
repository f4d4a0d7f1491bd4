// Connection's DDL: CREATE TABLE, ALTER TABLE ... ADD, DROP TABLE, CREATE
// INDEX and DROP INDEX, each one atomic step that changes the SQLite schema
// and the emulator's catalog tables (shopdb_objects, shopdb_columns, ...).
#include <algorithm>
#include <cstdio>

#include "shopdb/connection.h"
#include "shopdb/connection_internal.h"
#include "shopdb/sqlite_util.h"

namespace tenvo::shopdb {

namespace {

// A value as SQLite writes it in SQL: ALTER TABLE ... ADD takes only a
// literal DEFAULT.
std::string sqlLiteral(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kNull: return "NULL";
    case Cell::Kind::kInt: return std::to_string(c.i);
    case Cell::Kind::kReal: {
      char buf[64];
      // Seventeen significant digits are enough to read back the same double: 0.1 is written as
      // 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", c.r);
      return buf;
    }
    case Cell::Kind::kText: return QuoteText(c.s);
    case Cell::Kind::kBlob: {
      // A blob literal is two hex digits a byte, so the bytes 0A FF give X'0AFF' and an empty blob
      // gives X''. The loop variable is unsigned because a negative char would widen to eight hex
      // digits and be cut off by the four-byte buffer.
      std::string hex = "X'";
      char buf[4];
      for (unsigned char b : c.s) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        hex += buf;
      }
      return hex + "'";
    }
  }
  return "NULL";
}

// The code stored for a key in shopdb_keys and, for a constraint, as the type of its row in
// shopdb_objects. Kinds without a case of their own are recorded as a plain index, "IX".
const char* keyKindText(KeyInfo::Kind k) {
  switch (k) {
    case KeyInfo::Kind::kPrimaryKey: return "PK";
    case KeyInfo::Kind::kUnique: return "UQ";
    case KeyInfo::Kind::kUniqueIndex: return "UX";
    default: return "IX";
  }
}

// SQLite is told just the affinity; the declared type with its length and scale lives in
// shopdb_columns. `notNull` comes from the caller because a primary key column is NOT NULL even
// when its own definition allows NULL.
std::string columnSql(const ColumnDef& c, bool notNull) {
  std::string s = QuoteName(c.name) + " " + std::string(c.type.Affinity());
  if (!c.collation.empty()) s += " COLLATE " + c.collation;
  if (notNull) s += " NOT NULL";
  return s;
}

// SQLite index names are database-wide, SQL Server's are per table.
std::string indexName(int64_t table, const std::string& name) {
  // Index IX_a on table 5 becomes shopdb_ix_5_IX_a, so two tables may each have an IX_a.
  // createIndex and dropIndex must both build the name here, or a drop would miss its index.
  return "shopdb_ix_" + std::to_string(table) + "_" + name;
}

}  // namespace

// Checks names first, then creates the SQLite table, then records it in the catalog tables. An
// error returned at any step leaves through atomic, so a table never stays without its catalog
// rows.
SqlError Connection::createTable(const CreateTable& t) {
  return atomic([&]() -> SqlError {
    if (catalog_->ObjectExists(t.name)) {
      return SqlError::Make(msg::kObjectExists, "There is already an object named '" + t.name + "' in the database.");
    }
    for (size_t i = 0; i < t.columns.size(); ++i) {
      // Compares a column with those before it, so the later one of a pair is the one the error
      // names.
      for (size_t j = 0; j < i; ++j) {
        if (SameName(t.columns[i].name, t.columns[j].name)) {
          return SqlError::Make(2705, "Column names in each table must be unique. Column name '" + t.columns[i].name +
                                          "' in table '" + t.name + "' is specified more than once.");
        }
      }
    }
    // A copy, since the keys written without a name get one below and `t` is const.
    std::vector<KeyDef> keys = t.keys;
    std::vector<bool> inPk(t.columns.size(), false);
    int primaryKeys = 0;
    // keyCols[k] holds the zero-based positions of the columns of keys[k], in key order; the
    // catalog rows below store them plus one.
    std::vector<std::vector<size_t>> keyCols;
    for (KeyDef& k : keys) {
      std::vector<size_t> cols;
      for (const std::string& c : k.columns) {
        auto it =
            std::find_if(t.columns.begin(), t.columns.end(), [&](const ColumnDef& d) { return SameName(d.name, c); });
        if (it == t.columns.end()) {
          return SqlError::Make(1911, "Column name '" + c + "' does not exist in the target table or view.");
        }
        cols.push_back(static_cast<size_t>(it - t.columns.begin()));
      }
      if (k.kind == KeyInfo::Kind::kPrimaryKey) {
        if (++primaryKeys > 1) {
          return SqlError::Make(8110, "Cannot add multiple PRIMARY KEY constraints to table '" + t.name + "'.");
        }
        // Remembered for two uses that must agree: NOT NULL in the SQLite table and the nullable
        // flag in shopdb_columns.
        for (size_t c : cols) inPk[c] = true;
        if (k.name.empty()) k.name = "PK_" + t.name;
      } else if (k.name.empty()) {
        // UNIQUE (a, b) on table T without a name becomes UQ_T_a_b; an unnamed primary key becomes
        // PK_T.
        k.name = "UQ_" + t.name;
        for (const std::string& c : k.columns) k.name += "_" + c;
      }
      // The new table has no catalog row yet, so its own name is compared separately.
      if (catalog_->ObjectExists(k.name) || SameName(k.name, t.name)) {
        return SqlError::Make(msg::kObjectExists, "There is already an object named '" + k.name + "' in the database.");
      }
      keyCols.push_back(cols);
    }
    std::string ddl = "CREATE TABLE " + QuoteName(t.name) + " (";
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const ColumnDef& c = t.columns[i];
      // SQLite lets NULL into most PRIMARY KEY columns unless they say NOT NULL, so key columns
      // get it explicitly.
      ddl += (i ? ", " : "") + columnSql(c, !c.type.nullable || inPk[i]);
      // The parentheses are needed: without them SQLite takes a literal as a default but not a
      // general expression.
      if (!c.defaultSql.empty()) ddl += " DEFAULT (" + c.defaultSql + ")";
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      ddl += ", CONSTRAINT " + QuoteName(keys[k].name) +
             (keys[k].kind == KeyInfo::Kind::kPrimaryKey ? " PRIMARY KEY (" : " UNIQUE (");
      for (size_t i = 0; i < keys[k].columns.size(); ++i) ddl += (i ? ", " : "") + QuoteName(keys[k].columns[i]);
      ddl += ")";
    }
    ddl += ")";
    if (SqlError e = exec(ddl)) return e;
    int64_t oid = nextObjectId();
    Stmt obj(db_,
             "INSERT INTO shopdb_objects (sdb_id, sdb_name, sdb_type, sdb_parent, sdb_created) VALUES (?, ?, ?, ?, ?)");
    // A table has no parent. Its constraints carry the table's id there, which is how dropTables
    // finds their rows.
    obj.Bind(1, oid).Bind(2, t.name).Bind(3, std::string_view("U")).BindNull(4);
    obj.Bind(5, FormatDateTime(state_.statementNow, 3));
    if (obj.Step() != SQLITE_DONE) return fromSqlite(SQLITE_ERROR);
    for (size_t i = 0; i < t.columns.size(); ++i) {
      const ColumnDef& c = t.columns[i];
      // The values go in by position, so they must follow the column order of shopdb_columns.
      // Column ids start at 1.
      Stmt col(db_, "INSERT INTO shopdb_columns VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
      col.Bind(1, oid).Bind(2, static_cast<int64_t>(i + 1)).Bind(3, c.name).Bind(4, c.type.name);
      col.Bind(5, c.type.length).Bind(6, c.type.precision != 0 ? c.type.precision : c.type.Info().precision);
      // A precision of 0 means the declaration gave none; the type's own is stored instead.
      col.Bind(7, c.type.scale).Bind(8, c.type.StorageLength()).Bind(9, (c.type.nullable && !inPk[i]) ? 1 : 0);
      col.Bind(10, c.identity ? 1 : 0).Bind(11, c.seed).Bind(12, c.increment);
      if (c.defaultText.empty()) {
        col.BindNull(13);
      } else {
        col.Bind(13, c.defaultText);
      }
      if (col.Step() != SQLITE_DONE) return fromSqlite(SQLITE_ERROR);
    }
    for (size_t k = 0; k < keys.size(); ++k) {
      // A constraint gets two ids: this one as an object, and the sdb_id of its shopdb_keys row,
      // which its key columns refer to.
      int64_t cid = nextObjectId();
      Stmt con(
          db_,
          "INSERT INTO shopdb_objects (sdb_id, sdb_name, sdb_type, sdb_parent, sdb_created) VALUES (?, ?, ?, ?, ?)");
      con.Bind(1, cid).Bind(2, keys[k].name).Bind(3, std::string_view(keyKindText(keys[k].kind))).Bind(4, oid);
      con.Bind(5, FormatDateTime(state_.statementNow, 3));
      if (con.Step() != SQLITE_DONE) return fromSqlite(SQLITE_ERROR);
      Stmt key(
          db_,
          "INSERT INTO shopdb_keys (sdb_table, sdb_name, sdb_kind, sdb_object) VALUES (?, ?, ?, ?) RETURNING sdb_id");
      key.Bind(1, oid).Bind(2, keys[k].name).Bind(3, std::string_view(keyKindText(keys[k].kind))).Bind(4, cid);
      if (key.Step() != SQLITE_ROW) return fromSqlite(SQLITE_ERROR);
      int64_t keyId = key.Int(0);
      // The first step returned the RETURNING row; this one runs the insert to its end, so that it
      // is not left open.
      key.Step();
      for (size_t i = 0; i < keyCols[k].size(); ++i) {
        Stmt kc(db_, "INSERT INTO shopdb_key_columns VALUES (?, ?, ?)");
        // Stores the place in the key, then the column's id. For columns a, b and the key (b, a)
        // the rows are (1, 2) and (2, 1).
        kc.Bind(1, keyId).Bind(2, static_cast<int64_t>(i + 1)).Bind(3, static_cast<int64_t>(keyCols[k][i] + 1));
        if (kc.Step() != SQLITE_DONE) return fromSqlite(SQLITE_ERROR);
      }
    }
    return {};
  });
}

SqlError Connection::addColumns(const AddColumns& a) {
  return atomic([&]() -> SqlError {
    auto info = catalog_->FindTable(a.table);
    if (!info) return InvalidObject(a.table);
    int colid = 0;
    // New ids go on from the highest one in use, not from the column count: after ids 1, 2 and 4
    // the next is 5.
    for (const ColumnInfo& c : info->columns) colid = std::max(colid, c.id);
    for (const ColumnDef& c : a.columns) {
      if (info->ColumnIndex(c.name) >= 0) {
        return SqlError::Make(2705, "Column names in each table must be unique. Column name '" + c.name +
                                        "' in table '" + info->name + "' is specified more than once.");
      }
      if (c.identity) return Unsupported("adding an IDENTITY column");
      if (c.type.Class() == TypeClass::kRowVersion) return Unsupported("adding a timestamp column");
      // SQLite refuses such a column as well, because the rows already there would have no value
      // for it. A nullable column needs no default: those rows read as NULL.
      if (!c.type.nullable && c.defaultSql.empty()) return Unsupported("adding a NOT NULL column without a default");
      std::string ddl = "ALTER TABLE " + QuoteName(info->name) + " ADD COLUMN " + columnSql(c, !c.type.nullable);
      if (!c.defaultSql.empty()) {
        // SQLite takes only a literal default here: compute it now.
        if (!c.defaultIsConstant) return Unsupported("ALTER TABLE ... ADD with a computed DEFAULT");
        // The value is computed once and written into the schema, so a constant 1 + 2 becomes
        // DEFAULT 3. A default that changes from call to call would be frozen this way, hence the
        // check above.
        Stmt value(db_, "SELECT " + c.defaultSql);
        if (value.rc() != SQLITE_OK || value.Step() != SQLITE_ROW) return fromSqlite(SQLITE_ERROR);
        ddl += " DEFAULT " + sqlLiteral(ColumnCell(value.get(), 0));
      }
      if (SqlError e = exec(ddl)) return e;
      // The fixed 0, 1, 1 stand for no identity, seed 1 and increment 1. They take no markers, so
      // the default's text is marker 10 here and 13 in createTable.
      Stmt col(db_, "INSERT INTO shopdb_columns VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 1, 1, ?)");
      col.Bind(1, info->objectId).Bind(2, static_cast<int64_t>(++colid)).Bind(3, c.name).Bind(4, c.type.name);
      col.Bind(5, c.type.length).Bind(6, c.type.precision != 0 ? c.type.precision : c.type.Info().precision);
      col.Bind(7, c.type.scale).Bind(8, c.type.StorageLength()).Bind(9, c.type.nullable ? 1 : 0);
      if (c.defaultText.empty()) {
        col.BindNull(10);
      } else {
        col.Bind(10, c.defaultText);
      }
      if (col.Step() != SQLITE_DONE) return fromSqlite(SQLITE_ERROR);
    }
    return {};
  });
}

// The names are dropped in order within one atomic step: if the third is missing and IF EXISTS was
// not given, the first two come back.
SqlError Connection::dropTables(const DropTables& d) {
  return atomic([&]() -> SqlError {
    for (const std::string& name : d.names) {
      auto info = catalog_->FindTable(name);
      if (!info) {
        if (d.ifExists) continue;
        return SqlError::Make(
            3701, "Cannot drop the table '" + name + "', because it does not exist or you do not have permission.", 11);
      }
      std::string id = std::to_string(info->objectId);
      if (SqlError e = exec("DROP TABLE " + QuoteName(info->name))) return e;
      // A tracked table's changes are kept in a second SQLite table, which must go with it.
      if (info->tracked) {
        if (SqlError e = exec("DROP TABLE " + QuoteName(info->ChangeTableName()))) return e;
      }
      // The key columns go first, since their rows are found through shopdb_keys. The last DELETE
      // takes the table's object row and, by parent, those of its constraints. SQLite has already
      // dropped the table's indexes itself.
      if (SqlError e = exec("DELETE FROM shopdb_key_columns WHERE sdb_key IN (SELECT sdb_id FROM shopdb_keys WHERE "
                            "sdb_table = " +
                            id + "); DELETE FROM shopdb_keys WHERE sdb_table = " + id +
                            "; DELETE FROM shopdb_columns WHERE sdb_object = " + id +
                            "; DELETE FROM shopdb_objects WHERE sdb_id = " + id + " OR sdb_parent = " + id)) {
        return e;
      }
      // The next name must be looked up in the changed catalog: a table listed twice is to be
      // missing the second time, not found again from what was read before.
      catalog_->Invalidate();
    }
    return {};
  });
}

SqlError Connection::createIndex(const CreateIndex& c) {
  return atomic([&]() -> SqlError {
    auto info = catalog_->FindTable(c.table);
    if (!info) {
      return SqlError::Make(
          1088, "Cannot find the object \"" + c.table + "\" because it does not exist or you do not have permissions.");
    }
    // The name has to be free among this table's keys alone, constraints included; another table
    // may use it.
    for (const KeyInfo& k : info->keys) {
      if (SameName(k.name, c.key.name)) {
        return SqlError::Make(1913, "The operation failed because an index or statistics with name '" + c.key.name +
                                        "' already exists on table '" + info->name + "'.");
      }
    }
    std::string cols;
    std::vector<int> colids;
    for (size_t i = 0; i < c.key.columns.size(); ++i) {
      int k = info->ColumnIndex(c.key.columns[i]);
      if (k < 0)
        return SqlError::Make(1911,
                              "Column name '" + c.key.columns[i] + "' does not exist in the target table or view.");
      // The column is written as the catalog spells it, not as the statement does. DESC goes into
      // the SQLite index and is not among the values stored in shopdb_key_columns.
      cols += (i ? ", " : "") + QuoteName(info->columns[static_cast<size_t>(k)].name) +
              (c.key.descending[i] ? " DESC" : "");
      // The id, not the position in `columns`, is what shopdb_key_columns stores.
      colids.push_back(info->columns[static_cast<size_t>(k)].id);
    }
    bool unique = c.key.kind == KeyInfo::Kind::kUniqueIndex;
    // Runs before the catalog rows are written. A UNIQUE index over rows that already hold
    // duplicates fails here and nothing is recorded.
    if (SqlError e = exec(std::string("CREATE ") + (unique ? "UNIQUE " : "") + "INDEX " +
                          QuoteName(indexName(info->objectId, c.key.name)) + " ON " + QuoteName(info->name) + " (" +
                          cols + ")")) {
      return e;
    }
    // Unlike a constraint, an index gets no row in shopdb_objects and no sdb_object, so dropIndex
    // has just the two key tables to clear.
    Stmt key(db_, "INSERT INTO shopdb_keys (sdb_table, sdb_name, sdb_kind) VALUES (?, ?, ?) RETURNING sdb_id");
    key.Bind(1, info->objectId).Bind(2, c.key.name).Bind(3, std::string_view(keyKindText(c.key.kind)));
    if (key.Step() != SQLITE_ROW) return fromSqlite(SQLITE_ERROR);
    int64_t keyId = key.Int(0);
    key.Step();
    for (size_t i = 0; i < colids.size(); ++i) {
      Stmt kc(db_, "INSERT INTO shopdb_key_columns VALUES (?, ?, ?)");
      kc.Bind(1, keyId).Bind(2, static_cast<int64_t>(i + 1)).Bind(3, colids[i]);
      if (kc.Step() != SQLITE_DONE) return fromSqlite(SQLITE_ERROR);
    }
    return {};
  });
}

SqlError Connection::dropIndex(const DropIndex& d) {
  return atomic([&]() -> SqlError {
    auto info = catalog_->FindTable(d.table);
    // Points into info->keys, so `info` must outlive its use. It stays null for a missing table
    // too, which then gives the same error 3701 as a missing index.
    const KeyInfo* key = nullptr;
    if (info) {
      for (const KeyInfo& k : info->keys) {
        // A PRIMARY KEY or UNIQUE constraint is also among the keys but does not match here: DROP
        // INDEX on its name ends in error 3701.
        if (SameName(k.name, d.name) && (k.kind == KeyInfo::Kind::kIndex || k.kind == KeyInfo::Kind::kUniqueIndex))
          key = &k;
      }
    }
    if (!key) {
      return SqlError::Make(3701,
                            "Cannot drop the index '" + d.table + "." + d.name +
                                "', because it does not exist or you do not have permission.",
                            11);
    }
    std::string id = std::to_string(key->id);
    // Uses the name as stored in the catalog, because createIndex built the SQLite name from that
    // spelling and the statement's may differ.
    return exec("DROP INDEX " + QuoteName(indexName(info->objectId, key->name)) +
                "; DELETE FROM shopdb_key_columns WHERE sdb_key = " + id +
                "; DELETE FROM shopdb_keys WHERE sdb_id = " + id);
  });
}

}  // namespace tenvo::shopdb
