/*
 * Moves the shop database from one release to another and keeps the version records in step. A
 * request passes from MigrateServer (caller and version checks) to Migrate, which takes the script
 * folder's mutex and reads the target and the current row, and on to saveMigrate, which chooses
 * between the staged upgrade and a downgrade. Both run the scripts first and rewrite the records
 * afterwards, so a run stopped between scripts can be continued by a later request. The stop flag
 * and the count of active runs are shared with the service's shutdown, which sets the flag and
 * then waits for the count to reach zero.
 */
#include "migrate/migrate_run.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>

#include <fmt/printf.h>

#include "db/config.h"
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
constexpr const char* kErrStopping = "脚本迁移未开始：同步程序正在停止";
constexpr const char* kErrInterruptedOther = "上次升级到 %s 的运行被中断，尚未完成；本次请求的 %s 不能运行，请先完成 %s 的升级";
constexpr const char* kMsgResuming = "继续上次被中断的升级运行";
constexpr const char* kMsgRunStopped = "升级运行因同步程序停止而在脚本之间结束，下次升级请求时继续";
constexpr const char* kMsgNotStarted = "升级运行未能开始，没有执行任何脚本：";
constexpr const char* kMsgNothingApplied = "升级脚本在执行前出错，没有执行任何脚本，版本记录不变：";
constexpr const char* kMsgWipeFailed = "清空 gorp_migrations 失败：";
constexpr const char* kMsgMarkNotReset = "升级记录状态未能恢复为正常：";
constexpr const char* kMsgBadAllowedEntry = "MigrateAllowedAddresses 中的这一项不是IP地址，已忽略：";

constexpr const char* kAlertNoCur =
    "----软件版本记录不存在！无法自动升级，检查是否初始化错误。 ，租户：%s 分店:%s 请及时处理！";
constexpr const char* kAlertUpDone = "----软件脚本升级成功。 ，租户：%s 分店:%s  升级版本： %s  升级脚本：%s ";
constexpr const char* kAlertUpFailed =
    "----软件脚本升级失败。 ，租户：%s 分店:%s  升级版本： %s   升级脚本：%s  异常信息： %s";
constexpr const char* kAlertDownDone = "----软件脚本降级成功。 ，租户：%s 分店:%s  降级版本： %s  降级脚本：%s ";
constexpr const char* kAlertDownFailed =
    "----软件脚本降级失败。 ，租户：%s 分店:%s  降级版本： %s   降级脚本：%s  异常信息： %s";
constexpr const char* kAlertInterruptedOther =
    "----上次升级运行被中断，尚未完成，拒绝了新的升级请求。 ，租户：%s 分店:%s  中断的升级版本： %s   本次请求版本%s ";
constexpr const char* kAlertForbidden =
    "----拒绝了升级请求：来源地址 %s 不是本机地址，也不在 MigrateAllowedAddresses 中。 ，租户：%s 分店:%s";
constexpr const char* kAlertMismatch =
    "----软讲无法进行降级处理，本次降级和升级前版本不匹配。 ，租户：%s 分店:%s  升级前版本： %s   本次版本%s ";

// err_msg holds 255 UTF-16 units: a longer text would make the save fail and
// the failed run go unrecorded, so it is cut at a character boundary.
constexpr size_t kErrMsgUnits = 255;

