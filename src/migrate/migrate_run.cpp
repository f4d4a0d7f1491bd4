#include "migrate/migrate_run.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include <fmt/printf.h>

#include "lib/versum.h"
#include "log/logger.h"
#include "migrate/background.h"
#include "migrate/dbmigrate.h"
#include "migrate/update_check.h"
#include "migrate/upgrade_alerts.h"
#include "model/client_app_version.h"
#include "platform/platform.h"
#include "util/settings.h"

namespace tenvo::migrate {

using log::Logger;

namespace {

using model::GorpVersion;

constexpr const char* kContentType = "text/plain; charset=utf-8";
constexpr const char* kReplyEmptyVersion = "版本不能为空！";
constexpr const char* kReplyBadVersion = "版本验证错误！";
constexpr const char* kReplyOK = "ok";
constexpr const char* kReplyForbidden = "只接受本机和设置 MigrateAllowedAddresses 所列地址的升级请求！";
constexpr const char* kMsgForbidden = "拒绝了升级请求，来源地址不在允许范围：";
constexpr const char* kMsgRunRefused = "升级请求未能完成：";

constexpr const char* kErrNoPackage = "本地未发现需要更新的程序！";
constexpr const char* kErrNoCur = "当前库版本记录不存在！请重启同步程序，以便重新建立版本记录。";
constexpr const char* kErrBadState = "当前库版本状态异常：";
constexpr const char* kErrNotStaged = "脚本迁移失败！ 脚本未准备就绪 请检查";
constexpr const char* kErrBusy = "脚本迁移失败！ 另一次脚本下载或升级仍在进行，请稍后再试";
constexpr const char* kErrNoLast = "无法完成脚本降级处理！ 上次版本记录已不存在";
constexpr const char* kErrMismatch = "本次降级版本和上次升级版本不匹配！  上次版本：";
constexpr const char* kErrMismatchTarget = " 本次降级：";
constexpr const char* kErrUpRun = "执行脚本升级发生异常:";
constexpr const char* kErrDownRun = "执行脚本降级发生异常:";
constexpr const char* kMsgRunFailed = "执行脚本迁移 发生错误：";

constexpr const char* kAlertNoCur =
    "----软件版本记录不存在！无法自动升级，检查是否初始化错误。 ，租户：%s 分店:%s 请及时处理！";
constexpr const char* kAlertUpDone = "----软件脚本升级成功。 ，租户：%s 分店:%s  升级版本： %s  升级脚本：%s ";
constexpr const char* kAlertUpFailed =
    "----软件脚本升级失败。 ，租户：%s 分店:%s  升级版本： %s   升级脚本：%s  异常信息： %s";
constexpr const char* kAlertDownDone = "----软件脚本降级成功。 ，租户：%s 分店:%s  降级版本： %s  降级脚本：%s ";
constexpr const char* kAlertDownFailed =
    "----软件脚本降级失败。 ，租户：%s 分店:%s  降级版本： %s   降级脚本：%s  异常信息： %s";
constexpr const char* kAlertMismatch =
    "----软讲无法进行降级处理，本次降级和升级前版本不匹配。 ，租户：%s 分店:%s  升级前版本： %s   本次版本%s ";

// err_msg holds 255 UTF-16 units: a longer text would make the save fail and
// the failed run go unrecorded, so it is cut at a character boundary.
constexpr size_t kErrMsgUnits = 255;

std::string fitErrMsg(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    const size_t need = len == 4 ? 2 : 1;
    if (units + need > kErrMsgUnits) return text.substr(0, i);
    units += need;
    i += len;
  }
  return text;
}

void reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text + "\n", kContentType);
}

// The transaction's rollback error when rolling back failed, else failed.
Error rollBack(db::Tx& tx, Error failed) {
  if (Error err = tx.Rollback()) return err;
  return failed;
}

std::string joined(const std::string& a, const std::string& b) { return a + "-->" + b; }

}  // namespace

bool MigrateCallerAllowed(const std::string& remoteAddr, const std::string& allowed) {
  auto caller = platform::ParseIPAddress(remoteAddr);
  if (!caller) return false;
  const auto& b = *caller;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                      b[11] == 0xff;
  if (mapped && b[12] == 127) return true;  // 127.0.0.0/8
  const bool v6Loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  if (v6Loopback) return true;
  std::string entry;
  auto matches = [&] {
    if (entry.empty()) return false;
    auto listed = platform::ParseIPAddress(entry);
    entry.clear();
    return listed && *listed == b;
  };
  for (char c : allowed) {
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (matches()) return true;
    } else {
      entry += c;
    }
  }
  return matches();
}

void MigrateServer(db::Database& db, const httplib::Request& req, httplib::Response& res) {
  if (!MigrateCallerAllowed(req.remote_addr, util::AppSettings.MigrateAllowedAddresses)) {
    Logger.error(kMsgForbidden + req.remote_addr);
    return reply(res, 403, kReplyForbidden);
  }
  if (req.method != "POST") {
    res.status = 200;
    return;
  }
  const std::string& version = req.body;
  if (version.empty()) return reply(res, 400, kReplyEmptyVersion);
  auto [pkg, err] = model::ClientAppVersion(&db).GetByKindAndVer(model::kKindTorvoServer, version);
  if (err || pkg.UpdateVer != version) return reply(res, 400, kReplyBadVersion);
  if (Error failed = Migrate(db)) {
    Logger.error(kMsgRunRefused + failed.Text());
    return reply(res, 400, failed.Text());
  }
  reply(res, 200, kReplyOK);
}

