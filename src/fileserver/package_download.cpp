#include "fileserver/package_download.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/printf.h>

#include "db/config.h"
#include "fileserver/archive.h"
#include "fileserver/package_names.h"
#include "fileserver/package_retries.h"
#include "lib/versum.h"
#include "log/logger.h"
#include "migrate/background.h"
#include "migrate/update_check.h"
#include "migrate/upgrade_alerts.h"
#include "platform/platform.h"
#include "util/download_log.h"
#include "util/files.h"
#include "util/http_client.h"
#include "util/identity.h"
#include "util/json_decode.h"
#include "util/rest.h"
#include "util/settings.h"

namespace tenvo::fileserver {

using log::Logger;
using model::ClientAppVersion;

namespace {

constexpr const char* kListPath = "/api/v1/client-app-version?tenantcode=";
constexpr const char* kErrListSend = "调用取文件版本rest接口时取数据出错:%s";
constexpr const char* kErrListRead = "调用取文件版本rest时ReadAll取数据出错:%s";
constexpr const char* kErrListParse = "调用取文件版本rest时取数据出错:%s";
constexpr const char* kErrListCode = "调用取文件版本rest失败！:%s";
constexpr const char* kMsgCheckFailed = "检测是否有更新文件出错：";
constexpr const char* kMsgLocalRowsFailed = "取本地数据库中版本列表出错：";
constexpr const char* kMsgEmptyURL = "下载路径为空！";
constexpr const char* kMsgBadFolderName = "升级包的版本或类型不能用作目录名，不下载";
constexpr const char* kMsgAlreadyDownloading = "此升级包正在下载，本次不再下载";
constexpr const char* kMsgCannotStart = "开始下载更新包时出错";
constexpr const char* kAlertDownloadFailed = "下载升级包出错，租户：%s 分店:%s 错误：%s 文件：%s";
constexpr const char* kAlertUnpackFailed = "解压升级包出错，租户：%s 分店:%s 错误：%s";
constexpr const char* kAlertNoUpdateInf = "升级包中没有update.inf文件，租户：%s 分店:%s 文件：%s";
// Failures that the alerts announce are logged as well.
constexpr const char* kMsgUnpackFailed = "解压升级包出错";
constexpr const char* kMsgNoUpdateInf = "升级包中没有update.inf文件";
constexpr const char* kMsgCallback = "下载成功回调信息触发 文件名：";
constexpr const char* kMsgTorvoSaved = "发现新的TORVO更新 回调通知 开始更新脚本信息";
constexpr const char* kMsgCallbackNoPool = "下载成功回调没有可用的数据库连接池，不检查脚本更新";
constexpr const char* kMsgTwoVersions = "同一类型的升级包发布了多个版本，只取版本号最大的";
constexpr const char* kMsgRetryLater = "升级包上次下载或解压失败，稍后再试";
constexpr const char* kMsgFailedAgain = "升级包再次失败，同类错误已告警过，不再告警";
constexpr const char* kMsgPlainHTTP = "升级包的下载地址不是 https，传输不加密";
constexpr const char* kMsgSaveFailed = "保存升级信息到数据库错误%s 文件名:%s";
constexpr const char* kAlertSaved = "----下载升级包成功，租户：%s 分店:%s 文件：%s";
// Failure kinds, each alerted once per package version.
constexpr const char* kFailureDownload = "download";
constexpr const char* kFailureUnpack = "unpack";
constexpr const char* kFailureNoUpdateInf = "update.inf";

// ---- The package list ----

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : days[m - 1];
}

// Reads `count` decimal digits at text[at], moving at past them.
std::optional<int> digits(std::string_view text, size_t& at, size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int out = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  at += count;
  return out;
}

bool expect(std::string_view text, size_t& at, char c) {
  if (at >= text.size() || text[at] != c) return false;
  ++at;
  return true;
}

// An RFC 3339 date-time ("2026-12-16T10:00:00Z", "2026-12-16T18:00:00.5+08:00")
// as the local clock reading of that moment, the way the datetime column
// keeps it; nothing for any other text.
std::optional<db::DateTime> localFromRfc3339(std::string_view text) {
  size_t at = 0;
  auto year = digits(text, at, 4);
  if (!year || !expect(text, at, '-')) return std::nullopt;
  auto month = digits(text, at, 2);
  if (!month || !expect(text, at, '-')) return std::nullopt;
  auto day = digits(text, at, 2);
  if (!day || at >= text.size() || (text[at] != 'T' && text[at] != 't')) return std::nullopt;
  ++at;
  auto hour = digits(text, at, 2);
  if (!hour || !expect(text, at, ':')) return std::nullopt;
  auto minute = digits(text, at, 2);
  if (!minute || !expect(text, at, ':')) return std::nullopt;
  auto second = digits(text, at, 2);
  if (!second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59) {
    return std::nullopt;
  }
  int32_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    size_t count = 0;
    int32_t scale = 100000000;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (count < 9) nanos += (text[at] - '0') * scale;
      scale /= 10;
      ++count;
      ++at;
    }
    if (count == 0) return std::nullopt;
  }
  int64_t offsetSeconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    auto offHours = digits(text, at, 2);
    if (!offHours || !expect(text, at, ':')) return std::nullopt;
    auto offMinutes = digits(text, at, 2);
    if (!offMinutes || *offHours > 23 || *offMinutes > 59) return std::nullopt;
    offsetSeconds = sign * (*offHours * 3600 + *offMinutes * 60);
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  const int64_t utc = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                      offsetSeconds;
  const platform::LocalTime local = platform::ToLocalTime(static_cast<std::time_t>(utc));
  const std::tm& tm = local.tm;
  return db::DateTime{{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, {tm.tm_hour, tm.tm_min, tm.tm_sec, nanos}};
}