std::string fitErrMsg(const std::string& text) {
  size_t units = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length in UTF-8, and only four-byte characters take two
    // UTF-16 units. With 254 units used, such a character would make 256, so the text is cut
    // before it; 300 three-byte characters are cut after 255 of them, at byte 765.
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

// Runs in progress, and the stop that ends them between scripts.
std::atomic<bool> stopRequested{false};
// Guards runsActive; runsIdle is signalled under it when the count falls to zero.
std::mutex runsMu;
std::condition_variable runsIdle;
int runsActive = 0;

// Counts a run for as long as the object lives, so every return path of Migrate ends the count. It
// cannot be copied, because a copy would be subtracted without having been added.
struct ActiveRun {
  ActiveRun() {
    std::lock_guard lock(runsMu);
    ++runsActive;
  }
  ~ActiveRun() {
    std::lock_guard lock(runsMu);
    if (--runsActive == 0) runsIdle.notify_all();
  }
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
};


// The runner over the staging folder, ending between scripts on a stop.
RunOutcome runScripts(db::Database& db, bool down) {
  DBMigrate runner{&db, "GO", down, kSqlsDir, "mssql"};
  RunOutcome out = runner.RunUntilStopped(&stopRequested);
  // A stop also arrives as an error, but it is a wanted end: the callers log it as information,
  // not as a failure.
  if (out.err && !out.stopped) Logger.error(kMsgRunFailed + out.err.Text());
  return out;
}

// Refused callers: one alert per address and day, however often it asks.
bool firstRefusalToday(const std::string& addr) {
  static std::mutex mu;
  static std::map<std::string, std::string> alerted;  // address -> day
  const std::tm tm = platform::ToLocalTime(std::time(nullptr)).tm;
  // The year is part of the key so that the same day of another year does not match: 1 January
  // 2025 gives "125-0", as tm_year counts from 1900 and tm_yday from 0.
  const std::string day = std::to_string(tm.tm_year) + "-" + std::to_string(tm.tm_yday);
  std::lock_guard lock(mu);
  // Yesterday's entries go; a flood of addresses cannot grow it past a day's.
  std::erase_if(alerted, [&](const auto& e) { return e.second != day; });
  // emplace inserts only when the address is absent, so its flag is true for the first refusal of
  // the day and false for the repeats.
  return alerted.emplace(addr, day).second;
}

// The entries of a MigrateAllowedAddresses value, split at commas and spaces.
std::vector<std::string> allowedEntries(const std::string& allowed) {
  std::vector<std::string> out;
  std::string entry;
  for (char c : allowed) {
    // The cast is needed because isspace is undefined for negative values, which bytes above 0x7f
    // become where char is signed.
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!entry.empty()) out.push_back(std::move(entry));
      entry.clear();
    } else {
      entry += c;
    }
  }
  if (!entry.empty()) out.push_back(std::move(entry));
  return out;
}

Error upgrade(db::Database& db, const util::ServiceOptions& options, GorpVersion cur, GorpVersion bef,
              const std::string& target);

}  // namespace

// Only sets the flag and returns at once; the runner looks at it between scripts. A caller that
// needs the runs to be over must call WaitRunsEnded afterwards.
void StopRuns() { stopRequested = true; }

void AllowRuns() { stopRequested = false; }

bool RunInProgress() {
  std::lock_guard lock(runsMu);
  return runsActive > 0;
}

bool WaitRunsEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(runsMu);
  // The condition is tested before the first wait, so this returns at once when nothing runs; a
  // false result means the limit passed with a run still active.
  return runsIdle.wait_for(lock, limit, [] { return runsActive == 0; });
}

// Splits and parses just as MigrateCallerAllowed does, so the entries reported here are the ones
// that function passes over.
size_t CheckMigrateAllowedAddresses(const std::string& allowed) {
  size_t unusable = 0;
  for (const std::string& e : allowedEntries(allowed)) {
    if (platform::ParseIPAddress(e)) continue;
    Logger.error(kMsgBadAllowedEntry + e);
    ++unusable;
  }
  return unusable;
}

bool MigrateCallerAllowed(const std::string& remoteAddr, const std::string& allowed,
                          const std::vector<std::array<uint8_t, 16>>& own) {
  auto caller = platform::ParseIPAddress(remoteAddr);
  // A caller whose address cannot be parsed is refused before any list is looked at.
  if (!caller) return false;
  const auto& b = *caller;
  const bool mapped = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; }) && b[10] == 0xff &&
                      b[11] == 0xff;
  if (mapped && b[12] == 127) return true;  // 127.0.0.0/8
  const bool v6Loopback = std::all_of(b.begin(), b.begin() + 15, [](uint8_t x) { return x == 0; }) && b[15] == 1;
  if (v6Loopback) return true;
  if (std::find(own.begin(), own.end(), b) != own.end()) return true;
  for (const std::string& entry : allowedEntries(allowed)) {
    auto listed = platform::ParseIPAddress(entry);
    // The parsed bytes are compared, not the text, so "::1" and "0:0:0:0:0:0:0:1" are the same
    // address. An entry stands for one address; ranges are not understood.
    if (listed && *listed == b) return true;
  }
  return false;
}

