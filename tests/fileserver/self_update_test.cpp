// The self-update on a copy of an executable in the test's scratch folder
// (never on the test binary itself): the due rule, the package file found
// through the listen address, the checksum, the swap with its rollback, and
// the alerts, which go to the vendor simulator's relay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include <openssl/evp.h>

#include "fileserver/self_update.h"
#include "fileserver/update_fixture.h"
#include "platform/platform.h"

namespace tenvo::platform {
// Called between the two renames of a replacement (see self_replace.cpp).
extern void (*replaceExecutableMidSwapForTest)(const std::filesystem::path& temp,
                                               const std::filesystem::path& target);
}  // namespace tenvo::platform

namespace tenvo::fileserver {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tenvo::testing::LogCapture;
using tenvo::testing::ReadFile;

constexpr const char* kPackage = "file/2.2.2/Tenvo/tenvo-sync";
constexpr const char* kUpdateURL = ":1357/file/2.2.2/Tenvo/tenvo-sync";
constexpr const char* kDone = "-------更新同步程序成功，租户：Shop 分店:S01 版本：2.2.1 ==> 2.2.2--------";
constexpr const char* kFailedPrefix = "自动更新同步程序出错，租户：Shop 分店:S01 错误：";

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The local clock reading `seconds` from now, as a datetime literal.
std::string localClockIn(long seconds) {
  const std::tm tm = platform::ToLocalTime(std::time(nullptr) + seconds).tm;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The exit status of running the program.
int exitStatus(const fs::path& program) {
  const int status = std::system(program.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SelfUpdateTest : public tenvo::testing::UpdateTest {
 protected:
  void SetUp() override {
    UpdateTest::SetUp();
    // The "running" executable exits with 0, the published release with 1.
    target = dir.path() / "bin" / "tenvo-sync";
    fs::create_directories(target.parent_path());
    fs::copy_file("/bin/true", target);
    oldContent = ReadFile(target);
    fs::create_directories(fs::path(kPackage).parent_path());
    fs::copy_file("/bin/false", kPackage);
    newContent = ReadFile(kPackage);
    ASSERT_NE(oldContent, newContent);
  }
  void TearDown() override {
    platform::replaceExecutableMidSwapForTest = nullptr;
    SetRestartAfterUpdate(nullptr);
    UpdateTest::TearDown();
  }

  // The executable as it was before any release was applied, and no release
  // remembered as applied.
  void reset() {
    fs::remove(target);
    fs::copy_file("/bin/true", target);
    fs::remove(kAppliedReleaseFile);
  }

  // The row of the release; date is a datetime literal or NULL.
  void publish(const std::string& ver, const std::string& date = "NULL", const std::string& checkSum = "",
               const std::string& url = kUpdateURL) {
    run("delete from client_app_version");
    run("insert into client_app_version (uid, kind, update_ver, update_url, update_date, check_sum, "
        "update_message) values ('p1', 'Tenvo', N'" + ver + "', N'" + url + "', " + date + ", '" +
        (checkSum.empty() ? sha256Hex(newContent) : checkSum) + "', N'notes')");
  }

  void updateOnce(const std::string& release = "2.2.2") {
    options.Identity.ServerVer = release;
    DoUpdateMyself(*db, options, target);
    settle();
  }

  bool applied() { return ReadFile(target) == newContent; }

  fs::path target;
  std::string oldContent, newContent;
};

TEST_F(SelfUpdateTest, ADueReleaseReplacesTheExecutableAndIsAlerted) {
  const struct {
    std::string name, date;
    bool due;
  } cases[] = {
      {"no date", "NULL", true},
      {"a date that has passed", "'" + localClockIn(-3600) + "'", true},
      {"a date to come", "'" + localClockIn(3600) + "'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    sim->Reset();
    publish("2.2.2", c.date);
    LogCapture capture;
    updateOnce();
    if (c.due) {
      EXPECT_TRUE(applied());
      // The new code runs from the next start.
      EXPECT_EQ(exitStatus(target), 1);
      EXPECT_EQ(levelOf(capture.text(), "开始自动更新\t{\"版本\": \"2.2.2\", \"路径\": \":1357/file/2.2.2/Tenvo/"
                                        "tenvo-sync\", \"更新信息\": \"notes\"}"),
                "info");
      EXPECT_THAT(alerts(), ElementsAre(kDone));
      EXPECT_FALSE(fs::exists(target.string() + ".old"));
    } else {
      EXPECT_EQ(ReadFile(target), oldContent);
      EXPECT_EQ(exitStatus(target), 0);
      EXPECT_THAT(capture.text(), IsEmpty());
      EXPECT_THAT(alerts(), IsEmpty());
    }
  }
}

TEST_F(SelfUpdateTest, NothingHappensWithoutADifferentDownloadedRelease) {
  const struct {
    std::string name, rowVer, release, logged;
  } cases[] = {
      {"not downloaded yet", "2.2.2", "2.2.3", "从数据库中取同步程序更新信息出错\t{\"错误\": "},
      {"no published release", "2.2.2", "", "从数据库中取同步程序更新信息出错\t{\"错误\": "},
      {"the running release", "2.2.1", "2.2.1", ""},
      {"an empty version", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim->Reset();
    publish(c.rowVer);
    LogCapture capture;
    updateOnce(c.release);
    if (c.logged.empty()) {
      EXPECT_THAT(capture.text(), IsEmpty());
    } else {
      EXPECT_EQ(levelOf(capture.text(), c.logged), "info");
    }
    EXPECT_EQ(ReadFile(target), oldContent);
    EXPECT_THAT(alerts(), IsEmpty());
  }
}

TEST_F(SelfUpdateTest, AFileThatDoesNotMatchItsChecksumIsNotApplied) {
  for (const std::string& checkSum : {sha256Hex("another build"), std::string("not a checksum")}) {
    SCOPED_TRACE(checkSum);
    sim->Reset();
    publish("2.2.2", "NULL", checkSum);
    LogCapture capture;
    updateOnce();
    EXPECT_THAT(capture.text(), HasSubstr("\t更新文件校验失败，不更新\t"));
    EXPECT_EQ(ReadFile(target), oldContent);
    const std::vector<std::string> got = alerts();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], StartsWith(kFailedPrefix));
    EXPECT_GT(got[0].size(), std::string(kFailedPrefix).size());
  }
}

TEST_F(SelfUpdateTest, ThePackageFileIsFoundThroughTheListenAddress) {
  // What follows the address, up to a second occurrence of it.
  publish("2.2.2", "NULL", "", std::string(kUpdateURL) + ":1357/ignored");
  updateOnce();
  EXPECT_TRUE(applied());
  EXPECT_THAT(alerts(), ElementsAre(kDone));

  // After the address changed in the configuration the file cannot be found.
  reset();
  sim->Reset();
  publish("2.2.2");
  db::Config.SyncConfig.HTTPPort = ":2468";
  LogCapture capture;
  updateOnce();
  EXPECT_EQ(ReadFile(target), oldContent);
  EXPECT_EQ(levelOf(capture.text(), "同步程序更新的路径中没有本机的监听地址，找不到更新文件，不更新"), "error");
  EXPECT_THAT(alerts(), IsEmpty());
}

TEST_F(SelfUpdateTest, AFailedSwapPutsTheOldExecutableBack) {
  // The new file vanishes between the two renames.
  platform::replaceExecutableMidSwapForTest = [](const fs::path& temp, const fs::path&) { fs::remove(temp); };
  publish("2.2.2");
  LogCapture capture;
  ::testing::internal::CaptureStdout();
  updateOnce();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadFile(target), oldContent);
  EXPECT_EQ(exitStatus(target), 0);
  EXPECT_EQ(levelOf(capture.text(), "下载自动更新失败:\t{\"错误\": \"rename "), "error");
  EXPECT_EQ(levelOf(capture.text(), "自动更新失败:"), "");
  EXPECT_THAT(out, Not(HasSubstr("当前程序可能已经丢失")));
  const std::vector<std::string> got = alerts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], StartsWith(std::string(kFailedPrefix) + "rename "));
}

TEST_F(SelfUpdateTest, AFailedRollbackSaysTheProgramMayBeGone) {
  // The new file vanishes and the old one is taken from its backup place.
  platform::replaceExecutableMidSwapForTest = [](const fs::path& temp, const fs::path& target) {
    fs::remove(temp);
    fs::rename(target.string() + ".old", target.string() + ".elsewhere");
  };
  publish("2.2.2");
  LogCapture capture;
  ::testing::internal::CaptureStdout();
  updateOnce();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(levelOf(capture.text(), "下载自动更新失败:\t{\"错误\": \"rename "), "error");
  EXPECT_EQ(levelOf(capture.text(), "自动更新失败:\t{\"错误\": \"rename "), "error");
  EXPECT_THAT(out, HasSubstr("当前程序可能已经丢失，请检查！\n"));
  // The alert carries the rollback's error.
  const std::vector<std::string> got = alerts();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], StartsWith(std::string(kFailedPrefix) + "rename " + target.string() + ".old "));
}

