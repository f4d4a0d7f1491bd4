// The package download as the update job runs it, against the vendor
// simulator over real HTTP and the shop database emulator: the package list
// and its failures, which packages are fetched, where they land, the rows and
// alerts they leave, the refusals, and the upgrade check a front-end server
// package starts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <unistd.h>

#include "fileserver/package_download.h"
#include "migrate/initialization.h"
#include "model/client_app_version.h"
#include "model/gorp_version.h"
#include "platform/platform.h"
#include "support/faulty_database.h"
#include "support/rar_writer.h"
#include "fileserver/update_fixture.h"
#include "util/http_client.h"
#include "util/settings.h"

namespace tenvo::fileserver {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The second run's word when the first still downloads the package.
constexpr const char* kAlreadyDownloading = "此升级包正在下载，本次不再下载";
using tenvo::testing::kToken;
using tenvo::testing::LogCapture;

constexpr const char* kListPath = "/reg-rest/api/v1/client-app-version";

class PackageDownloadTest : public tenvo::testing::UpdateTest {
 protected:
  // One run of the update job's package download, waited for.
  void runOnce() {
    DownUpdateFiles(*db, options);
    settle();
  }

  void localRow(const std::string& uid, const std::string& kind, const std::string& ver) {
    run("insert into client_app_version (uid, kind, update_ver, update_url) values ('" + uid + "', N'" + kind +
        "', N'" + ver + "', N':1357/old')");
  }

  // uid, kind, version and url of every row, ordered by uid.
  std::vector<std::string> rows() {
    auto [t, err] = db::QueryAll(*shop, "select uid, kind, update_ver, update_url from client_app_version order by uid");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const db::Row& r : t.rows) {
      out.push_back(db::AsText(r[0]) + " " + db::AsText(r[1]) + " " + db::AsText(r[2]) + " " + db::AsText(r[3]));
    }
    return out;
  }

  static nlohmann::json served(const std::string& uid, const std::string& kind, const std::string& ver,
                               const std::string& name, const std::string& content) {
    return {{"uid", uid}, {"kind", kind}, {"updateVer", ver}, {"name", name}, {"content", content}};
  }
};

TEST_F(PackageDownloadTest, FetchesThePackagesWhoseVersionDiffersAndRecordsThem) {
  localRow("l1", "Tenvo", "2.2.1");
  localRow("l2", "Other", "1.0");
  packages({served("p1", "Tenvo", "2.2.2", "tenvo-sync.exe", "new client"),
            served("p2", "Other", "1.0", "other.exe", "same as here"),
            served("p3", "Extra", "0.9", "extra.exe", "not here yet")});
  LogCapture capture;
  runOnce();

  EXPECT_THAT(requestPaths("/packages/"),
              UnorderedElementsAre("/packages/Tenvo/2.2.2/tenvo-sync.exe", "/packages/Extra/0.9/extra.exe"));
  EXPECT_EQ(tenvo::testing::ReadFile("file/2.2.2/Tenvo/tenvo-sync.exe"), "new client");
  EXPECT_EQ(tenvo::testing::ReadFile("file/0.9/Extra/extra.exe"), "not here yet");
  EXPECT_FALSE(fs::exists("file/1.0"));
  // The row of a kind is updated in place; a new kind gets the published uid.
  EXPECT_THAT(rows(), ElementsAre("l1 Tenvo 2.2.2 :1357/file/2.2.2/Tenvo/tenvo-sync.exe", "l2 Other 1.0 :1357/old",
                                  "p3 Extra 0.9 :1357/file/0.9/Extra/extra.exe"));
  EXPECT_THAT(alerts(), UnorderedElementsAre("----下载升级包成功，租户：ShopT100 分店:S01 文件：file/2.2.2/Tenvo/tenvo-sync.exe",
                                             "----下载升级包成功，租户：ShopT100 分店:S01 文件：file/0.9/Extra/extra.exe"));

  const std::string log = capture.text();
  const std::string url = sim->Base() + "/packages/Tenvo/2.2.2/tenvo-sync.exe";
  EXPECT_THAT(log, HasSubstr("\tDownloading " + url + "...\n"));
  EXPECT_THAT(log, HasSubstr("\t  200 OK\n"));
  EXPECT_THAT(log, HasSubstr("\tDownload saved to ./file/2.2.2/Tenvo/tenvo-sync.exe \n"));
  EXPECT_THAT(log, HasSubstr("\t下载成功回调信息触发 文件名：2.2.2\n"));
  EXPECT_THAT(log, HasSubstr("\t下载成功回调信息触发 文件名：0.9\n"));
  EXPECT_THAT(log, Not(HasSubstr("发现新的TORVO更新")));

  // The list now matches: the next run fetches nothing.
  sim->Reset();
  runOnce();
  EXPECT_THAT(requestPaths("/packages/"), IsEmpty());
  EXPECT_THAT(alerts(), IsEmpty());
}