void MigrateServer(db::Database& db, const util::ServiceOptions& options, const httplib::Request& req,
                   httplib::Response& res) {
  // This PC's own addresses as they are now: the point-of-sale program may
  // call the PC's network address, which can change while the service runs.
  std::string ifErr;
  const auto own = platform::LocalInterfaceAddresses(&ifErr);
  if (!MigrateCallerAllowed(req.remote_addr, options.Settings.MigrateAllowedAddresses, own)) {
    if (ifErr.empty()) {
      Logger.error(kMsgForbidden + req.remote_addr);
    } else {
      // When the interfaces could not be read, `own` may lack an address of this PC, so the reason
      // is logged along with the refusal it may have caused.
      Logger.error(kMsgForbidden + req.remote_addr, {{"本机地址读取失败", ifErr}});
    }
    // The log gets every refusal, the alert only the first of the day for an address.
    if (firstRefusalToday(req.remote_addr)) {
      PostUpgradeAlert(options, fmt::sprintf(kAlertForbidden, req.remote_addr, TenantSlot(options.Identity),
                                             options.Identity.ShopID));
    }
    return reply(res, 403, kReplyForbidden);
  }
  if (req.method != "POST") {
    res.status = 200;
    return;
  }
  const std::string& version = req.body;
  if (version.empty()) return reply(res, 400, kReplyEmptyVersion);
  auto [pkg, err] = model::ClientAppVersion(&db).GetByKindAndVer(model::kKindTorvoServer, version);
  // The body must equal the package's version byte for byte, whatever comparison the lookup uses;
  // a trailing line break is enough to be refused.
  if (err || pkg.UpdateVer != version) return reply(res, 400, kReplyBadVersion);
  // The version in the body only admits the request. Migrate is not given it and reads its target
  // from the package record itself.
  if (Error failed = Migrate(db, options)) {
    Logger.error(kMsgRunRefused + failed.Text());
    return reply(res, 400, failed.Text());
  }
  reply(res, 200, kReplyOK);
}

Error Migrate(db::Database& db, const util::ServiceOptions& options, std::chrono::milliseconds wait) {
  // Tested before the lock as well, so that a request during shutdown does not wait for the folder
  // first.
  if (stopRequested) return Error::New(kErrStopping);
  std::unique_lock folder(ScriptFolderMutex(), std::defer_lock);
  if (!folder.try_lock_for(wait)) return Error::New(kErrBusy);
  ActiveRun active;
  // The flag is tested again after the run has been counted. A stop set before this test is seen
  // here; one set later finds the count already raised, so WaitRunsEnded waits for this run.
  // Testing before counting would let a run slip between the two.
  if (stopRequested) return Error::New(kErrStopping);

  auto [pkg, pkgErr] = model::ClientAppVersion(&db).GetByKind(model::kKindTorvoServer);
  if (pkgErr.IsNotFound()) return Error::New(kErrNoPackage);
  if (pkgErr) return pkgErr;
  const std::string& target = pkg.UpdateVer;

  auto [cur, curErr] = GorpVersion(&db).GetByType(model::kVersionCur);
  if (curErr.IsNotFound()) {
    PostUpgradeAlert(options, fmt::sprintf(kAlertNoCur, TenantSlot(options.Identity), options.Identity.ShopID));
    return Error::New(kErrNoCur);
  }
  if (curErr) return curErr;
  // Only a normal current row lets a run start. After a failed run the row holds the failure, and
  // each further request gets its stored message back, or the bare state if there is none, without
  // touching a script.
  if (cur.State == model::kStateNormal) {
    // Already at the target counts as success, so a repeated request is harmless.
    if (cur.UpdateVer == target) return {};
    return saveMigrate(db, options, std::move(cur), target);
  }
  return Error::New(cur.ErrMsg.empty() ? kErrBadState + cur.State : cur.ErrMsg);
}

