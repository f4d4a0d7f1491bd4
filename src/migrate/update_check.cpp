/*
 * Decides whether the shop database has to move to another release, and prepares that move.
 * UpdateSQLVerion compares the published package with the version records; for a newer release it
 * fetches a batch description, parses and checks it, then hands it to a background job that either
 * stages the scripts or, when there are none, rewrites the records at once. stagingBusy admits one
 * fetch at a time, while ScriptFolderMutex guards the folders against other users of them. Because
 * time passes between the check and the staging, the records are read again under the folder lock
 * before a file is touched. The BEF record is written last, so it stands for a complete set of
 * scripts.
 */
#include "migrate/update_check.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/printf.h>

#include "db/config.h"
#include "lib/versum.h"
#include "log/logger.h"
#include "migrate/background.h"
#include "migrate/script_dir.h"
#include "migrate/upgrade_alerts.h"
#include "model/client_app_version.h"
#include "model/system.h"
#include "platform/platform.h"
#include "rpc/clients.h"
#include "rpc/conn.h"
#include "service/shop_parameters.h"
#include "util/download_log.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/json_decode.h"
#include "util/rest.h"
#include "util/settings.h"
#include "util/value_text.h"

namespace tenvo::migrate {

using log::Logger;


namespace {

using model::GorpVersion;

constexpr const char* kMsgNoPackage = "当前没有需要更新的脚本信息";
constexpr const char* kMsgPackageUnreadable = "读取升级包记录失败";
constexpr const char* kMsgNoCur = "当前软件版本记录不存在";
constexpr const char* kMsgNoCurCause = "可能初始化错误！";
constexpr const char* kMsgCurUnreadable = "读取当前软件版本记录失败";
constexpr const char* kAlertBadState = "----客户本地库版本状态异常：%s，租户：%s 分店:%s 请及时处理！";
constexpr const char* kMsgDowngradeFound = "发现需要降级的版本！torvo重启将提示降级！";
constexpr const char* kMsgBatchFailed = "下载更新脚本发生了异常：";
constexpr const char* kMsgBatchEmpty =
    "脚本下载成功 ！但是返回数据缺为空！可能 localUtil.String 这个函数存在解析错误";
constexpr const char* kMsgBatchUnreadable = "脚本下载信息转换成DownloadSQL！发生了错误：";
constexpr const char* kMsgNoScripts = "本地更新未发现需要升级的脚本";
constexpr const char* kMsgBatchURL = "下载数据库升级脚本 URL：";
constexpr const char* kErrBuild = "下载sql文件创建http request发生了错误:%s";
constexpr const char* kErrSend = "下载sql文件时取数据出错:%s";
constexpr const char* kErrRead = "下载sql文件读取body数据 发生了错误:%s";
constexpr const char* kErrParse = "下载sql文件解析body 发生了错误:%s";
constexpr const char* kMsgBackupFailed = "备份文件发生错误将无法继续下载";
constexpr const char* kMsgStagingFailed = "下载更新脚本出错 ";
constexpr const char* kAlertStagingFailed = "----下载更新脚本失败，租户：%s 分店:%s 脚本版本：%s";
constexpr const char* kMsgEmptyURL = "更新脚本下载路径为空！";
constexpr const char* kMsgCannotStart = "开始下载更新脚本时出错";
constexpr const char* kAlertDownloadFailed = "下载更新脚本出错，租户：%s 分店:%s 错误：%s 文件：%s";
constexpr const char* kAlertUpNoScripts = "----软件版本升级成功。 ，租户：%s 分店:%s  升级版本： %s  无升级脚本";
constexpr const char* kAlertDownNoScripts = "----软件版本降级成功。 ，租户：%s 分店:%s  降级版本： %s  无降级脚本";
constexpr const char* kMsgRecordsNotChanged = "版本记录未能更新：";
constexpr const char* kMsgSystemNotSet = "T_SYSTEM 版本未能更新：";
constexpr const char* kMsgNoRPC = "没有到同步服务器的连接，版本未上报";
constexpr const char* kMsgStagingRunning = "上一次的脚本下载还没有结束，本次不再下载";
constexpr const char* kMsgFolderBusy = "脚本目录正被升级运行占用，本次不下载脚本，下次再试";
constexpr const char* kMsgPlainHTTP = "更新脚本的下载地址不是 https，传输不加密";
constexpr const char* kMsgBefSaveFailed = "保存脚本下载记录发生错了！ 下次循环将重新下载%s 脚本版本:%s";
constexpr const char* kMsgBefSaved = "更新脚本记录保存成功！等待TORVO重启自动升级。 脚本版本:%s";
constexpr const char* kAlertBefSaved = "----下载更新脚本成功，租户：%s 分店:%s 脚本版本%s  等待TORVO重启升级！";
constexpr const char* kMsgInterruptedWaits =
    "上次升级运行被中断，尚未完成：完成之前不下载新的脚本，也不降级；请让前台程序再次请求该版本的升级";
constexpr const char* kMsgBatchRefused = "脚本批次不能用于本次升级，不下载：";
constexpr const char* kAlertBatchRefused =
    "----脚本批次不能用于本次升级，未下载。 ，租户：%s 分店:%s  发布版本： %s  原因：%s";
constexpr const char* kMsgOvertaken = "脚本批次已不再需要，不下载";
constexpr const char* kMsgBadSavedName = "下载的脚本文件名不能执行或与前面的脚本重名，本批次不暂存";

// Names from the vendor's reply are cut to this many bytes in texts.
constexpr size_t kShownNameBytes = 120;

// How long a staging waits for a "/migrate" run to leave the script folder.
constexpr std::chrono::minutes kStagingLockWait{1};

// Set while a batch is being fetched and staged, from the script service's
// call to the last download: a check that finds it set fetches nothing.
std::atomic<bool> stagingBusy{false};

// Holds stagingBusy while it lives; empty when another holds it.
std::shared_ptr<void> takeStaging() {
  // A failed exchange writes the value it found into this variable, so it has to be a fresh local
  // for each call.
  bool expected = false;
  if (!stagingBusy.compare_exchange_strong(expected, true)) return nullptr;
  // The pointer owns no memory; its deleter just lowers the flag. As the flag falls with the last
  // copy, each early return of the check releases it, and a background job that takes the pointer
  // along keeps it raised until the job is gone.
  return std::shared_ptr<void>(&stagingBusy, [](void*) { stagingBusy = false; });
}

// The JSON member of obj named key, or nullptr when it is missing or null.
const util::OrderedJson* member(const util::OrderedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// A missing or null member is no error and leaves out as it was, so the defaults of DownloadSQL
// and SQLVers survive.
Error readText(const util::OrderedJson& obj, const char* key, std::string& out) {
  const util::OrderedJson* v = member(obj, key);
  if (!v) return {};
  if (!v->is_string()) return Error::New(std::string("member ") + key + " is not a text");
  out = v->get<std::string>();
  return {};
}

// Follows readText for absent members. A number written with a fraction, such as 3.0, is not an
// integer to the JSON library and is refused.
Error readInt(const util::OrderedJson& obj, const char* key, int64_t& out) {
  const util::OrderedJson* v = member(obj, key);
  if (!v) return {};
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below:
    // 9223372036854775808 is refused, 9223372036854775807 still passes.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Error::New(std::string("member ") + key + " is out of range");
    }
    out = v->get<int64_t>();
    return {};
  }
  return Error::New(std::string("member ") + key + " is not an integer");
}

std::string shownName(const std::string& name) { return std::string(util::Utf8Prefix(name, kShownNameBytes)); }

// File names as Windows compares them: letter case does not count.
std::string folded(std::string name) {
  // Folds A to Z only; other bytes, those of UTF-8 characters included, stay as they are.
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

// A batch refused by CheckBatch is logged at every check that gets it, and
// alerted once: the check runs every half hour, the batch stays as it is
// until the vendor mends it.
void refuseBatch(const util::ServiceOptions& options, const std::string& published, const std::string& text,
                 const Error& why) {
  Logger.error(kMsgBatchRefused + why.Text(), {{"发布版本", published}});
  static std::mutex mu;
  static std::set<size_t> alerted;
  // The key covers the release and the whole reply text, so a changed batch for the same release
  // is alerted anew. The set lives in memory, and a restarted process alerts once more.
  const size_t key = std::hash<std::string>()(published + '\n' + text);
  {
    std::lock_guard lock(mu);
    // Keeps the set from growing without end. After the clearing, a batch alerted before may be
    // alerted a second time.
    if (alerted.size() >= 64) alerted.clear();
    // Returning here leaves out the alert only, since the log entry is already written. The lock
    // ends with this block, so posting the alert does not hold up other callers.
    if (!alerted.insert(key).second) return;
  }
  PostUpgradeAlert(options, fmt::sprintf(kAlertBatchRefused, TenantSlot(options.Identity), options.Identity.ShopID,
                                         published, why.Text()));
}

// Why a batch worked out earlier is no longer to be staged, or nothing.
Error overtaken(db::Database& db, const DownloadSQL& batch, const std::string& from) {
  // Reads the records afresh instead of using those of UpdateSQLVerion, which may be old by the
  // time the folder lock is obtained.
  GorpVersion versions(&db);
  auto [cur, curErr] = versions.GetByType(model::kVersionCur);
  if (curErr) return curErr.Wrap("读取当前版本记录失败：");
  if (cur.State != model::kStateNormal) return Error::New("当前版本记录状态为 " + cur.State);
  if (cur.UpdateVer == batch.endSoftVer) return Error::New("数据库已是 " + cur.UpdateVer);
  // The batch was asked for with from as its start release, so its scripts fit a database at that
  // release only. An empty from skips this test.
  if (!from.empty() && cur.UpdateVer != from) {
    return Error::New("数据库版本已从 " + from + " 变为 " + cur.UpdateVer);
  }
  auto [bef, befErr] = versions.GetByType(model::kVersionBef);
  // Having no BEF record is the normal case when nothing is staged. A read that failed for another
  // reason counts as overtaken, because an interrupted run could not be ruled out.
  if (befErr && !befErr.IsNotFound()) return befErr.Wrap("读取暂存升级记录失败：");
  if (!befErr && bef.State == model::kStateRunning) {
    return Error::New("升级到 " + bef.UpdateVer + " 的运行被中断，尚未完成");
  }
  return {};
}

// Downloads one script into the folder; the saved file's name, or nothing.
std::optional<std::string> fetchScript(const util::ServiceOptions& options, const std::string& dir,
                                       const std::string& url);

}  // namespace

// The lock is a local static, created at the first call, so it exists whenever a caller needs it,
// whatever the order in which other globals are set up.
util::TimedLock& ScriptFolderMutex() {
  static util::TimedLock mu;
  return mu;
}

Result<DownloadSQL> ParseDownloadSQL(const std::string& text) {
  Result<DownloadSQL> out;
  auto [j, parseErr] = util::ParseJson(text);
  if (parseErr) {
    out.err = parseErr;
    return out;
  }
  if (!j.is_object()) {
    out.err = Error::New("the batch description is not a JSON object");
    return out;
  }
  DownloadSQL& b = out.value;
  // The braces run all nine reads, in the order written, before the loop looks at the first
  // result. With several bad members the first one listed is reported, and the value may be partly
  // filled when err is set.
  for (Error err : {readText(j, "maxSqlVer", b.maxSqlVer), readInt(j, "maxSqlVerSum", b.maxSqlVerSum),
                    readText(j, "minSqlVer", b.minSqlVer), readInt(j, "minSqlVerSum", b.minSqlVerSum),
                    readInt(j, "sqlAmount", b.sqlAmount), readText(j, "startSoftVer", b.startSoftVer),
                    readInt(j, "startSoftVerSum", b.startSoftVerSum), readText(j, "endSoftVer", b.endSoftVer),
                    readInt(j, "endSoftVerSum", b.endSoftVerSum)}) {
    if (err) {
      out.err = err;
      return out;
    }
  }
  // A description without vers gives an empty list, the form of a release change without scripts.
  // CheckBatch accepts that only if sqlAmount is 0 as well.
  if (const util::OrderedJson* vers = member(j, "vers")) {
    if (!vers->is_array()) {
      out.err = Error::New("member vers is not a list");
      return out;
    }
    for (const util::OrderedJson& v : *vers) {
      if (!v.is_object()) {
        out.err = Error::New("an entry of vers is not an object");
        return out;
      }
      SQLVers s;
      for (Error err : {readText(v, "sqlVer", s.sqlVer), readText(v, "url", s.url), readInt(v, "verSum", s.verSum),
                        readText(v, "softVer", s.softVer)}) {
        if (err) {
          out.err = err.Wrap("vers: ");
          return out;
        }
      }
      b.vers.push_back(std::move(s));
    }
  }
  return out;
}

// The tests go from the batch as a whole to its single scripts and stop at the first failure, so
// the text names one reason even if several apply.
Error CheckBatch(const DownloadSQL& batch, const std::string& published) {
  if (batch.endSoftVer.empty()) return Error::New("批次没有目标版本 (endSoftVer)");
  if (batch.endSoftVer != published) {
    return Error::New("批次的目标版本 " + shownName(batch.endSoftVer) + " 不是发布的版本 " + published);
  }
  const struct {
    const char* name;
    const std::string& text;
    int64_t sum;
  } numbers[] = {{"endSoftVer", batch.endSoftVer, batch.endSoftVerSum},
                 {"minSqlVer", batch.minSqlVer, batch.minSqlVerSum},
                 {"maxSqlVer", batch.maxSqlVer, batch.maxSqlVerSum}};
  for (const auto& n : numbers) {
    // UpdateSQLVerion builds the published sum with the same arguments. recordOf copies the
    // batch's sums into the version records, and a later check compares UpdateVerSum with the
    // published sum to tell up from down, so a wrong sum stored here could reverse that decision.
    const int64_t expected = lib::CreateVersum(n.text, ".", 3);
    if (n.sum != expected) {
      return Error::New(fmt::format("{}Sum {} 不是 {} \"{}\" 的版本号 {}", n.name, n.sum, n.name, shownName(n.text),
                                    expected));
    }
  }
  // Both downSQLFile and the stored SQLAmount rely on this count. A sqlAmount of 3 with two listed
  // scripts is refused here, before a download that could never become complete.
  if (batch.sqlAmount != static_cast<int64_t>(batch.vers.size())) {
    return Error::New(fmt::format("sqlAmount {} 与脚本列表的 {} 个脚本不符", batch.sqlAmount, batch.vers.size()));
  }
  std::set<std::string> names;
  for (const SQLVers& script : batch.vers) {
    const std::string name = util::FileNameFromURL(script.url);
    if (!IsScriptName(name)) {
      return Error::New("脚本 \"" + shownName(name) + "\" 的文件名不以 .sql 结尾，不会被执行（地址 " +
                        util::RedactURL(script.url) + "）");
    }
    // Comparing the folded names catches "A.sql" and "a.sql" too, which are one file in a Windows
    // folder.
    if (!names.insert(folded(name)).second) {
      return Error::New("两个脚本的文件名相同，后一个会覆盖前一个：" + shownName(name));
    }
  }
  return {};
}

// The order of the tests matters: missing or unreadable records stop the check first, then an
// abnormal state, then the cases with nothing to do. Only after these are the version sums
// compared, and only the upward way calls the script service.
void UpdateSQLVerion(db::Database& db, const util::ServiceOptions& options) {
  auto [pkg, pkgErr] = model::ClientAppVersion(&db).GetByKind(model::kKindTorvoServer);
  if (pkgErr.IsNotFound()) {
    Logger.error(kMsgNoPackage, {{"错误", pkgErr}});
    return;
  }
  if (pkgErr) {
    // A lookup that failed says nothing about the published release: a
    // staged upgrade must not be taken for a downgrade because of it.
    Logger.error(kMsgPackageUnreadable, {{"错误", pkgErr}});
    return;
  }
  const std::string& published = pkg.UpdateVer;

  GorpVersion versions(&db);
  auto [cur, curErr] = versions.GetByType(model::kVersionCur);
  if (curErr.IsNotFound()) {
    Logger.error(kMsgNoCur, {{"错误", kMsgNoCurCause}});
    return;
  }
  if (curErr) {
    Logger.error(kMsgCurUnreadable, {{"错误", curErr}});
    return;
  }
  if (cur.State != model::kStateNormal) {
    PostUpgradeAlert(options,
                     fmt::sprintf(kAlertBadState, cur.State, TenantSlot(options.Identity), options.Identity.ShopID));
    return;
  }
  if (cur.UpdateVer == published) return;

  auto [bef, befErr] = versions.GetByType(model::kVersionBef);
  // The published release is already staged and waits for its run. Without this return every check
  // would download the same scripts again.
  if (!befErr && bef.UpdateVer == published) return;
  // The scripts and records of an interrupted run are what its next run
  // goes on from: nothing replaces or drops them before it has finished.
  if (!befErr && bef.State == model::kStateRunning) {
    Logger.error(kMsgInterruptedWaits, {{"中断的升级版本", bef.UpdateVer}, {"发布版本", published}});
    return;
  }

  const int64_t publishedSum = lib::CreateVersum(published, ".", 3);
  // The version texts are known to differ here, so equal sums also take this branch: a release
  // whose text changed but whose number did not is treated as a way down, not up.
  if (publishedSum <= cur.UpdateVerSum) {
    // With SQLAmount 0 the current release ran no scripts, so going back leaves nothing to undo in
    // the database. The records alone can be switched, provided the LAST row is exactly the
    // published release.
    if (cur.SQLAmount == 0) {
      auto [last, lastErr] = versions.GetByType(model::kVersionLast);
      if (!lastErr && last.UpdateVer == published) {
        noMigrateAutoDown(db, options, std::move(last), cur.UpdateVer);
        return;
      }
    }
    Logger.info(kMsgDowngradeFound, {{"当前版本", cur.UpdateVer}, {"降级版本", published}});
    // A staged upgrade leads away from the release now published, so its BEF record goes. The
    // script files stay in the folder until the next staging moves them out.
    if (!befErr.IsNotFound()) versions.DelByType(model::kVersionBef);
    return;
  }

  // One batch at a time: a check while the last one is still being fetched
  // (a slow vendor, a large script) leaves it be.
  std::shared_ptr<void> staging = takeStaging();
  // From here on the flag is held: the returns below release it, and a batch with scripts passes
  // it on to the background job.
  if (!staging) {
    Logger.info(kMsgStagingRunning, {{"升级版本", published}});
    return;
  }
  SQLVersReply reply = downloadSQLVers(options, cur.UpdateVer, published);
  if (reply.err) {
    Logger.error(kMsgBatchFailed, {{"错误", reply.err}});
    return;
  }
  if (reply.code != 0) {
    Logger.error(kMsgBatchFailed, {{"错误", reply.msg}});
    return;
  }
  // This one text serves twice: it is parsed into the batch, and it is the part of refuseBatch's
  // key that tells one refused batch from another.
  const std::string text = util::String(reply.data);
  if (text.empty()) {
    Logger.error(kMsgBatchEmpty);
    return;
  }
  auto [batch, parseErr] = ParseDownloadSQL(text);
  if (parseErr) {
    Logger.error(kMsgBatchUnreadable, {{"错误", parseErr}});
    return;
  }
  if (Error bad = CheckBatch(batch, published)) {
    refuseBatch(options, published, text, bad);
    return;
  }
  if (!batch.vers.empty()) {
    // The job outlives this call, so it owns its options, batch and start release. db is held by
    // reference and must live until the job ends. Moving staging in keeps other checks from
    // fetching until the download is over.
    StartBackground([&db, options, batch = std::move(batch), staging = std::move(staging), from = cur.UpdateVer] {
      downSQLFile(db, options, batch, kStagingLockWait, from);
    });
    return;
  }
  Logger.info(kMsgNoScripts, {{"当前版本", cur.UpdateVer}, {"升级版本", published}});
  // CheckBatch has passed, so an empty list means sqlAmount is 0. That zero goes into the new CUR
  // record and is what later allows noMigrateAutoDown to go back without scripts.
  StartBackground([&db, options, cur = std::move(cur), batch = std::move(batch)] {
    noMigrateAutoUp(db, options, cur, batch);
  });
}

SQLVersReply downloadSQLVers(const util::ServiceOptions& options, const std::string& start, const std::string& end) {
  const std::string url = util::RestServiceURL(
      options.Settings, "/api/sql/download?start=" + util::QueryValue(start) + "&end=" + util::QueryValue(end),
      options.Debug);
  // The address without its query, as every logged address; the releases
  // asked for as fields.
  Logger.info(kMsgBatchURL + util::RedactURL(url), {{"开始版本", start}, {"结束版本", end}});
  util::RestEnvelope got = util::RestGet(options.Settings, url);
  SQLVersReply out;
  if (got.err) {
    // The failure kind just picks the wording. The start value covers a kind that the switch does
    // not name.
    const char* format = kErrParse;
    switch (got.failure) {
      case util::RestFailure::kBuild: format = kErrBuild; break;
      case util::RestFailure::kSend: format = kErrSend; break;
      case util::RestFailure::kRead: format = kErrRead; break;
      case util::RestFailure::kParse:
      case util::RestFailure::kNone: format = kErrParse; break;
    }
    out.err = got.err.Rewrite(fmt::sprintf(format, got.err.Text()));
    // code keeps its default of -1 here, so a caller that looks at code alone still sees a
    // failure.
    return out;
  }
  out.code = got.code;
  out.msg = std::move(got.msg);
  out.data = std::move(got.data);
  return out;
}

void downSQLFile(db::Database& db, const util::ServiceOptions& options, const DownloadSQL& batch) {
  // Passes no start release, so overtaken does not compare the database's version with one; its
  // other tests still apply.
  downSQLFile(db, options, batch, kStagingLockWait);
}

void downSQLFile(db::Database& db, const util::ServiceOptions& options, const DownloadSQL& batch,
                 std::chrono::milliseconds wait, const std::string& from) {
  // Created unlocked so that the wait below can be limited. Once taken, the lock is held to the
  // end of the function, so saving the record and restoring the backup are covered too.
  std::unique_lock staging(ScriptFolderMutex(), std::defer_lock);
  if (!staging.try_lock_for(wait)) {
    Logger.error(kMsgFolderBusy, {{"开始版本", batch.minSqlVer}, {"结束版本", batch.maxSqlVer}});
    return;
  }
  // A run may have ended while this batch was worked out and waited.
  if (Error why = overtaken(db, batch, from)) {
    Logger.info(kMsgOvertaken, {{"升级版本", batch.endSoftVer}, {"原因", why}});
    return;
  }
  // The old scripts leave the folder before the first download, so two batches never mix in it. On
  // failure the function ends without calling recoveryDir.
  if (Error err = backFile(kSqlsDir, kBackDir)) {
    Logger.error(kMsgBackupFailed, {{"错误", err}});
    return;
  }
  int64_t saved = 0;
  std::set<std::string> names;
  for (const SQLVers& script : batch.vers) {
    std::optional<std::string> name = fetchScript(options, "/db-migrate/sqls", script.url);
    // One missing script already makes the batch incomplete, so the rest are not fetched.
    if (!name) break;
    // The reply may name the file itself: what was saved must still be a
    // script the runner takes, and not one saved before under that name.
    if (!IsScriptName(*name) || !names.insert(folded(*name)).second) {
      Logger.error(kMsgBadSavedName, {{"文件", shownName(*name)}, {"地址", util::RedactURL(script.url)}});
      break;
    }
    ++saved;
  }
  // Complete means every listed script is in and the list is as long as
  // the batch says.
  const bool complete = saved == static_cast<int64_t>(batch.vers.size()) && saved == batch.sqlAmount;
  if (complete) {
    // SaveDate returns an error if the record was not stored. The earlier scripts then come back,
    // so the folder matches the records again, and the next check finds no BEF record for this
    // release and starts over.
    if (SaveDate(db, options, batch)) recoveryDir(kSqlsDir, kBackDir);
    return;
  }
  Logger.error(kMsgStagingFailed, {{"开始版本", batch.minSqlVer},
                                   {"结束版本", batch.maxSqlVer},
                                   {"脚本数量", batch.sqlAmount},
                                   {"失败数量", batch.sqlAmount - saved}});
  PostUpgradeAlert(options, fmt::sprintf(kAlertStagingFailed, TenantSlot(options.Identity), options.Identity.ShopID,
                                         batch.minSqlVer + "---" + batch.maxSqlVer));
  recoveryDir(kSqlsDir, kBackDir);
}

bool httpDownLoad(const util::ServiceOptions& options, const std::string& dir, const std::string& url) {
  return fetchScript(options, dir, url).has_value();
}

namespace {

// Gives back the name under which the file was saved, which downSQLFile needs for its own tests.
// An empty or invalid address is just logged, while a failed download is alerted; each of them
// yields nullopt.
std::optional<std::string> fetchScript(const util::ServiceOptions& options, const std::string& dir,
                                       const std::string& url) {
  if (url.empty()) {
    Logger.error(kMsgEmptyURL);
    return std::nullopt;
  }
  (void)util::InitFileServer(dir);
  // Logs and alerts show this shortened form; the full address is used for the checks and the
  // download.
  const std::string shown = util::RedactURL(url);
  if (Error err = util::ValidateURL(url)) {
    Logger.error(kMsgCannotStart, {{"错误", err}, {"文件", shown}});
    return std::nullopt;
  }
  // This is a warning only, and the download goes on.
  if (util::PlainHTTPBesideSecureRest(options.Settings, url)) Logger.warn(kMsgPlainHTTP, {{"主机", util::URLHost(url)}});

  const auto limit = static_cast<std::uint64_t>(options.Settings.ScriptMaxBytes);
  auto [download, err] = util::DownloadWithProgress(options.Settings, url, util::RelativeFolder(dir), limit);
  if (err) {
    PostUpgradeAlert(options, fmt::sprintf(kAlertDownloadFailed, TenantSlot(options.Identity), options.Identity.ShopID,
                                           err.Text(), shown));
    return std::nullopt;
  }
  return platform::PathToUtf8(download.path.filename());
}

}  // namespace

Error backFile(const std::string& sqlsDir, const std::string& backDir) {
  // The move has to succeed before the folder is made anew; going on after a failed move would
  // leave the old scripts among the new ones.
  if (Error err = util::MoveDir(sqlsDir, backDir)) return err;
  return util::InitFileServer(sqlsDir);
}

void recoveryDir(const std::string& sqlsDir, const std::string& backDir) { (void)util::MoveDir(backDir, sqlsDir); }

namespace {

// The record of a batch's release: its version, the batch's scripts, now.
GorpVersion recordOf(const char* type, const DownloadSQL& batch) {
  GorpVersion r;
  r.Type = type;
  r.State = model::kStateNormal;
  r.UpdateVer = batch.endSoftVer;
  r.UpdateVerSum = batch.endSoftVerSum;
  r.MaxSQLVer = batch.maxSqlVer;
  r.MaxSQLVerSum = batch.maxSqlVerSum;
  r.MinSQLVer = batch.minSqlVer;
  r.MinSQLVerSum = batch.minSqlVerSum;
  r.SQLAmount = batch.sqlAmount;
  r.Datetime = model::VersionRecordTime();
  return r;
}

}  // namespace

// The error goes back to downSQLFile, which restores the earlier scripts on it. The alert about a
// finished staging is posted only after the record is stored.
Error SaveDate(db::Database& db, const util::ServiceOptions& options, const DownloadSQL& batch) {
  GorpVersion record = recordOf(model::kVersionBef, batch);
  const std::string scripts = record.MinSQLVer + "---" + record.MaxSQLVer;
  if (Error err = GorpVersion(&db).Save(record, db::Config.SyncConfig.HTTPPort)) {
    Logger.error(fmt::sprintf(kMsgBefSaveFailed, err.Text(), scripts));
    return err;
  }
  Logger.info(fmt::sprintf(kMsgBefSaved, scripts));
  PostUpgradeAlert(options,
                   fmt::sprintf(kAlertBefSaved, TenantSlot(options.Identity), options.Identity.ShopID, scripts));
  return {};
}

void noMigrateAutoUp(db::Database& db, const util::ServiceOptions& options, model::GorpVersion cur,
                     const DownloadSQL& batch) {
  GorpVersion next = recordOf(model::kVersionCur, batch);
  const std::string from = cur.UpdateVer;
  // The record changes belong together: the BEF row goes, the old CUR row becomes LAST, and the
  // batch's release becomes CUR. Going from 1.2 to 1.3 leaves LAST at 1.2 and CUR at 1.3, which is
  // the pair noMigrateAutoDown needs for the way back.
  Error err = db::InTransaction(db, [&](db::Tx& tx) {
    GorpVersion rows(&tx);
    rows.DelByType(model::kVersionBef);
    // cur is this function's own copy, so changing its type does not touch the caller's record.
    cur.Type = model::kVersionLast;
    if (Error e = rows.Save(cur, db::Config.SyncConfig.HTTPPort)) return e;
    return rows.Save(next, db::Config.SyncConfig.HTTPPort);
  });
  if (err) {
    Logger.error(kMsgRecordsNotChanged + err.Text());
    return;
  }
  // Started only after the transaction has succeeded. The job gets its own copy of the version,
  // and db has to outlive it.
  StartBackground([&db, version = batch.endSoftVer] { saveSysTem(db, version); });
  PostUpgradeAlert(options, fmt::sprintf(kAlertUpNoScripts, TenantSlot(options.Identity), options.Identity.ShopID,
                                         from + "-->" + batch.endSoftVer));
}

void noMigrateAutoDown(db::Database& db, const util::ServiceOptions& options, model::GorpVersion last,
                       const std::string& curVer) {
  Error err = db::InTransaction(db, [&](db::Tx& tx) {
    GorpVersion rows(&tx);
    // Both rows go because last takes the place of CUR. Afterwards there is no LAST row, so a
    // further step back is not made automatically.
    rows.DelByType(model::kVersionCur);
    rows.DelByType(model::kVersionLast);
    last.Type = model::kVersionCur;
    last.State = model::kStateNormal;
    // The amount in the row counts the scripts of the upgrade that once led to this release. With
    // CUR at 1.3 and a LAST row at 1.2 with 5 scripts, the result is CUR at 1.2 with 0.
    last.SQLAmount = 0;
    return rows.Save(last, db::Config.SyncConfig.HTTPPort);
  });
  if (err) {
    Logger.error(kMsgRecordsNotChanged + err.Text());
    return;
  }
  StartBackground([&db, version = last.UpdateVer] { saveSysTem(db, version); });
  PostUpgradeAlert(options, fmt::sprintf(kAlertDownNoScripts, TenantSlot(options.Identity), options.Identity.ShopID,
                                         curVer + "-->" + last.UpdateVer));
}

void saveSysTem(db::Database& db, const std::string& version) {
  // A result of 0 means no row was changed. It is logged, and the report to the sync server is
  // still tried.
  if (model::System(&db).UpdateValue("Version", version) == 0) {
    Logger.error(kMsgSystemNotSet + version);
  }
  // Takes its own share of the channel, so the channel stays alive through the call below even if
  // rpc::RPCConn is set to another one meanwhile.
  std::shared_ptr<grpc::Channel> conn = rpc::RPCConn;
  if (!conn) {
    Logger.error(kMsgNoRPC);
    return;
  }
  rpc::SynBaseTableServiceClient client(conn);
  (void)service::UpdateSystemTableToServer("Version", version, client);
}

}  // namespace tenvo::migrate