// updateDate: an RFC 3339 text or null (null leaves the record's NULL).
util::JsonField dateField(std::string name, db::Value& target) {
  return {std::move(name),
          [&target](const util::OrderedJson& v) -> std::optional<Error> {
            if (!v.is_string()) return std::nullopt;
            std::optional<db::DateTime> local = localFromRfc3339(v.get<std::string>());
            if (!local) return Error::New("updateDate is no RFC 3339 date-time");
            target = *local;
            return Error();
          },
          "time.Time"};
}

}  // namespace

Result<std::vector<ClientAppVersion>> ParsePackageRecords(const nlohmann::json& data) {
  Result<std::vector<ClientAppVersion>> out;
  if (data.is_null()) return out;
  if (!data.is_array()) {
    out.err = Error::New("json: cannot unmarshal the reply's data into []ClientAppVersion");
    return out;
  }
  for (const nlohmann::json& item : data) {
    ClientAppVersion p;
    const std::vector<util::JsonField> fields = {
        util::StringField("uid", p.UID),
        util::StringField("clientUID", p.ClientUID),
        util::StringField("kind", p.Kind),
        util::StringField("updateVer", p.UpdateVer),
        util::StringField("updateURL", p.UpdateURL),
        dateField("updateDate", p.UpdateDate),
        util::StringField("checkSum", p.CheckSum),
        util::StringField("updateMessage", p.UpdateMessage),
    };
    // The same JSON as the kind the decoding takes.
    const util::OrderedJson record =
        util::OrderedJson::parse(item.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (Error err = util::DecodeObject(record, fields, "ClientAppVersion")) {
      out.value.clear();
      out.err = err;
      return out;
    }
    out.value.push_back(std::move(p));
  }
  return out;
}

namespace {

// ---- One download at a time per package folder ----

// The package folders being written right now (download, unpacking, the
// update.inf check and the row's save): overlapping runs of the update job
// would otherwise write one folder at the same time.
std::mutex busyMu;
std::set<std::string>& busyFolders() {
  static std::set<std::string> folders;
  return folders;
}

// Holds a package folder while it lives; empty when another holds it.
class FolderClaim {
 public:
  static std::shared_ptr<FolderClaim> Take(const std::string& folder) {
    std::lock_guard lock(busyMu);
    if (!busyFolders().insert(folder).second) return nullptr;
    return std::shared_ptr<FolderClaim>(new FolderClaim(folder));
  }
  ~FolderClaim() {
    std::lock_guard lock(busyMu);
    busyFolders().erase(folder_);
  }
  FolderClaim(const FolderClaim&) = delete;
  FolderClaim& operator=(const FolderClaim&) = delete;

 private:
  explicit FolderClaim(std::string folder) : folder_(std::move(folder)) {}
  std::string folder_;
};

// One record per kind: a list that publishes a kind at two versions would
// otherwise have the shop fetch one and then the other at every run. The
// highest version number wins (the first listed among equals), with a line
// that names the versions left out.
std::vector<ClientAppVersion> newestPerKind(const std::vector<ClientAppVersion>& published) {
  std::vector<ClientAppVersion> out;
  for (const ClientAppVersion& p : published) {
    auto same = std::find_if(out.begin(), out.end(), [&p](const ClientAppVersion& o) { return o.Kind == p.Kind; });
    if (same == out.end()) {
      out.push_back(p);
      continue;
    }
    const bool newer = lib::CreateVersum(p.UpdateVer, ".", 3) > lib::CreateVersum(same->UpdateVer, ".", 3);
    const std::string& dropped = newer ? same->UpdateVer : p.UpdateVer;
    Logger.info(kMsgTwoVersions, {{"类型", p.Kind}, {"版本", newer ? p.UpdateVer : same->UpdateVer},
                                  {"不用的版本", dropped}});
    if (newer) *same = p;
  }
  return out;
}

// Records a failure of the package and posts its alert when it is the first
// of its kind for this version.
void packageFailed(const util::ServiceOptions& options, const ClientAppVersion& p, const char* failure,
                   const std::string& alert) {
  if (PackageRetries::Shared().Failed(p.Kind, p.UpdateVer, failure)) {
    migrate::PostUpgradeAlert(options, alert);
  } else {
    Logger.info(kMsgFailedAgain, {{"类型", p.Kind}, {"版本", p.UpdateVer}, {"错误类别", failure}});
  }
}

bool endsWithRar(const std::string& path) {
  if (path.size() < 4) return false;
  std::string tail = path.substr(path.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::toupper(c); });
  return tail == ".RAR";
}

}  // namespace

