/*
 * Replaces the program's executable with a published release once that release is due and its file
 * matches the published checksum. DoUpdateMyself reads the row for the server's release, lets due
 * judge the date, takes the applying lock, compares the release with the one applied last, and
 * turns the row's URL into a local path for the checksum test. doUpdate then swaps the files.
 * After a successful swap the release is recorded first, then announced, and the restart hook runs
 * last.
 */
#include "fileserver/self_update.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <fstream>
#include <optional>
#include <sstream>
#include <tuple>

#include <fmt/printf.h>

#include "db/config.h"
#include "fileserver/checksum.h"
#include "lib/version.h"
#include "log/logger.h"
#include "migrate/upgrade_alerts.h"
#include "model/client_app_version.h"
#include "platform/platform.h"
#include "util/files.h"
#include "util/identity.h"
#include "util/json_decode.h"

namespace tenvo::fileserver {

using log::Logger;

namespace {

constexpr const char* kMsgNoRow = "从数据库中取同步程序更新信息出错";
constexpr const char* kMsgBadDate = "同步程序更新的生效时间无法识别，不更新";
constexpr const char* kMsgBusy = "自动更新正在进行，本次不再更新";
constexpr const char* kMsgStart = "开始自动更新";
constexpr const char* kMsgNoListenAddress = "同步程序更新的路径中没有本机的监听地址，找不到更新文件，不更新";
constexpr const char* kMsgNotApplied = "更新文件校验失败，不更新";
constexpr const char* kMsgSwapFailed = "下载自动更新失败:";
constexpr const char* kMsgRollbackFailed = "自动更新失败:";
constexpr const char* kStdoutProgramLost = "当前程序可能已经丢失，请检查！\n";
constexpr const char* kAlertFailed = "自动更新同步程序出错，租户：%s 分店:%s 错误：%s";
constexpr const char* kAlertDone = "-------更新同步程序成功，租户：%s 分店:%s 版本：%s ==> %s--------";
constexpr const char* kMsgAlreadyApplied = "该版本已经更新过，不再重复更新";
constexpr const char* kMsgNotRemembered = "已更新的版本未能记录，重启后可能再次更新：";
constexpr const char* kMsgRecordUnreadable = "已更新版本的记录无法读取，按未更新处理：";

// Read and written without a lock, so the hook has to be set before update runs begin on other
// threads.
std::function<void(const std::string&)>& restartHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

// The release applied last and its checksum.
struct Applied {
  std::string release;
  std::string checkSum;
  // Both fields count: the same version published again with another checksum is a different
  // release and is applied.
  bool operator==(const Applied&) const = default;
};

// Kept here too when the file could not be written, for this process at least.
std::mutex appliedMu;
std::optional<Applied> appliedInMemory;

// A missing file gives nothing silently, a damaged one gives nothing with a logged error; the
// caller treats both as not yet applied.
std::optional<Applied> appliedRelease() {
  {
    std::lock_guard lock(appliedMu);
    if (appliedInMemory) return appliedInMemory;
  }
  std::ifstream in(platform::PathFromUtf8(kAppliedReleaseFile), std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto [j, err] = util::ParseJson(text.str());
  // These stay null unless the text parses to an object with both members as strings, so one test
  // below covers every kind of damaged record.
  const util::OrderedJson* release = nullptr;
  const util::OrderedJson* checkSum = nullptr;
  if (!err && j.is_object()) {
    auto r = j.find("release");
    auto c = j.find("checkSum");
    if (r != j.end() && r->is_string()) release = &*r;
    if (c != j.end() && c->is_string()) checkSum = &*c;
  }
  if (!release || !checkSum) {
    Logger.error(kMsgRecordUnreadable + std::string(kAppliedReleaseFile), {{"错误", err ? err.Text() : "no release"}});
    return std::nullopt;
  }
  return Applied{release->get<std::string>(), checkSum->get<std::string>()};
}

// Written beside and renamed into place, so that a crash leaves the old
// record or the new one, never half of one.
void rememberApplied(const Applied& applied) {
  const std::filesystem::path file = platform::PathFromUtf8(kAppliedReleaseFile);
  const std::filesystem::path temp = file.string() + ".tmp";
  util::OrderedJson j = util::OrderedJson::object();
  j["release"] = applied.release;
  j["checkSum"] = applied.checkSum;
  std::error_code ec;
  {
    // The inner scope closes the stream before the rename, since Windows refuses to rename a file
    // that is still open this way.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    // The replace handler substitutes invalid UTF-8; the default one would throw here, after the
    // executable has already been swapped.
    out << j.dump(-1, ' ', false, util::OrderedJson::error_handler_t::replace) << "\n";
    // Flushing brings a write error such as a full disk into the stream's state before it is
    // tested.
    out.flush();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    Logger.error(kMsgNotRemembered + std::string(kAppliedReleaseFile), {{"版本", applied.release}});
    std::lock_guard lock(appliedMu);
    appliedInMemory = applied;
  }
}

// Held while a release is being applied.
std::mutex& applyingMutex() {
  static std::mutex mu;
  return mu;
}

using Clock = std::tuple<int, int, int, int, int, int, int32_t>;

// Tuples compare from the first element on, so the year decides before the month and so on down to
// the nanoseconds.
Clock clockOf(const db::DateTime& t) {
  return {t.date.year, t.date.month, t.date.day, t.time.hour, t.time.minute, t.time.second, t.time.nanos};
}

// Now as the local clock reading and as seconds since the epoch.
struct Now {
  db::DateTime local;
  std::time_t epoch = 0;
  int32_t nanos = 0;
};

Now now() {
  const auto at = std::chrono::system_clock::now();
  Now out;
  out.epoch = std::chrono::system_clock::to_time_t(at);
  out.nanos = static_cast<int32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(at - std::chrono::system_clock::from_time_t(out.epoch))
          .count());
  // tm counts years from 1900 and months from 0, hence the corrections.
  const std::tm tm = platform::ToLocalTime(out.epoch).tm;
  out.local = {{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, {tm.tm_hour, tm.tm_min, tm.tm_sec, out.nanos}};
  return out;
}

// Whether the release applies now: no date, or a date that has passed. The
// datetime column holds the local clock reading; a value of a kind that
// carries no point in time gives nothing.
std::optional<bool> due(const db::Value& updateDate) {
  // A row without a date is due at once.
  if (db::IsNull(updateDate)) return true;
  const Now n = now();
  // The comparison is strict: a release is not yet due at the exact instant of its date.
  if (const auto* t = std::get_if<db::DateTime>(&updateDate)) return clockOf(n.local) > clockOf(*t);
  if (const auto* d = std::get_if<db::Date>(&updateDate)) {
    return clockOf(n.local) > clockOf(db::DateTime{*d, db::Time{}});
  }
  if (const auto* o = std::get_if<db::DateTimeOffset>(&updateDate)) {
    // The offset's clock reading in UTC, against now in UTC.
    std::tm tm{};
    tm.tm_year = o->local.date.year - 1900;
    tm.tm_mon = o->local.date.month - 1;
    tm.tm_mday = o->local.date.day;
    tm.tm_hour = o->local.time.hour;
    tm.tm_min = o->local.time.minute;
    tm.tm_sec = o->local.time.second;
#ifdef _WIN32
    // Both calls read the fields as UTC; mktime would apply this machine's time zone.
    const std::time_t asUtc = _mkgmtime(&tm);
#else
    const std::time_t asUtc = timegm(&tm);
#endif
    // A reading of 10:00 with an offset of 480 minutes loses 28800 seconds and becomes 02:00 UTC.
    const std::time_t at = asUtc - static_cast<std::time_t>(o->offsetMinutes) * 60;
    return std::make_tuple(n.epoch, n.nanos) > std::make_tuple(at, o->local.time.nanos);
  }
  return std::nullopt;
}

// The package file of a row's UpdateURL: what follows the first occurrence of
// the listen address (up to a second one), with "." in front.
std::optional<std::string> packageFile(const std::string& updateURL, const std::string& listen) {
  // An empty text is found at position 0 both times, which would yield just ".", the working
  // directory.
  if (listen.empty()) return std::nullopt;
  const size_t first = updateURL.find(listen);
  if (first == std::string::npos) return std::nullopt;
  const size_t from = first + listen.size();
  const size_t second = updateURL.find(listen, from);
  // With listen ":9000", "shop:9000/file/a.exe" gives "./file/a.exe", relative to the working
  // directory.
  return "." + updateURL.substr(from, second == std::string::npos ? std::string::npos : second - from);
}

}  // namespace

void SetRestartAfterUpdate(std::function<void(const std::string& release)> restart) {
  restartHook() = std::move(restart);
}

void DoUpdateMyself(db::Database& db, const util::ServiceOptions& options) {
  DoUpdateMyself(db, options, platform::ExecutablePath());
}

// No file is replaced until the row, date, lock, record, path and checksum have all passed. A
// failure on the way records nothing, so the next run starts again from the row.
void DoUpdateMyself(db::Database& db, const util::ServiceOptions& options, const std::filesystem::path& executable) {
  const std::string& release = options.Identity.ServerVer;
  auto [row, err] = model::ClientAppVersion(&db).GetByKindAndVer(model::kKindTenvo, release);
  if (err) {
    Logger.info(kMsgNoRow, {{"错误", err}});
    return;
  }
  const std::optional<bool> isDue = due(row.UpdateDate);
  // Tested before the date result, so an unrecognised date is logged only when the row names a
  // release other than the running one.
  if (row.UpdateVer.empty() || row.UpdateVer == lib::Version) return;
  if (!isDue) {
    Logger.error(kMsgBadDate, {{"版本", row.UpdateVer}, {"错误", db::Describe(row.UpdateDate)}});
    return;
  }
  if (!*isDue) return;

  // Does not wait: a second caller gives up at once. The lock lasts until this function returns,
  // so the alert and the restart hook also run under it.
  std::unique_lock applying(applyingMutex(), std::try_to_lock);
  if (!applying.owns_lock()) {
    Logger.info(kMsgBusy, {{"版本", row.UpdateVer}});
    return;
  }
  const Applied candidate{row.UpdateVer, row.CheckSum};
  // An empty optional equals no candidate, so without a record the update goes ahead.
  if (appliedRelease() == candidate) {
    // Said once per process, not at every run of the update job.
    static std::mutex saidMu;
    static std::optional<Applied> said;
    std::lock_guard lock(saidMu);
    if (said != candidate) Logger.info(kMsgAlreadyApplied, {{"版本", row.UpdateVer}});
    said = candidate;
    return;
  }
  Logger.info(kMsgStart, {{"版本", row.UpdateVer}, {"路径", row.UpdateURL}, {"更新信息", row.UpdateMessage}});

  const std::string& listen = db::Config.SyncConfig.HTTPPort;
  const std::optional<std::string> path = packageFile(row.UpdateURL, listen);
  if (!path) {
    Logger.error(kMsgNoListenAddress, {{"路径", row.UpdateURL}, {"监听地址", listen}});
    return;
  }

  // Verified before the swap, so a damaged or incomplete download never reaches the executable;
  // the failure is still alerted below.
  Error failed = VerifyCheckSum(platform::PathFromUtf8(*path), row.CheckSum);
  if (failed) {
    Logger.error(kMsgNotApplied, {{"版本", row.UpdateVer}, {"错误", failed}});
  } else {
    failed = doUpdate(*path, executable);
  }
  if (failed) {
    migrate::PostUpgradeAlert(
        options, fmt::sprintf(kAlertFailed, options.Identity.ClientShortName, options.Identity.ShopID, failed.Text()));
    return;
  }
  // Recorded before the alert and the hook, because the hook may end the process. Until a restart
  // this process still reports the old lib::Version, and only the record keeps the next run from
  // applying the release again.
  rememberApplied(candidate);
  migrate::PostUpgradeAlert(options, fmt::sprintf(kAlertDone, options.Identity.ClientShortName, options.Identity.ShopID,
                                                  lib::Version, row.UpdateVer));
  // Calling an empty std::function would throw, so an unset hook is skipped.
  if (const auto& restart = restartHook()) restart(row.UpdateVer);
}

Error doUpdate(const std::string& path) { return doUpdate(path, platform::ExecutablePath()); }

Error doUpdate(const std::string& path, const std::filesystem::path& executable) {
  const platform::ReplaceOutcome outcome = platform::ReplaceExecutable(platform::PathFromUtf8(path), executable);
  // An empty error text means the swap succeeded.
  if (outcome.error.empty()) return Error();
  Logger.error(kMsgSwapFailed, {{"错误", outcome.error}});
  // No rollback error means the old executable is back in place, and the caller gets the swap's
  // own error.
  if (outcome.rollbackError.empty()) return Error::New(outcome.error);
  Logger.error(kMsgRollbackFailed, {{"错误", outcome.rollbackError}});
  std::fputs(kStdoutProgramLost, stdout);
  std::fflush(stdout);
  // The caller, and so the alert, gets the rollback error as the graver one; the swap error behind
  // it appears only in the log.
  return Error::New(outcome.rollbackError);
}

}  // namespace tenvo::fileserver