namespace {

// The staged upgrade bef (to target) from cur. Before the first script the
// "BEF" row is marked as running, in one transaction with the wipe of
// gorp_migrations; a run that finds the mark goes on from the scripts
// gorp_migrations lists instead of starting over. The version records
// change only after the scripts, and T_SYSTEM only after they are committed.
Error upgrade(db::Database& db, const util::ServiceOptions& options, GorpVersion cur, GorpVersion bef,
              const std::string& target) {
  const bool resuming = bef.State == model::kStateRunning;
  if (resuming) {
    auto [applied, countErr] = model::GorpMigrations(&db).Count();
    Logger.info(kMsgResuming, {{"升级版本", target}, {"已执行脚本", countErr ? countErr.Text() : std::to_string(applied)}});
  } else {
    // Both changes must hold together. The mark without the wipe would make the next run resume
    // against the previous upgrade's names and skip a staged script that shares one; the wipe
    // without the mark would lose the list a downgrade needs.
    Error marked = db::InTransaction(db, [](db::Tx& tx) {
      if (Error err = model::GorpMigrations(&tx).Wipe().err) return err.Wrap(kMsgWipeFailed);
      return GorpVersion(&tx).SetState(model::kVersionBef, model::kStateRunning);
    });
    if (marked) {
      Logger.error(kMsgNotStarted + marked.Text());
      return marked;
    }
  }

  const RunOutcome ran = runScripts(db, false);
  const std::string versions = joined(cur.UpdateVer, target);
  const std::string scripts = joined(bef.MinSQLVer, bef.MaxSQLVer);
  // The records stay as they are: the current row is still normal and "BEF" still marked as
  // running, so the next request for this target resumes. With 5 scripts staged and 2 recorded, it
  // runs the other 3.
  if (ran.stopped) {
    Logger.info(kMsgRunStopped, {{"升级版本", target}, {"说明", ran.err.Text()}});
    return ran.err;
  }
  // The test for recordedBefore matters on a resumed run: if scripts were applied earlier, the
  // database is no longer at the old release, and the failure has to be recorded below instead.
  if (ran.err && ran.beforeAnyScript && ran.recordedBefore == 0) {
    // Found before the first script (a script that cannot be read or
    // parsed): the database is as it was, so are its records.
    Logger.error(kMsgNothingApplied + ran.err.Text());
    if (Error err = GorpVersion(&db).SetState(model::kVersionBef, model::kStateNormal)) {
      Logger.error(kMsgMarkNotReset + err.Text());
    }
    PostUpgradeAlert(options, fmt::sprintf(kAlertUpFailed, TenantSlot(options.Identity), options.Identity.ShopID,
                                           versions, scripts, ran.err.Text()));
    return ran.err;
  }

  // The staged row becomes the current one even after a failure, then with the failed state and
  // the message, which blocks further runs in Migrate. Its script range stays with it for the
  // texts of a later downgrade.
  GorpVersion next = bef;
  next.Type = model::kVersionCur;
  next.State = model::kStateNormal;
  if (ran.err) {
    next.ErrMsg = fitErrMsg(kErrUpRun + ran.err.Text());
    next.State = model::kStateFailed;
  }
  // One transaction keeps the records consistent: with LAST 1.0, CUR 1.1 and BEF 1.2, the values
  // of 1.1 are saved as LAST and those of 1.2 as CUR, and the staged row is gone.
  Error recorded = db::InTransaction(db, [&](db::Tx& tx) {
    GorpVersion rows(&tx);
    rows.DelByType(model::kVersionLast);
    rows.DelByType(model::kVersionBef);
    GorpVersion last = cur;
    last.Type = model::kVersionLast;
    if (Error err = rows.Save(last, db::Config.SyncConfig.HTTPPort)) return err;
    return rows.Save(next, db::Config.SyncConfig.HTTPPort);
  });
  if (recorded) return recorded;
  if (ran.err) {
    PostUpgradeAlert(options, fmt::sprintf(kAlertUpFailed, TenantSlot(options.Identity), options.Identity.ShopID,
                                           versions, scripts, ran.err.Text()));
    return ran.err;
  }
  // The version is copied because `next` ends with this function, while db is held by reference
  // and must outlive the background task. The task's result does not reach the caller.
  StartBackground([&db, version = next.UpdateVer] { saveSysTem(db, version); });
  PostUpgradeAlert(options, fmt::sprintf(kAlertUpDone, TenantSlot(options.Identity), options.Identity.ShopID,
                                         versions, scripts));
  return {};
}

}  // namespace