Result<std::vector<ClientAppVersion>> CheckFile(const util::ServiceOptions& options) {
  const std::string url =
      util::RestServiceURL(options.Settings, kListPath + util::QueryValue(options.Identity.TenantCode), options.Debug);
  util::RestEnvelope got = util::RestGet(options.Settings, url);
  Result<std::vector<ClientAppVersion>> out;
  if (got.err) {
    switch (got.failure) {
      case util::RestFailure::kBuild: out.err = got.err; break;
      case util::RestFailure::kSend: out.err = got.err.Rewrite(fmt::sprintf(kErrListSend, got.err.Text())); break;
      case util::RestFailure::kRead: out.err = got.err.Rewrite(fmt::sprintf(kErrListRead, got.err.Text())); break;
      case util::RestFailure::kParse:
      case util::RestFailure::kNone: out.err = got.err.Rewrite(fmt::sprintf(kErrListParse, got.err.Text())); break;
    }
    return out;
  }
  // The records are read before the code is looked at: a body whose data is
  // no package list is no reply of this service.
  auto [records, parseErr] = ParsePackageRecords(got.data);
  if (parseErr) {
    out.err = parseErr.Rewrite(fmt::sprintf(kErrListParse, parseErr.Text()));
    return out;
  }
  if (got.code != 0) {
    out.err = Error::New(fmt::sprintf(kErrListCode, got.msg));
    return out;
  }
  out.value = std::move(records);
  return out;
}

void DownUpdateFiles(db::Database& db, const util::ServiceOptions& options) {
  auto [published, listErr] = CheckFile(options);
  if (listErr) {
    Logger.info(kMsgCheckFailed, {{"错误", listErr}});
    return;
  }
  auto [local, localErr] = ClientAppVersion(&db).GetAll();
  if (localErr) {
    Logger.info(kMsgLocalRowsFailed, {{"错误", localErr}});
    return;
  }
  for (const ClientAppVersion& p : newestPerKind(published)) {
    bool download = true;
    for (const ClientAppVersion& row : local) {
      if (row.Kind != p.Kind) continue;
      if (row.UpdateVer == p.UpdateVer) {
        download = false;
        break;
      }
      // An empty published version is only matched by an empty local one.
      if (!p.UpdateVer.empty()) break;
    }
    if (!download) continue;
    PackageRetries::Clock::duration wait{};
    if (!PackageRetries::Shared().MayTry(p.Kind, p.UpdateVer, &wait)) {
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
      Logger.info(kMsgRetryLater, {{"类型", p.Kind}, {"版本", p.UpdateVer}, {"剩余秒数", seconds}});
      continue;
    }
    migrate::StartBackground([&db, options, p] {
      DownFile(db, options, p, [options](db::Executor* saved, const ClientAppVersion& row, const Error&) {
        SaveCallBack(saved, options, row);
      });
    });
  }
}

