// gorp_version: which release of the front-end program's schema the shop
// database is at ("CUR"), which upgrade is staged and waits for its run
// ("BEF"), and where a downgrade returns to ("LAST"). gorp_migrations: the
// script runner's list of the scripts of the last upgrade.
#pragma once

#include <cstdint>
#include <string>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

inline constexpr const char* kVersionCur = "CUR";
inline constexpr const char* kVersionBef = "BEF";
inline constexpr const char* kVersionLast = "LAST";
inline constexpr const char* kStateNormal = "正常";
inline constexpr const char* kStateFailed = "异常";
// The state of a "BEF" row whose run has begun: set, together with the wipe
// of gorp_migrations, before the first script runs, and kept until the run's
// version records are committed. A "BEF" row found in it after the run
// ended unrecorded (the process was stopped or killed) is an interrupted
// run: the next run of it goes on from the scripts gorp_migrations lists.
inline constexpr const char* kStateRunning = "升级中";

struct GorpVersion {
  GorpVersion() = default;
  explicit GorpVersion(db::Executor* db) : Db(db) {}

  // The handle the operations work on: the pool, or a transaction on it.
  db::Executor* Db = nullptr;

  std::string Type;          // type, primary key: "CUR", "BEF" or "LAST"
  std::string UpdateVer;     // update_ver: the front-end release, e.g. 2.2.1
  int64_t UpdateVerSum = 0;  // update_ver_sum
  std::string MaxSQLVer;     // max_sql_ver: the last script of the batch
  int64_t MaxSQLVerSum = 0;  // max_sql_ver_sum
  std::string MinSQLVer;     // min_sql_ver: the first script of the batch
  int64_t MinSQLVerSum = 0;  // min_sql_ver_sum
  int64_t SQLAmount = 0;     // sql_amount: scripts of the batch, 0 when none applied
  db::Value Datetime;        // datetime (datetimeoffset, may be NULL): when the record was made
  std::string State;         // state: "正常" or "异常"
  std::string HTTPPort;      // http_port: the listen address when written
  std::string ErrMsg;        // err_msg: why the last run failed

  static constexpr const char* TableName = "gorp_version";

  // The row of this type; a missing row is a not-found error and an empty
  // record (carrying this Db).
  Result<GorpVersion> GetByType(const std::string& type) const;
  // Deletes the rows of this type; the number deleted, 0 when it fails.
  int64_t DelByType(const std::string& type) const;
  // Inserts the record, or updates the row of its type with all its fields.
  // HTTPPort is always set to listenAddress (the local HTTP service's) first.
  Error Save(GorpVersion& record, const std::string& listenAddress) const;
  // Creates the table when the database has none.
  Error InitTable() const;
  // Sets the state of the row of this type, nothing else (no log line, no
  // alert); not-found when there is no such row.
  Error SetState(const std::string& type, const std::string& state) const;
};

// Local time now, with its offset from UTC, as Datetime records it.
db::Value VersionRecordTime();

struct GorpMigrations {
  GorpMigrations() = default;
  explicit GorpMigrations(db::Executor* db) : Db(db) {}

  db::Executor* Db = nullptr;

  static constexpr const char* TableName = "gorp_migrations";

  // Whether the current database has a table gorp_migrations; false also
  // when that cannot be read.
  bool Exists() const;
  // Deletes every row; the number deleted, 0 when it fails.
  int64_t Clean() const;
  // The same, with the failure.
  Result<int64_t> Wipe() const;
  // How many scripts are recorded as applied.
  Result<int64_t> Count() const;
};

}  // namespace tenvo::model