TEST_F(PackageDownloadTest, AnEmptyPublishedVersionIsMatchedOnlyByAnEmptyLocalOne) {
  packages({served("p1", "Tenvo", "", "tenvo-sync.exe", "x")});
  localRow("l1", "Tenvo", "");
  {
    LogCapture capture;
    runOnce();
    EXPECT_THAT(capture.text(), IsEmpty());
  }
  // Against a local version the empty one is a different version; an empty
  // text cannot be a folder name, so nothing is fetched for it.
  run("update client_app_version set update_ver = N'2.2.1'");
  LogCapture capture;
  runOnce();
  EXPECT_THAT(capture.text(), HasSubstr("\t升级包的版本或类型不能用作目录名，不下载\t"));
  EXPECT_THAT(requestPaths("/packages/"), IsEmpty());
  EXPECT_THAT(rows(), ElementsAre("l1 Tenvo 2.2.1 :1357/old"));
  EXPECT_THAT(alerts(), IsEmpty());
}

TEST_F(PackageDownloadTest, AnEmptyOrUnusableURLIsLoggedOnEveryRunAndNothingElseHappens) {
  packages({{{"uid", "p1"}, {"kind", "Tenvo"}, {"updateVer", "2.2.2"}},
            {{"uid", "p2"}, {"kind", "Other"}, {"updateVer", "1.0"}, {"updateURL", "ftp://127.0.0.1/other.exe"}}});
  for (int i = 0; i < 2; ++i) {
    LogCapture capture;
    runOnce();
    EXPECT_EQ(levelOf(capture.text(), "下载路径为空！"), "error");
    EXPECT_EQ(levelOf(capture.text(), "开始下载更新包时出错\t{\"错误\": "), "error");
    EXPECT_THAT(capture.text(), HasSubstr("\"文件\": \"ftp://127.0.0.1/other.exe\"}"));
    EXPECT_THAT(capture.text(), Not(HasSubstr("Downloading")));
  }
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_FALSE(fs::exists("file/2.2.2"));
  EXPECT_THAT(requestPaths("/packages/"), IsEmpty());
}