Error Migrate(db::Database& db, std::chrono::milliseconds wait) {
  std::unique_lock folder(ScriptFolderMutex(), std::defer_lock);
  if (!folder.try_lock_for(wait)) return Error::New(kErrBusy);

  auto [pkg, pkgErr] = model::ClientAppVersion(&db).GetByKind(model::kKindTorvoServer);
  if (pkgErr.IsNotFound()) return Error::New(kErrNoPackage);
  if (pkgErr) return pkgErr;
  const std::string& target = pkg.UpdateVer;

  auto [cur, curErr] = GorpVersion(&db).GetByType(model::kVersionCur);
  if (curErr.IsNotFound()) {
    PostUpgradeAlert(fmt::sprintf(kAlertNoCur, TenantSlot(), util::CurShopID));
    return Error::New(kErrNoCur);
  }
  if (curErr) return curErr;
  if (cur.State == model::kStateNormal) {
    if (cur.UpdateVer == target) return {};
    return saveMigrate(db, std::move(cur), target);
  }
  return Error::New(cur.ErrMsg.empty() ? kErrBadState + cur.State : cur.ErrMsg);
}

Error saveMigrate(db::Database& db, GorpVersion cur, const std::string& target) {
  auto [bef, befErr] = GorpVersion(&db).GetByType(model::kVersionBef);
  if (!befErr.IsNotFound()) {
    if (bef.UpdateVer != target) return Error::New(kErrNotStaged);
    const Error ran = migrateRun(db, false);

    auto [tx, txErr] = db.Begin();
    if (txErr) return txErr;
    GorpVersion rows(tx.get());
    const GorpVersion before = cur;
    rows.DelByType(model::kVersionLast);
    rows.DelByType(model::kVersionBef);
    cur.Type = model::kVersionLast;
    if (Error err = rows.Save(cur)) return rollBack(*tx, err);
    bef.Type = model::kVersionCur;
    bef.State = model::kStateNormal;
    if (ran) {
      bef.ErrMsg = fitErrMsg(kErrUpRun + ran.Text());
      bef.State = model::kStateFailed;
    } else {
      StartBackground([&db, version = bef.UpdateVer] { saveSysTem(db, version); });
    }
    if (Error err = rows.Save(bef)) return rollBack(*tx, err);
    if (Error err = tx->Commit()) return err;

    const std::string versions = joined(before.UpdateVer, target);
    const std::string scripts = joined(bef.MinSQLVer, bef.MaxSQLVer);
    if (ran) {
      PostUpgradeAlert(fmt::sprintf(kAlertUpFailed, TenantSlot(), util::CurShopID, versions, scripts, ran.Text()));
      return ran;
    }
    PostUpgradeAlert(fmt::sprintf(kAlertUpDone, TenantSlot(), util::CurShopID, versions, scripts));
    return {};
  }

  // Nothing staged: only a way back to the release before the last upgrade.
  if (lib::CreateVersum(target, ".", 3) >= cur.UpdateVerSum) return Error::New(kErrNotStaged);
  auto [last, lastErr] = GorpVersion(&db).GetByType(model::kVersionLast);
  if (lastErr.IsNotFound()) return Error::New(kErrNoLast);
  if (lastErr) return lastErr;
  if (last.UpdateVer != target) {
    PostUpgradeAlert(fmt::sprintf(kAlertMismatch, TenantSlot(), util::CurShopID, last.UpdateVer, target));
    return Error::New(kErrMismatch + last.UpdateVer + kErrMismatchTarget + target);
  }
  const Error ran = cur.SQLAmount > 0 ? migrateRun(db, true) : Error();

  auto [tx, txErr] = db.Begin();
  if (txErr) return txErr;
  GorpVersion rows(tx.get());
  rows.DelByType(model::kVersionCur);
  rows.DelByType(model::kVersionLast);
  last.Type = model::kVersionCur;
  last.State = model::kStateNormal;
  if (ran) {
    last.ErrMsg = fitErrMsg(kErrDownRun + ran.Text());
    last.State = model::kStateFailed;
  } else {
    last.SQLAmount = 0;
    StartBackground([&db, version = last.UpdateVer] { saveSysTem(db, version); });
  }
  if (Error err = rows.Save(last)) return rollBack(*tx, err);
  if (Error err = tx->Commit()) return err;

  const std::string versions = joined(cur.UpdateVer, target);
  const std::string scripts = joined(cur.MinSQLVer, cur.MaxSQLVer);
  if (ran) {
    PostUpgradeAlert(fmt::sprintf(kAlertDownFailed, TenantSlot(), util::CurShopID, versions, scripts, ran.Text()));
    return ran;
  }
  PostUpgradeAlert(fmt::sprintf(kAlertDownDone, TenantSlot(), util::CurShopID, versions, scripts));
  return {};
}

Error migrateRun(db::Database& db, bool down) {
  if (!down) model::GorpMigrations(&db).Clean();
  DBMigrate runner{&db, "GO", down, kSqlsDir, "mssql"};
  Error err = runner.Run();
  if (err) Logger.error(kMsgRunFailed + err.Text());
  return err;
}

}  // namespace tenvo::migrate
