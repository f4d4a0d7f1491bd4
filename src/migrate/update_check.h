// The upgrade check: compares the release the shop has downloaded for the
// front-end program's server package with the release the shop database is
// at, and moves toward it. A newer release with scripts gets its batch
// downloaded into ./db-migrate/sqls (the earlier staging kept in
// ./db-migrate/back until the batch is complete) and a "BEF" record that
// waits for the run over "/migrate"; a release change without scripts, up or
// back down, is recorded at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/database.h"
#include "model/gorp_version.h"
#include "util/error.h"
#include "util/identity.h"
#include "util/timed_lock.h"

namespace tenvo::migrate {

// The staging folders, below the working directory.
inline constexpr const char* kSqlsDir = "./db-migrate/sqls";
inline constexpr const char* kBackDir = "./db-migrate/back";

// One script of a batch; only url is used.
struct SQLVers {
  std::string sqlVer;
  std::string url;
  int64_t verSum = 0;
  std::string softVer;
};

// The batch description the script service returns.
struct DownloadSQL {
  std::string maxSqlVer;
  int64_t maxSqlVerSum = 0;
  std::string minSqlVer;
  int64_t minSqlVerSum = 0;
  int64_t sqlAmount = 0;
  std::string startSoftVer;
  int64_t startSoftVerSum = 0;
  std::string endSoftVer;
  int64_t endSoftVerSum = 0;
  std::vector<SQLVers> vers;
};

// Held by a staging of scripts and by a "/migrate" run for as long as they
// use the staging folders, so that neither ever sees the other's half-done work.
util::TimedLock& ScriptFolderMutex();

// Reads a batch description from its JSON text; members it lacks keep their
// defaults, a member of the wrong type is an error.
Result<DownloadSQL> ParseDownloadSQL(const std::string& text);

// Why a batch cannot be the upgrade to `published`, or nothing: its release
// (endSoftVer) is empty or another one, a version number differs from the one
// its version text gives, its count differs from its list, or its scripts
// would not all run (a file name not ending in ".sql", two scripts under one
// name). Checked before anything is downloaded or recorded.
Error CheckBatch(const DownloadSQL& batch, const std::string& published);

// The reply of one call of the script service.
struct SQLVersReply {
  int64_t code = -1;
  std::string msg;
  nlohmann::json data;
  Error err;  // with code -1
};

// The check, run by the update group of the scheduler and after a front-end
// package has been saved. Logs what it finds and alerts the upgrade chat;
// returns nothing.
void UpdateSQLVerion(db::Database& db, const util::ServiceOptions& options);

// One call of the script service for the batch from release start to end
// (the debug address in debug runs).
SQLVersReply downloadSQLVers(const util::ServiceOptions& options, const std::string& start, const std::string& end);

// Stages a batch: keeps the current staging as the backup, downloads every
// script, and writes the "BEF" record once all of them are in; restores the
// backup when anything fails. Two stagings never run at once, and none runs
// while a "/migrate" run reads the folder: a staging that cannot have the
// folder within `wait` (a minute unless given) logs it and stages nothing.
// Once it has the folder it reads the version records again: a batch that a
// run or another staging has overtaken meanwhile (the release reached or
// staged, an interrupted run waiting, the database no longer at `from` when
// given) is dropped.
void downSQLFile(db::Database& db, const util::ServiceOptions& options, const DownloadSQL& batch);
void downSQLFile(db::Database& db, const util::ServiceOptions& options, const DownloadSQL& batch,
                 std::chrono::milliseconds wait, const std::string& from = "");

// Downloads url into the folder (a folder path below the working directory,
// "/db-migrate/sqls"), at most Settings.ScriptMaxBytes, logging the reply's
// status line and the progress; a failure is alerted. True when the file was
// saved.
bool httpDownLoad(const util::ServiceOptions& options, const std::string& dir, const std::string& url);

// Moves the staging folder to the backup place and makes an empty staging
// folder; recoveryDir puts the backup back in place of the staging folder.
Error backFile(const std::string& sqlsDir, const std::string& backDir);
void recoveryDir(const std::string& sqlsDir, const std::string& backDir);

// Writes the "BEF" record of a staged batch, with the listen address of
// db::Config; logs the outcome and alerts the upgrade chat when it is saved.
Error SaveDate(db::Database& db, const util::ServiceOptions& options, const DownloadSQL& batch);

// Release changes without scripts: up to the batch's release (cur is the
// "CUR" row), or back to last (the "LAST" row) from the release curVer.
// T_SYSTEM and the sync server hear of the release once the records are
// committed, never before.
void noMigrateAutoUp(db::Database& db, const util::ServiceOptions& options, model::GorpVersion cur,
                     const DownloadSQL& batch);
void noMigrateAutoDown(db::Database& db, const util::ServiceOptions& options, model::GorpVersion last,
                       const std::string& curVer);

// Records a new release in T_SYSTEM ("Version") and reports it to the sync
// server.
void saveSysTem(db::Database& db, const std::string& version);

}  // namespace tenvo::migrate