TEST_F(PackageDownloadTest, AVersionOrKindThatIsNoPlainFolderNameIsRefusedBeforeAnyDownload) {
  const struct {
    std::string kind, ver;
  } cases[] = {
      {"Tenvo", "../../outside"}, {"Tenvo", "2.2.2/.."}, {"..", "2.2.2"},       {"Ten\\vo", "2.2.2"},
      {"Tenvo", "C:"},            {"Tenvo", "CON"},      {"Ten/../..", "2.2.2"}, {"Tenvo", "2.2.2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.ver);
    packages({{{"uid", "p1"}, {"kind", c.kind}, {"updateVer", c.ver}, {"updateURL", "/packages/evil/x.exe"}}});
    sim->Reset();
    LogCapture capture;
    runOnce();
    EXPECT_EQ(levelOf(capture.text(), "升级包的版本或类型不能用作目录名，不下载\t"), "error");
    EXPECT_THAT(requestPaths("/packages/"), IsEmpty());
    EXPECT_THAT(rows(), IsEmpty());
  }
  // Nothing was made anywhere: not below ./file, not beside the working folder.
  EXPECT_FALSE(fs::exists("file"));
  EXPECT_FALSE(fs::exists("outside"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "outside"));
}

TEST_F(PackageDownloadTest, AFailedDownloadIsAlertedLeavesNoRowAndIsTriedAgain) {
  packages({served("p1", "Tenvo", "2.2.2", "tenvo-sync.exe", "new client")});
  sim->Faults({{"/packages/*", {{"status", 503}, {"body", "busy"}}}});
  const std::string url = sim->Base() + "/packages/Tenvo/2.2.2/tenvo-sync.exe";
  LogCapture capture;
  runOnce();
  const std::string log = capture.text();
  EXPECT_THAT(log, HasSubstr("\t  503 Service Unavailable\n"));
  EXPECT_EQ(levelOf(log, "Download failed: "), "error");
  EXPECT_THAT(log, Not(HasSubstr("Download saved to")));
  const std::vector<std::string> got = alerts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], StartsWith("下载升级包出错，租户：ShopT100 分店:S01 错误："));
  EXPECT_THAT(got[0], ::testing::EndsWith(" 文件：" + url));
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_FALSE(fs::exists("file/2.2.2/Tenvo/tenvo-sync.exe"));

  // The next run is too soon: nothing is fetched, nothing alerted.
  sim->Reset();
  runOnce();
  EXPECT_THAT(requestPaths("/packages/"), IsEmpty());
  EXPECT_THAT(capture.text(), HasSubstr("	升级包上次下载或解压失败，稍后再试	"));

  // After the wait it is fetched again.
  afterTheRetryWait();
  runOnce();
  EXPECT_EQ(tenvo::testing::ReadFile("file/2.2.2/Tenvo/tenvo-sync.exe"), "new client");
  EXPECT_THAT(rows(), ElementsAre("p1 Tenvo 2.2.2 :1357/file/2.2.2/Tenvo/tenvo-sync.exe"));
}

TEST_F(PackageDownloadTest, ARarPackageIsUnpackedAndRecordedByItsUpdateInf) {
  run("insert into T_SYSTEM (F_ID, F_VALUE) values ('Version', N'V2.2.1')");
  migrate::Initialization(*db);
  // Any letter case of ".rar" counts.
  tenvo::testing::WriteFile(simDir / "torvo-2.2.2.Rar", tenvo::testing::RarWriter()
                                                            .File("update.inf", "[update]\nversion=2.2.2\n")
                                                            .Folder("bin")
                                                            .File("bin/server.exe", "server")
                                                            .Bytes());
  packages({{{"uid", "p1"}, {"kind", "TORVO服务器"}, {"updateVer", "2.2.2"}, {"file", "torvo-2.2.2.Rar"}}});
  LogCapture capture;
  runOnce();

  const fs::path folder = platform::PathFromUtf8("file/2.2.2/TORVO服务器");
  EXPECT_EQ(tenvo::testing::ReadFile(folder / "update.inf"), "[update]\nversion=2.2.2\n");
  EXPECT_EQ(tenvo::testing::ReadFile(folder / "bin" / "server.exe"), "server");
  EXPECT_TRUE(fs::exists(folder / "torvo-2.2.2.Rar"));
  EXPECT_THAT(rows(), ElementsAre("p1 TORVO服务器 2.2.2 :1357//file/2.2.2/TORVO服务器/update.inf"));
  EXPECT_THAT(alerts(), Contains("----下载升级包成功，租户：ShopT100 分店:S01 文件：/file/2.2.2/TORVO服务器/update.inf"));
  // The saved front-end package starts the upgrade check, which asks for the
  // batch from the shop's release to the new one; without scripts the new
  // release is recorded at once.
  EXPECT_THAT(capture.text(), HasSubstr("\t下载成功回调信息触发 文件名：2.2.2\n"));
  EXPECT_THAT(capture.text(), HasSubstr("\t发现新的TORVO更新 回调通知 开始更新脚本信息\n"));
  const nlohmann::json asked = sim->Admin("/sim/requests?path=/reg-rest/api/sql/download");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["query"], (nlohmann::json{{"start", "2.2.1"}, {"end", "2.2.2"}}));
  auto [cur, err] = model::GorpVersion(db.get()).GetByType(model::kVersionCur);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cur.UpdateVer, "2.2.2");
}