Error saveMigrate(db::Database& db, const util::ServiceOptions& options, GorpVersion cur, const std::string& target) {
  auto [bef, befErr] = GorpVersion(&db).GetByType(model::kVersionBef);
  // Only "not found" may lead on to the downgrade; any other read error would hide a staged
  // upgrade.
  if (befErr && !befErr.IsNotFound()) return befErr;
  if (!befErr) {
    if (bef.UpdateVer != target) {
      // An interrupted upgrade has left the database between two releases, so no other target is
      // accepted until it is finished.
      if (bef.State == model::kStateRunning) {
        PostUpgradeAlert(options, fmt::sprintf(kAlertInterruptedOther, TenantSlot(options.Identity),
                                               options.Identity.ShopID, bef.UpdateVer, target));
        return Error::New(fmt::sprintf(kErrInterruptedOther, bef.UpdateVer, target, bef.UpdateVer));
      }
      return Error::New(kErrNotStaged);
    }
    return upgrade(db, options, std::move(cur), std::move(bef), target);
  }

  // Nothing staged: only a way back to the release before the last upgrade.
  if (lib::CreateVersum(target, ".", 3) >= cur.UpdateVerSum) return Error::New(kErrNotStaged);
  auto [last, lastErr] = GorpVersion(&db).GetByType(model::kVersionLast);
  if (lastErr.IsNotFound()) return Error::New(kErrNoLast);
  if (lastErr) return lastErr;
  // A downgrade goes back one release only, because gorp_migrations lists just the scripts of the
  // last upgrade. With CUR 1.2 and LAST 1.1, a request for 1.0 is refused.
  if (last.UpdateVer != target) {
    PostUpgradeAlert(options, fmt::sprintf(kAlertMismatch, TenantSlot(options.Identity), options.Identity.ShopID,
                                           last.UpdateVer, target));
    return Error::New(kErrMismatch + last.UpdateVer + kErrMismatchTarget + target);
  }
  RunOutcome outcome;
  // An upgrade without scripts has nothing to take back: outcome keeps its empty error, which
  // counts as success, and only the records change.
  if (cur.SQLAmount > 0) outcome = runScripts(db, true);
  if (outcome.stopped) {
    // Each script taken back has left gorp_migrations already: the next
    // request for this downgrade takes back the rest.
    Logger.info(kMsgRunStopped, {{"降级版本", target}, {"说明", outcome.err.Text()}});
    return outcome.err;
  }
  const Error& ran = outcome.err;

  auto [tx, txErr] = db.Begin();
  if (txErr) return txErr;
  GorpVersion rows(tx.get());
  // Both rows go and the old LAST is saved as CUR, which leaves no LAST: a second downgrade in a
  // row ends with kErrNoLast.
  rows.DelByType(model::kVersionCur);
  rows.DelByType(model::kVersionLast);
  last.Type = model::kVersionCur;
  last.State = model::kStateNormal;
  if (ran) {
    last.ErrMsg = fitErrMsg(kErrDownRun + ran.Text());
    last.State = model::kStateFailed;
  } else {
    // The amount belonged to the upgrade that once led to this release, whose scripts
    // gorp_migrations no longer lists, so the row must not claim any to take back.
    last.SQLAmount = 0;
  }
  if (Error err = rows.Save(last, db::Config.SyncConfig.HTTPPort)) return rollBack(*tx, err);
  if (Error err = tx->Commit()) return err;
  // Started only after the commit, so the system table never gets a version whose record was not
  // saved.
  if (!ran) StartBackground([&db, version = last.UpdateVer] { saveSysTem(db, version); });

  const std::string versions = joined(cur.UpdateVer, target);
  const std::string scripts = joined(cur.MinSQLVer, cur.MaxSQLVer);
  if (ran) {
    PostUpgradeAlert(options, fmt::sprintf(kAlertDownFailed, TenantSlot(options.Identity), options.Identity.ShopID,
                                           versions, scripts, ran.Text()));
    return ran;
  }
  PostUpgradeAlert(options, fmt::sprintf(kAlertDownDone, TenantSlot(options.Identity), options.Identity.ShopID,
                                         versions, scripts));
  return {};
}

// Runs the scripts alone: it changes no version record, and it neither takes the folder mutex nor
// counts as an active run.
Error migrateRun(db::Database& db, bool down) {
  if (!down) {
    // An upward run skips every recorded script, so old names must go first; a downward run needs
    // them to know what to take back.
    if (Error err = model::GorpMigrations(&db).Wipe().err) {
      Logger.error(kMsgWipeFailed + err.Text());
      return err.Wrap(kMsgWipeFailed);
    }
  }
  return runScripts(db, down).err;
}

}  // namespace tenvo::migrate
