/*
 * Prepares the database and the disk for upgrade runs, in order: the version table, its current
 * row, the two staging folders and last the bookkeeping table, made by a runner with nothing to
 * apply. Each step leaves alone what an earlier start has set up. A failure goes to Logger.fatal,
 * which must not return, because the lines after each call rely on what was just checked.
 */
#include "migrate/initialization.h"

#include "db/config.h"

#include "lib/versum.h"
#include "log/logger.h"
#include "migrate/dbmigrate.h"
#include "model/gorp_version.h"
#include "model/system.h"
#include "util/files.h"

namespace tenvo::migrate {

using log::Logger;

namespace {

constexpr const char* kMsgNoVersion = "获取不到版本信息";
constexpr const char* kMsgBadVersion = "获取不到版本信息,请检查system表中版本配置";
constexpr const char* kMsgTableFailed = "初始化升级表失败：";
constexpr const char* kMsgTableDone = "初始化升级表成功： 当前程序版本：";
constexpr const char* kMsgFolderFailed = "初始化脚本文件夹失败：";
constexpr const char* kMsgMigrationsFailed = "初始化脚本执行表失败！ ";
constexpr const char* kMsgMigrationsDone = "初始化脚本执行表成功";

void initFolder(const char* folder) {
  if (Error err = util::InitFileServer(folder)) {
    Logger.fatal(kMsgFolderFailed, {{"错误", err}, {"文件夹", folder}});
  }
}

}  // namespace

void Initialization(db::Database& db) {
  model::GorpVersion versions(&db);
  if (Error err = versions.InitTable()) Logger.fatal(kMsgTableFailed + err.Text());

  auto [cur, curErr] = versions.GetByType(model::kVersionCur);
  // Only a missing row is built from the system table; an existing one is kept, since upgrade runs
  // rewrite it.
  if (curErr.IsNotFound()) {
    auto [value, valueErr] = model::System(&db).GetValueByID("Version");
    if (valueErr) Logger.fatal(kMsgNoVersion, {{"错误", valueErr}});
    const std::string version = lib::CheckVer(value, ".");
    // An empty result counts as an unusable setting, so no row is written from it.
    if (version.empty()) Logger.fatal(kMsgBadVersion);

    model::GorpVersion record(&db);
    record.Type = model::kVersionCur;
    record.State = model::kStateNormal;
    record.UpdateVer = version;
    record.UpdateVerSum = lib::CreateVersum(version, ".", 3);
    record.Datetime = model::VersionRecordTime();
    if (Error err = versions.Save(record, db::Config.SyncConfig.HTTPPort)) Logger.fatal(kMsgTableFailed + err.Text());
    Logger.info(kMsgTableDone + version);
  }

  initFolder("/db-migrate/sqls");
  initFolder("/db-migrate/back");

  // The empty run below serves only to create the table, so it is skipped once the table exists.
  if (model::GorpMigrations(&db).Exists()) return;
  // The folder holds only the two staging folders: the run applies nothing
  // and leaves the bookkeeping table behind.
  DBMigrate runner{&db, "GO", false, "./db-migrate", "mssql"};
  if (Error err = runner.Run()) Logger.fatal(kMsgMigrationsFailed + err.Text());
  Logger.info(kMsgMigrationsDone);
}

}  // namespace tenvo::migrate