TEST_F(PackageDownloadTest, ARarPackageThatCannotBeUsedIsAlertedAndLeavesNoRow) {
  tenvo::testing::WriteFile(simDir / "no-inf.rar", tenvo::testing::RarWriter().File("readme.txt", "x").Bytes());
  tenvo::testing::WriteFile(simDir / "broken.RAR", "Rar!\x1a\x07\x00 this is no archive");
  tenvo::testing::WriteFile(simDir / "escape.rar",
                            tenvo::testing::RarWriter().File("update.inf", "x").File("../../escaped.txt", "x").Bytes());
  packages({{{"uid", "p1"}, {"kind", "NoInf"}, {"updateVer", "1.0"}, {"file", "no-inf.rar"}},
            {{"uid", "p2"}, {"kind", "Broken"}, {"updateVer", "1.0"}, {"file", "broken.RAR"}},
            {{"uid", "p3"}, {"kind", "Escape"}, {"updateVer", "1.0"}, {"file", "escape.rar"}}});
  tenvo::testing::LogCapture capture;
  runOnce();
  EXPECT_THAT(capture.text(), HasSubstr("\terror\t"));
  EXPECT_THAT(capture.text(), HasSubstr("\t升级包中没有update.inf文件\t"));
  EXPECT_THAT(capture.text(), HasSubstr("\t解压升级包出错\t"));

  const std::vector<std::string> got = alerts();
  EXPECT_THAT(got, Contains("升级包中没有update.inf文件，租户：ShopT100 分店:S01 文件：" + sim->Base() +
                            "/packages/NoInf/1.0/no-inf.rar"));
  const auto unpackAlerts = std::count_if(got.begin(), got.end(), [](const std::string& a) {
    return a.rfind("解压升级包出错，租户：ShopT100 分店:S01 错误：", 0) == 0;
  });
  EXPECT_EQ(unpackAlerts, 2);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_THAT(rows(), IsEmpty());
  EXPECT_FALSE(fs::exists("escaped.txt"));
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists("file/escaped.txt"));

  // Without a row the packages are fetched again once their wait is over,
  // and the same failures are not alerted a second time.
  sim->Reset();
  afterTheRetryWait();
  runOnce();
  EXPECT_EQ(requestPaths("/packages/").size(), 3u);
  EXPECT_THAT(alerts(), IsEmpty());
}

