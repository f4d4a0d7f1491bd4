// The replacement of an executable's file, always on a copy in a scratch
// folder, never on the test binary itself.
#include <gtest/gtest.h>

#include <set>

#include "platform/platform.h"
#include "support/test_support.h"

namespace tenvo::platform {
// The test seam of ReplaceExecutable: runs between its two renames.
extern void (*replaceExecutableMidSwapForTest)(const std::filesystem::path& temp,
                                               const std::filesystem::path& target);
}  // namespace tenvo::platform

namespace tenvo {
namespace {

namespace fs = std::filesystem;
using platform::ReplaceExecutable;

constexpr char kNewProgram[] = "#!/bin/sh\necho new\n";

class ReplaceExecutableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory("bin");
    fs::copy_file("/bin/true", target_);
    fs::permissions(target_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    old_ = testing::ReadFile(target_);
    // The new release arrives as a plain downloaded file, not executable.
    testing::WriteFile("new-app", kNewProgram);
    fs::permissions("new-app", fs::perms::owner_read | fs::perms::owner_write);
  }
  void TearDown() override { platform::replaceExecutableMidSwapForTest = nullptr; }

  // The names in bin/.
  std::set<std::string> binFiles() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator("bin")) out.insert(e.path().filename().string());
    return out;
  }

  testing::ScratchDir dir_;
  const fs::path target_ = fs::absolute("bin/app");
  std::string old_;
};

TEST_F(ReplaceExecutableTest, NewContentRunsWithTheOldPermissions) {
  // A backup left by an earlier replacement is replaced and removed.
  testing::WriteFile("bin/app.old", "stale");
  platform::ReplaceOutcome out = ReplaceExecutable("new-app", target_);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.rollbackError, "");
  EXPECT_EQ(testing::ReadFile(target_), kNewProgram);
  EXPECT_EQ(fs::status(target_).permissions(), static_cast<fs::perms>(0755));
  EXPECT_EQ(binFiles(), std::set<std::string>{"app"});

  testing::Process run(target_.string(), {}, dir_.path());
  EXPECT_EQ(run.Wait(10000), 0);
  EXPECT_EQ(run.Stdout(), "new\n");

  // And again over the file just put in place.
  testing::WriteFile("newer-app", "#!/bin/sh\necho newer\n");
  out = ReplaceExecutable("newer-app", target_);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(testing::ReadFile(target_), "#!/bin/sh\necho newer\n");
  EXPECT_EQ(binFiles(), std::set<std::string>{"app"});
}

TEST_F(ReplaceExecutableTest, FailuresBeforeTheSwapLeaveTheOldFile) {
  fs::create_directory("a-folder");
  struct Case {
    const char* what;
    fs::path source;
    std::string error;
  };
  const Case cases[] = {
      {"no source", "missing", "open missing: No such file or directory"},
      {"source is a folder", "a-folder", "a-folder: not a regular file"},
  };
  for (const auto& c : cases) {
    platform::ReplaceOutcome out = ReplaceExecutable(c.source, target_);
    EXPECT_EQ(out.error, c.error) << c.what;
    EXPECT_EQ(out.rollbackError, "") << c.what;
    EXPECT_EQ(testing::ReadFile(target_), old_) << c.what;
    EXPECT_EQ(binFiles(), std::set<std::string>{"app"}) << c.what;
  }

  // The backup's name is taken by a folder: the old file cannot go aside.
  testing::WriteFile("bin/app.old/keep", "x");
  platform::ReplaceOutcome out = ReplaceExecutable("new-app", target_);
  EXPECT_NE(out.error.find("rename " + target_.string() + " " + target_.string() + ".old: "), std::string::npos)
      << out.error;
  EXPECT_EQ(out.rollbackError, "");
  EXPECT_EQ(testing::ReadFile(target_), old_);
  EXPECT_EQ(binFiles(), (std::set<std::string>{"app", "app.old"}));
}

TEST_F(ReplaceExecutableTest, TargetThatIsNoFileIsNotTouched) {
  fs::create_directory("bin/dir-app");
  platform::ReplaceOutcome out = ReplaceExecutable("new-app", fs::absolute("bin/dir-app"));
  EXPECT_EQ(out.error, fs::absolute("bin/dir-app").string() + ": not a regular file");
  EXPECT_TRUE(fs::is_directory("bin/dir-app"));
  out = ReplaceExecutable("new-app", fs::absolute("bin/none"));
  EXPECT_EQ(out.error, "stat " + fs::absolute("bin/none").string() + ": No such file or directory");
  EXPECT_EQ(binFiles(), (std::set<std::string>{"app", "dir-app"}));
}

TEST_F(ReplaceExecutableTest, FailedSwapPutsTheOldFileBack) {
  // The new file vanishes before it is renamed into place.
  platform::replaceExecutableMidSwapForTest = [](const fs::path& temp, const fs::path&) { fs::remove(temp); };
  platform::ReplaceOutcome out = ReplaceExecutable("new-app", target_);
  EXPECT_EQ(out.error.rfind("rename ", 0), 0u) << out.error;
  EXPECT_NE(out.error.find(": No such file or directory"), std::string::npos) << out.error;
  EXPECT_EQ(out.rollbackError, "");
  EXPECT_EQ(testing::ReadFile(target_), old_);
  EXPECT_EQ(binFiles(), std::set<std::string>{"app"});
  testing::Process run(target_.string(), {}, dir_.path());
  EXPECT_EQ(run.Wait(10000), 0);  // still /bin/true, still executable
}

TEST_F(ReplaceExecutableTest, FailedRollbackIsReported) {
  // The new file vanishes and a folder takes the target's name: the old file
  // cannot go back and stays under the backup's name.
  platform::replaceExecutableMidSwapForTest = [](const fs::path& temp, const fs::path& target) {
    fs::remove(temp);
    testing::WriteFile(target / "keep", "x");
  };
  platform::ReplaceOutcome out = ReplaceExecutable("new-app", target_);
  EXPECT_NE(out.error, "");
  EXPECT_EQ(out.rollbackError.rfind("rename " + target_.string() + ".old " + target_.string() + ": ", 0), 0u)
      << out.rollbackError;
  EXPECT_EQ(testing::ReadFile(target_.string() + ".old"), old_);
}

TEST(ExecutablePath, NamesThisTestBinary) {
  const fs::path p = platform::ExecutablePath();
  EXPECT_TRUE(fs::is_regular_file(p)) << p;
  EXPECT_EQ(p.filename(), "fileserver_test");
  EXPECT_EQ(platform::ExecutablePath(), p);
}

}  // namespace
}  // namespace tenvo