void DownFile(db::Database& db, const util::ServiceOptions& options, const ClientAppVersion& published,
              ClientAppVersion::FuncCall call) {
  const std::string& url = published.UpdateURL;
  // What the log and the alerts show of the address: no user information,
  // no query (tokens travel there).
  const std::string shown = util::RedactURL(url);
  if (url.empty()) {
    Logger.error(kMsgEmptyURL);
    return;
  }
  // Version and kind become folder names: one plain name each, or nothing
  // is downloaded.
  for (Error err : {CheckFolderName(published.UpdateVer, "版本"), CheckFolderName(published.Kind, "类型")}) {
    if (err) {
      Logger.error(kMsgBadFolderName, {{"错误", err}, {"文件", shown}});
      return;
    }
  }
  const std::string dir = "/file/" + published.UpdateVer + "/" + published.Kind;
  std::shared_ptr<FolderClaim> claim = FolderClaim::Take(dir);
  if (!claim) {
    Logger.info(kMsgAlreadyDownloading, {{"路径", dir}, {"文件", shown}});
    return;
  }
  (void)util::InitFileServer(dir);
  if (Error err = util::ValidateURL(url)) {
    Logger.error(kMsgCannotStart, {{"错误", err}, {"文件", shown}});
    return;
  }
  if (util::PlainHTTPBesideSecureRest(options.Settings, url)) Logger.warn(kMsgPlainHTTP, {{"主机", util::URLHost(url)}});

  const std::filesystem::path folder = util::RelativeFolder(dir);
  const auto limit = static_cast<std::uint64_t>(options.Settings.PackageMaxBytes);
  auto [saved, err] = util::DownloadWithProgress(options.Settings, url, folder, limit);
  if (err) {
    packageFailed(options, published, kFailureDownload,
                  fmt::sprintf(kAlertDownloadFailed, migrate::TenantSlot(options.Identity), options.Identity.ShopID,
                               err.Text(), shown));
    return;
  }

  std::string fileName = util::DownloadedPathText(saved.path);
  if (endsWithRar(fileName)) {
    // Unpacked beside the folder and put in its place only whole, with its
    // update.inf: the tills never see half a package.
    const UnpackLimits limits{static_cast<std::uint64_t>(options.Settings.PackageMaxUnpackedBytes)};
    const UnpackOutcome unpacked = UnpackPackage(saved.path, folder, limits);
    if (unpacked.kind == UnpackOutcome::Kind::kUnpackFailed) {
      Logger.error(kMsgUnpackFailed, {{"错误", unpacked.err}, {"文件", shown}});
      packageFailed(options, published, kFailureUnpack,
                    fmt::sprintf(kAlertUnpackFailed, migrate::TenantSlot(options.Identity), options.Identity.ShopID,
                                 unpacked.err.Text()));
      return;
    }
    if (unpacked.kind == UnpackOutcome::Kind::kNoUpdateInf) {
      Logger.error(kMsgNoUpdateInf, {{"错误", unpacked.err}, {"文件", shown}});
      packageFailed(options, published, kFailureNoUpdateInf,
                    fmt::sprintf(kAlertNoUpdateInf, migrate::TenantSlot(options.Identity), options.Identity.ShopID,
                                 shown));
      return;
    }
    fileName = dir + "/update.inf";
  }
  PackageRetries::Shared().Succeeded(published.Kind, published.UpdateVer);
  // The folder stays claimed until the row is saved.
  migrate::StartBackground([&db, options, published, fileName, call = std::move(call), claim = std::move(claim)] {
    bool called = false;
    // The outcome of the write is logged or announced before the callback
    // goes on to what the new package starts.
    auto announced = [&](db::Executor* saved, const ClientAppVersion& row, const Error& written) {
      called = true;
      if (written) {
        Logger.error(fmt::sprintf(kMsgSaveFailed, written.Text(), fileName));
      } else {
        migrate::PostUpgradeAlert(options, fmt::sprintf(kAlertSaved, migrate::TenantSlot(options.Identity),
                                                        options.Identity.ShopID, fileName));
      }
      if (call) call(saved, row, written);
    };
    Error err = ClientAppVersion(&db).Save(published, fileName, db::Config.SyncConfig.HTTPPort, announced).err;
    // A failed lookup of the kind's row ends the save before any write: the
    // package is downloaded but not recorded, and the next check tries again.
    if (err && !called) Logger.error(fmt::sprintf(kMsgSaveFailed, err.Text(), fileName));
  });
}

void SaveCallBack(db::Executor* db, const util::ServiceOptions& options, const ClientAppVersion& row) {
  Logger.info(kMsgCallback + row.UpdateVer);
  if (row.Kind != model::kKindTorvoServer) return;
  Logger.info(kMsgTorvoSaved);
  // The rows are saved on the service's pool, never on a transaction.
  auto* pool = dynamic_cast<db::Database*>(db);
  if (pool == nullptr) {
    Logger.error(kMsgCallbackNoPool);
    return;
  }
  migrate::UpdateSQLVerion(*pool, options);
}

}  // namespace tenvo::fileserver