TEST_F(PackageDownloadTest, OnePackageIsNeverDownloadedByTwoRunsAtOnce) {
  packages({served("p1", "Tenvo", "2.2.2", "tenvo-sync.exe", "new client")});
  // The first run's download is held by vendor-sim until the second run has
  // been turned away, however slow the machine.
  sim->Faults({{"/packages/*", {{"hold", true}, {"times", 1}}}});
  LogCapture capture;
  DownUpdateFiles(*db, options);
  for (int i = 0; i < 6000 && requestPaths("/packages/").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(requestPaths("/packages/").size(), 1u);
  // A second run while the first is still fetching.
  DownUpdateFiles(*db, options);
  for (int i = 0; i < 6000 && capture.text().find(kAlreadyDownloading) == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sim->Release();
  settle();
  EXPECT_EQ(requestPaths("/packages/").size(), 1u);
  EXPECT_THAT(capture.text(), HasSubstr(std::string("\t") + kAlreadyDownloading + "\t"));
  EXPECT_EQ(tenvo::testing::ReadFile("file/2.2.2/Tenvo/tenvo-sync.exe"), "new client");
  EXPECT_THAT(rows(), ElementsAre("p1 Tenvo 2.2.2 :1357/file/2.2.2/Tenvo/tenvo-sync.exe"));
  // Once the first is done the folder is free again.
  run("update client_app_version set update_ver = N'2.2.1'");
  sim->Reset();
  runOnce();
  EXPECT_EQ(requestPaths("/packages/").size(), 1u);
}

// ---- A vendor on a bad day ----

// The threads of this process.
size_t threadCount() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

// Resident memory of this process in KiB.
long residentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(PackageDownloadTest, HostileTransfersEndWithinTheirBoundsAndLeaveNothingServed) {
  options.Settings.PackageMaxBytes = 1 << 20;
  options.Settings.DownloadLowSpeedBytes = 1024;
  options.Settings.DownloadLowSpeedSeconds = 1;
  const std::string big(2 << 20, 'p');
  struct Case {
    const char* what;
    nlohmann::json fault;
    std::string content;
    const char* error;
  };
  const Case cases[] = {
      {"endless, without length", {{"endless", true}, {"noLength", true}}, "start", "larger than the limit of 1048576 bytes"},
      {"endless, chunked", {{"endless", true}}, "start", "larger than the limit of 1048576 bytes"},
      {"announced over the bound", nlohmann::json::object(), big, "announces 2097152 bytes, more than the limit of 1048576"},
      {"no length", {{"noLength", true}}, "whole?", "no length and no chunked framing"},
      {"stall after ten bytes", {{"stallAfter", 10}}, std::string(5000, 's'), "too slow"},
      {"trickle", {{"trickle", 100}}, std::string(5000, 't'), "too slow"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kind = "Kind" + std::to_string(++n);
    sim->Reset();
    packages({served("p" + std::to_string(n), kind, "1.0", "pkg.exe", c.content)});
    sim->Faults({{"/packages/*", c.fault}});
    LogCapture capture;
    runOnce();
    sim->Release();
    EXPECT_THAT(capture.text(), HasSubstr(c.error));
    const std::vector<std::string> got = alerts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr(c.error));
    EXPECT_THAT(rows(), IsEmpty());
    // Neither the file nor a part of it is left in the package folder.
    const fs::path folder = "file/1.0/" + kind;
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder));
  }
}

TEST_F(PackageDownloadTest, TenRunsAgainstAStallingVendorLeaveNoThreadOrClaimBehind) {
  options.Settings.DownloadLowSpeedBytes = 1024;
  options.Settings.DownloadLowSpeedSeconds = 1;
  packages({served("p1", "Tenvo", "2.2.2", "tenvo-sync.exe", std::string(100000, 'x'))});
  sim->Faults({{"/packages/*", {{"stallAfter", 10}}}});
  runOnce();
  const size_t threads = threadCount();
  const long memory = residentKiB();
  for (int run = 2; run <= 10; ++run) {
    afterTheRetryWait();
    runOnce();
    // Every run fetches anew: the stalled transfer before it was given up and
    // its folder let go.
    EXPECT_EQ(requestPaths("/packages/").size(), static_cast<size_t>(run));
  }
  sim->Release();
  EXPECT_EQ(threadCount(), threads);
  RecordProperty("resident_kib_after_first_run", static_cast<int>(memory));
  RecordProperty("resident_kib_after_tenth_run", static_cast<int>(residentKiB()));
  // One alert for the package version and its failure, not one per run.
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_THAT(rows(), IsEmpty());
}

TEST_F(PackageDownloadTest, URLsAreLoggedAndAlertedWithoutCredentialsOrQuery) {
  const std::string address = sim->Base().substr(std::string("http://").size());
  packages({{{"uid", "p1"},
             {"kind", "Tenvo"},
             {"updateVer", "2.2.2"},
             {"updateURL", "http://agent:s3cret@" + address + "/packages/Tenvo/2.2.2/x.exe?token=t0k3n"}}});
  LogCapture capture;
  runOnce();
  const std::string shown = sim->Base() + "/packages/Tenvo/2.2.2/x.exe";
  EXPECT_THAT(capture.text(), HasSubstr("\tDownloading " + shown + "...\n"));
  for (const std::string& text : {capture.text(), alerts().empty() ? std::string() : alerts()[0]}) {
    EXPECT_THAT(text, Not(HasSubstr("s3cret")));
    EXPECT_THAT(text, Not(HasSubstr("t0k3n")));
  }
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_THAT(alerts()[0], ::testing::EndsWith(" 文件：" + shown));
}

