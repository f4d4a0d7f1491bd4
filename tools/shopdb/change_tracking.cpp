// Change tracking: enabling it on the database and on tables (side tables
// kept by triggers), the current version, and the retention clean-up on the
// emulator's clock, which tests move.
#include "shopdb/connection.h"
#include "shopdb/connection_internal.h"
#include "shopdb/sqlite_util.h"

namespace tenvo::shopdb {

// Change tracking keeps, per tracked table, a side table with one row per key
// ever changed: the last operation, the version of the last change and the
// version that created the row. Triggers fill it. The database-wide version
// lives in shopdb_ct_clock and advances once per transaction that changes a
// tracked table: the first trigger of a transaction bumps it and stamps the
// transaction's id on the clock, later triggers of the same transaction see
// their own id and reuse the version. A rolled-back transaction takes its
// bump with it. Each version is recorded in shopdb_ct_commits with the
// clock's time when the transaction first changed a tracked table: what the
// retention clean-up goes by.
namespace {

// The emulator's clock in seconds since 1970: the system's, moved on by
// Connection::AdvanceClock (kept in shopdb_meta, so every connection to the
// file, in any process, reads the same clock).
constexpr const char* kClockNow =
    "(CAST(strftime('%s', 'now') AS INTEGER) + "
    "coalesce((SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'clock_offset_seconds'), 0))";

constexpr const char* kCommitsTable =
    "CREATE TABLE IF NOT EXISTS shopdb_ct_commits (sdb_version INTEGER PRIMARY KEY, sdb_time INTEGER NOT NULL)";

}  // namespace

SqlError Connection::tableTracking(const TableTracking& t) {
  return atomic([&]() -> SqlError {
    auto info = catalog_->FindTable(t.table);
    if (!info) {
      return SqlError::Make(msg::kObjectNotFound, "Cannot find the object \"" + t.table +
                                                      "\" because it does not exist or you do not have permissions.");
    }
    std::string side = QuoteName(info->ChangeTableName());
    std::string id = std::to_string(info->objectId);
    if (!t.enable) {
      if (!info->tracked) {
        return SqlError::Make(msg::kTableNotTracked, "Change tracking is not enabled on table '" + info->name + "'.");
      }
      std::string drop;
      for (const char* op : {"_insert", "_delete", "_update"})
        drop += "DROP TRIGGER " + QuoteName("shopdb_ct_" + id + op) + "; ";
      return exec(drop + "DROP TABLE " + side +
                  "; UPDATE shopdb_objects SET sdb_ct = 0, sdb_ct_min_valid = NULL, "
                  "sdb_ct_begin = NULL WHERE sdb_id = " +
                  id);
    }
    Stmt clock(db_, "SELECT sdb_enabled, sdb_version FROM shopdb_ct_clock");
    if (clock.Step() != SQLITE_ROW) return fromSqlite(SQLITE_ERROR);
    if (clock.Int(0) == 0) {
      return SqlError::Make(msg::kDatabaseNotTracked, "Change tracking must be enabled on database '" + DatabaseName() +
                                                          "' before it can be enabled on table '" + info->name + "'.");
    }
    int64_t version = clock.Int(1);
    if (info->tracked) {
      return SqlError::Make(msg::kTableAlreadyTracked,
                            "Change tracking is already enabled for table '" + info->name + "'.");
    }
    const KeyInfo* pk = info->PrimaryKey();
    if (!pk) {
      return SqlError::Make(msg::kTrackingNeedsPrimaryKey,
                            "Cannot enable change tracking on table '" + info->name +
                                "'. Change tracking requires a primary key on the table. Create a primary key on the "
                                "table before enabling change tracking.");
    }
    std::string cols, keyList, newKeys, oldKeys, moved, rekey;
    for (size_t i = 0; i < pk->columns.size(); ++i) {
      const ColumnInfo& c = info->columns[pk->columns[i]];
      std::string q = QuoteName(c.name);
      std::string collation(c.type.Collation());
      cols +=
          q + " " + std::string(c.type.Affinity()) + (collation.empty() ? "" : " COLLATE " + collation) + " NOT NULL, ";
      keyList += (i ? ", " : "") + q;
      rekey += q + " = excluded." + q + ", ";  // a key may change case and stay the same key
      newKeys += "NEW." + q + ", ";
      oldKeys += "OLD." + q + ", ";
      moved += (i ? " AND " : "") + ("OLD." + q + " = NEW." + q) + (collation.empty() ? "" : " COLLATE " + collation);
    }
    moved = "NOT (" + moved + ")";
    if (SqlError e = exec(kCommitsTable)) return e;
    std::string bump =
        "UPDATE shopdb_ct_clock SET sdb_version = sdb_version + 1, sdb_tx = shopdb_txid() WHERE sdb_tx IS NOT "
        "shopdb_txid(); INSERT OR IGNORE INTO shopdb_ct_commits SELECT sdb_version, " +
        std::string(kClockNow) + " FROM shopdb_ct_clock; ";
    std::string ver = "(SELECT sdb_version FROM shopdb_ct_clock)";
    std::string into = "INSERT INTO " + side + " (" + keyList + ", sdb_op, sdb_version, sdb_creation) ";
    std::string conflict = " ON CONFLICT (" + keyList + ") DO UPDATE SET ";
    std::string trigger = "shopdb_ct_" + id;
    std::string sql =
        "CREATE TABLE " + side + " (" + cols +
        "sdb_op TEXT NOT NULL, sdb_version INTEGER NOT NULL, sdb_creation INTEGER, " + "PRIMARY KEY (" + keyList +
        "));\n" + "CREATE TRIGGER " + QuoteName(trigger + "_insert") + " AFTER INSERT ON " + QuoteName(info->name) +
        " BEGIN " + bump + into + "VALUES (" + newKeys + "'I', " + ver + ", " + ver + ")" + conflict + rekey +
        "sdb_op = 'I', sdb_version = excluded.sdb_version, sdb_creation = excluded.sdb_creation; END;\n" +
        "CREATE TRIGGER " + QuoteName(trigger + "_delete") + " AFTER DELETE ON " + QuoteName(info->name) + " BEGIN " +
        bump + into + "VALUES (" + oldKeys + "'D', " + ver + ", NULL)" + conflict +
        "sdb_op = 'D', sdb_version = excluded.sdb_version; END;\n" +
        // An update that changes the key deletes the old key and inserts the new one.
        "CREATE TRIGGER " + QuoteName(trigger + "_update") + " AFTER UPDATE ON " + QuoteName(info->name) + " BEGIN " +
        bump + into + "SELECT " + oldKeys + "'D', " + ver + ", NULL WHERE " + moved + conflict +
        "sdb_op = 'D', sdb_version = excluded.sdb_version; " + into + "SELECT " + newKeys + "CASE WHEN " + moved +
        " THEN 'I' ELSE 'U' END, " + ver + ", CASE WHEN " + moved + " THEN " + ver + " END WHERE 1" + conflict + rekey +
        "sdb_op = excluded.sdb_op, sdb_version = excluded.sdb_version, "
        "sdb_creation = CASE WHEN excluded.sdb_op = 'I' THEN excluded.sdb_creation ELSE sdb_creation END; END;\n" +
        "UPDATE shopdb_objects SET sdb_ct = 1, sdb_ct_min_valid = " + std::to_string(version) +
        ", sdb_ct_begin = " + std::to_string(version) + ", sdb_ct_columns = " + (t.trackColumns ? "1" : "0") +
        " WHERE sdb_id = " + id;
    return exec(sql);
  });
}

SqlError Connection::databaseTracking(const DatabaseTracking& d) {
  return atomic([&]() -> SqlError {
    Stmt clock(db_, "SELECT sdb_enabled FROM shopdb_ct_clock");
    if (clock.Step() != SQLITE_ROW) return fromSqlite(SQLITE_ERROR);
    bool enabled = clock.Int(0) != 0;
    std::string name = DatabaseName();
    if (d.enable && *d.enable) {
      if (enabled) {
        return SqlError::Make(msg::kDatabaseAlreadyTracked,
                              "Change tracking is already enabled for database '" + name + "'.");
      }
      enabled = true;
    } else if (d.enable && !*d.enable && enabled) {
      Stmt tracked(db_, "SELECT count(*) FROM shopdb_objects WHERE sdb_ct = 1");
      if (tracked.Step() == SQLITE_ROW && tracked.Int(0) > 0) {
        return SqlError::Make(msg::kDatabaseTrackingInUse,
                              "Change tracking is enabled for one or more tables in database '" + name +
                                  "'. Disable change tracking on each table before disabling it for the database.");
      }
      enabled = false;
    } else if (!d.enable && !enabled) {
      return SqlError::Make(msg::kDatabaseNotTracked, "Change tracking is not enabled on database '" + name + "'.");
    }
    Stmt set(db_,
             "UPDATE shopdb_ct_clock SET sdb_enabled = ?, sdb_retention_minutes = coalesce(?, sdb_retention_minutes), "
             "sdb_auto_cleanup = coalesce(?, sdb_auto_cleanup)");
    set.Bind(1, enabled ? 1 : 0);
    if (d.retentionMinutes) {
      set.Bind(2, *d.retentionMinutes);
    } else {
      set.BindNull(2);
    }
    if (d.autoCleanup) {
      set.Bind(3, *d.autoCleanup ? 1 : 0);
    } else {
      set.BindNull(3);
    }
    return set.Step() == SQLITE_DONE ? SqlError() : fromSqlite(SQLITE_ERROR);
  });
}

Result<std::optional<int64_t>> Connection::ChangeTrackingVersion() {
  Stmt s(db_, "SELECT CASE WHEN sdb_enabled = 1 THEN sdb_version END FROM shopdb_ct_clock");
  if (s.Step() != SQLITE_ROW) return {std::nullopt, ToError(fromSqlite(SQLITE_ERROR))};
  if (s.IsNull(0)) return {std::nullopt, Error()};
  return {s.Int(0), Error()};
}

SqlError Connection::ForgetChanges(std::string_view table, int64_t upToVersion) {
  catalog_->Refresh();
  return atomic([&]() -> SqlError { return forgetChanges(table, upToVersion); });
}

SqlError Connection::forgetChanges(std::string_view table, int64_t upToVersion) {
  {
    std::vector<std::shared_ptr<const TableInfo>> tables;
    if (table.empty()) {
      Stmt s(db_, "SELECT sdb_id FROM shopdb_objects WHERE sdb_type = 'U' AND sdb_ct = 1");
      while (s.Step() == SQLITE_ROW) tables.push_back(catalog_->FindTableById(s.Int(0)));
    } else {
      auto info = catalog_->FindTable(table);
      if (!info) return InvalidObject(table);
      if (!info->tracked) {
        return SqlError::Make(msg::kChangeTableNotTracked,
                              "Change tracking is not enabled on table '" + info->name + "'.");
      }
      tables.push_back(info);
    }
    for (const auto& t : tables) {
      if (!t) continue;
      std::string v = std::to_string(upToVersion);
      if (SqlError e = exec("DELETE FROM " + QuoteName(t->ChangeTableName()) + " WHERE sdb_version <= " + v +
                            "; UPDATE shopdb_objects SET sdb_ct_min_valid = max(coalesce(sdb_ct_min_valid, 0), " + v +
                            ") WHERE sdb_id = " + std::to_string(t->objectId))) {
        return e;
      }
    }
    return {};
  }
}

// SQL Server's automatic clean-up: the changes of the transactions that
// committed longer ago than the database's retention period are forgotten,
// and the minimum valid version of every tracked table, changed or not,
// rises to the last of them. AUTO_CLEANUP = OFF stops it.
SqlError Connection::CleanUpChanges() {
  catalog_->Refresh();
  return atomic([&]() -> SqlError {
    Stmt clock(db_, "SELECT sdb_enabled, sdb_auto_cleanup, sdb_retention_minutes FROM shopdb_ct_clock");
    if (clock.Step() != SQLITE_ROW) return fromSqlite(SQLITE_ERROR);
    if (clock.Int(0) == 0 || clock.Int(1) == 0) return {};
    int64_t retention = clock.Int(2) * 60;
    if (SqlError e = exec(kCommitsTable)) return e;
    Stmt point(db_, "SELECT max(sdb_version) FROM shopdb_ct_commits WHERE sdb_time <= " + std::string(kClockNow) +
                        " - ?");
    point.Bind(1, retention);
    if (point.Step() != SQLITE_ROW) return fromSqlite(SQLITE_ERROR);
    if (point.IsNull(0)) return {};
    int64_t version = point.Int(0);
    if (SqlError e = forgetChanges("", version)) return e;
    return exec("DELETE FROM shopdb_ct_commits WHERE sdb_version <= " + std::to_string(version));
  });
}

SqlError Connection::AdvanceClock(int64_t seconds) {
  if (SqlError e = atomic([&]() -> SqlError {
        Stmt s(db_,
               "INSERT INTO shopdb_meta (sdb_name, sdb_value) VALUES ('clock_offset_seconds', ?) "
               "ON CONFLICT (sdb_name) DO UPDATE SET sdb_value = sdb_value + excluded.sdb_value");
        s.Bind(1, seconds);
        return s.Step() == SQLITE_DONE ? SqlError() : fromSqlite(SQLITE_ERROR);
      })) {
    return e;
  }
  return CleanUpChanges();
}

}  // namespace tenvo::shopdb