// The database and executable of the test whose swap is under way, for the
// seam below (a plain function).
db::Database* swapDb = nullptr;
const util::ServiceOptions* swapOptions = nullptr;
fs::path swapTarget;

TEST_F(SelfUpdateTest, ASecondCallWhileAReleaseIsBeingAppliedLeavesItToTheNextRun) {
  swapDb = db.get();
  swapOptions = &options;
  swapTarget = target;
  // A periodic run that comes while the start-up call is swapping the file.
  platform::replaceExecutableMidSwapForTest = [](const fs::path&, const fs::path&) {
    std::thread second([] { DoUpdateMyself(*swapDb, *swapOptions, swapTarget); });
    second.join();
  };
  publish("2.2.2");
  LogCapture capture;
  updateOnce();
  swapDb = nullptr;
  EXPECT_TRUE(applied());
  EXPECT_EQ(levelOf(capture.text(), "自动更新正在进行，本次不再更新\t{\"版本\": \"2.2.2\"}"), "info");
  EXPECT_THAT(alerts(), ElementsAre(kDone));
}

TEST_F(SelfUpdateTest, AReleaseIsAppliedAndAnnouncedOnceAndTheServiceRestartsIntoIt) {
  std::vector<std::string> restarts;
  SetRestartAfterUpdate([&](const std::string& release) { restarts.push_back(release); });
  publish("2.2.2");
  LogCapture capture;
  for (int i = 0; i < 3; ++i) updateOnce();
  EXPECT_TRUE(applied());
  EXPECT_THAT(alerts(), ElementsAre(kDone));
  EXPECT_THAT(restarts, ElementsAre("2.2.2"));
  const std::string text = capture.text();
  EXPECT_EQ(levelOf(text, "该版本已经更新过，不再重复更新\t{\"版本\": \"2.2.2\"}"), "info");
  EXPECT_EQ(text.find("该版本已经更新过"), text.rfind("该版本已经更新过"));  // said once

  // A later start of a build that still reports the old version (the
  // executable put back here): the remembered release is not applied again.
  fs::remove(target);
  fs::copy_file("/bin/true", target);
  EXPECT_THAT(ReadFile(kAppliedReleaseFile), HasSubstr("\"release\":\"2.2.2\""));
  updateOnce();
  EXPECT_EQ(ReadFile(target), oldContent);
  EXPECT_EQ(alerts().size(), 1u);
  EXPECT_EQ(restarts.size(), 1u);

  // Another build of the release (another checksum) is applied.
  fs::remove(kPackage);
  fs::copy_file("/bin/ls", kPackage);
  newContent = ReadFile(kPackage);
  publish("2.2.2");
  updateOnce();
  EXPECT_TRUE(applied());
  EXPECT_EQ(alerts().size(), 2u);
  EXPECT_THAT(restarts, ElementsAre("2.2.2", "2.2.2"));
}

}  // namespace
}  // namespace tenvo::fileserver