TEST_F(PackageDownloadTest, AKindPublishedAtTwoVersionsIsFetchedAtItsNewestOnly) {
  packages({served("p1", "Tenvo", "2.10.0", "new.exe", "newest"), served("p2", "Tenvo", "2.9.0", "old.exe", "older")});
  LogCapture capture;
  runOnce();
  EXPECT_THAT(requestPaths("/packages/"), ElementsAre("/packages/Tenvo/2.10.0/new.exe"));
  EXPECT_THAT(capture.text(), HasSubstr("\t同一类型的升级包发布了多个版本，只取版本号最大的\t"));
  EXPECT_THAT(rows(), ElementsAre("p1 Tenvo 2.10.0 :1357/file/2.10.0/Tenvo/new.exe"));
  // With the newest recorded, the next run fetches nothing.
  sim->Reset();
  runOnce();
  EXPECT_THAT(requestPaths("/packages/"), IsEmpty());
}

TEST_F(PackageDownloadTest, UnreadableLocalRowsEndTheRun) {
  packages({served("p1", "Tenvo", "2.2.2", "tenvo-sync.exe", "new client")});
  run("drop table client_app_version");
  LogCapture capture;
  runOnce();
  EXPECT_EQ(levelOf(capture.text(), "取本地数据库中版本列表出错：\t{\"错误\": "), "info");
  EXPECT_THAT(requestPaths("/packages/"), IsEmpty());
}

// The row of a downloaded package that cannot be saved: the failure is
// logged with the file's name and nothing is announced, whether the write or
// the lookup of the kind's row before it failed; the callback hears of a
// failed write only.
TEST_F(PackageDownloadTest, AFailedSaveOfTheRowIsLoggedAndNotAnnounced) {
  packages({served("p1", "Tenvo", "2.2.2", "tenvo-sync.exe", "new client")});
  auto [list, listErr] = CheckFile(options);
  ASSERT_FALSE(listErr) << listErr.Text();
  ASSERT_EQ(list.size(), 1u);
  const struct {
    const char* failing;
    bool calledBack;
  } cases[] = {{"insert into client_app_version", true}, {"from client_app_version", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    sim->Reset();
    packages({served("p1", "Tenvo", "2.2.2", "tenvo-sync.exe", "new client")});
    tenvo::testing::FailingDatabase failing(*db, c.failing);
    int calls = 0;
    LogCapture capture;
    DownFile(failing, options, list[0], [&calls](db::Executor*, const model::ClientAppVersion&, const Error& written) {
      EXPECT_TRUE(written);
      ++calls;
    });
    settle();
    EXPECT_EQ(calls, c.calledBack ? 1 : 0);
    EXPECT_THAT(capture.text(), HasSubstr(std::string("保存升级信息到数据库错误injected failure on ") + c.failing +
                                          " 文件名:file/2.2.2/Tenvo/tenvo-sync.exe"));
    EXPECT_THAT(rows(), IsEmpty());
    EXPECT_THAT(alerts(), IsEmpty());
  }
}

// ---- The package list ----

TEST_F(PackageDownloadTest, ThePackageListCarriesTheTokenAndTheTenantAsOneQueryValue) {
  nlohmann::json odd = served("p9", "Tenvo", "9.9", "x.exe", "x");
  odd["tenantcode"] = "T1&tenantcode=T100";
  packages({odd, {{"tenantcode", "T100"}, {"uid", "p1"}, {"kind", "Tenvo"}, {"updateVer", "2.2.2"}}});
  options.Identity.TenantCode = "T1&tenantcode=T100";
  auto [list, err] = CheckFile(options);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].UID, "p9");
  const nlohmann::json asked = sim->Admin(std::string("/sim/requests?path=") + kListPath);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(asked[0].value("authorized", false));
  EXPECT_EQ(asked[0]["query"], (nlohmann::json{{"tenantcode", "T1&tenantcode=T100"}}));
}

TEST_F(PackageDownloadTest, ThePackageRecordsAreReadWithTheirDates) {
  packages({{{"uid", "p1"},
             {"clientUID", "c1"},
             {"kind", "Tenvo"},
             {"updateVer", "2.2.2"},
             {"updateURL", "/packages/Tenvo/2.2.2/x.exe"},
             {"updateDate", "2026-12-01T08:30:00.25+08:00"},
             {"checkSum", "abc"},
             {"updateMessage", "notes"}},
            {{"uid", "p2"}, {"kind", "Other"}, {"updateDate", "2026-12-01T00:30:00Z"}},
            {{"uid", "p3"}, {"kind", "Third"}}});
  auto [list, err] = CheckFile(options);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(list.size(), 3u);
  const model::ClientAppVersion& p = list[0];
  EXPECT_EQ(p.UID, "p1");
  EXPECT_EQ(p.ClientUID, "c1");
  EXPECT_EQ(p.Kind, "Tenvo");
  EXPECT_EQ(p.UpdateVer, "2.2.2");
  EXPECT_EQ(p.UpdateURL, sim->Base() + "/packages/Tenvo/2.2.2/x.exe");
  EXPECT_EQ(p.CheckSum, "abc");
  EXPECT_EQ(p.UpdateMessage, "notes");
  // Both dates name 00:30 UTC on 1 December 2026, kept as this machine's
  // local clock reading.
  std::tm utc{};
  utc.tm_year = 2026 - 1900;
  utc.tm_mon = 11;
  utc.tm_mday = 1;
  utc.tm_min = 30;
  const std::tm local = platform::ToLocalTime(timegm(&utc)).tm;
  const db::DateTime expected{{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday},
                              {local.tm_hour, local.tm_min, local.tm_sec, 0}};
  db::DateTime withFraction = expected;
  withFraction.time.nanos = 250000000;
  EXPECT_EQ(p.UpdateDate, db::Value(withFraction));
  EXPECT_EQ(list[1].UpdateDate, db::Value(expected));
  EXPECT_TRUE(db::IsNull(list[2].UpdateDate));
}

TEST_F(PackageDownloadTest, ListFailuresAreToldByStage) {
  const std::string goodBase = sim->Base();
  const struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string token;
    std::string prefix;
  } cases[] = {
      {"refused by the service", [] {}, "wrong", "调用取文件版本rest失败！:unauthorized"},
      {"nobody listens",
       [this] {
         options.Settings.RestBaseURL = "http://127.0.0.1:" + std::to_string(tenvo::testing::FreeLoopbackPort());
       },
       kToken, "调用取文件版本rest接口时取数据出错:"},
      {"body broken off", [] { sim->Faults({{kListPath, {{"truncate", 5}}}}); }, kToken,
       "调用取文件版本rest时ReadAll取数据出错:"},
      {"no JSON", [] { sim->Faults({{kListPath, {{"status", 502}, {"body", "<html>bad gateway</html>"}}}}); },
       kToken, "调用取文件版本rest时取数据出错:"},
      {"data no list", [] { sim->Faults({{kListPath, {{"body", R"({"code":0,"msg":"","data":{"uid":"p1"}})"}}}}); },
       kToken, "调用取文件版本rest时取数据出错:"},
      {"unreadable date",
       [] { packages({{{"uid", "p1"}, {"kind", "Tenvo"}, {"updateDate", "2026-12-01 08:30"}}}); }, kToken,
       "调用取文件版本rest时取数据出错:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.Settings.RestBaseURL = goodBase;
    sim->Reset();
    packages({});
    c.arrange();
    options.Settings.RestToken = c.token;
    auto [list, err] = CheckFile(options);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith(c.prefix));
    EXPECT_THAT(list, IsEmpty());
  }

  // A request that cannot be built gives the underlying error as it is.
  options.Settings.RestBaseURL = "not a url";
  options.Settings.RestToken = kToken;
  auto [list, err] = CheckFile(options);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), util::ValidateURL("not a url/reg-rest/api/v1/client-app-version?tenantcode=T100").Text());

  // The run logs the failure at info level and stops.
  LogCapture capture;
  runOnce();
  EXPECT_EQ(levelOf(capture.text(), "检测是否有更新文件出错：\t{\"错误\": "), "info");
}

}  // namespace
}  // namespace tenvo::fileserver
