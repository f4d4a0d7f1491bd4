// The replacement of a running executable on Windows, where the running file
// cannot be deleted or overwritten but can be renamed aside. Runs in the
// Windows cross-check (under wine) with two builds of a small release program.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <filesystem>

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

// Exit statuses the two releases end with (see release_app.cpp).
constexpr int kOldStatus = 7;
constexpr int kNewStatus = 9;

// The two releases are built beside this test executable.
fs::path release(const char* name) { return platform::ExecutablePath().parent_path() / name; }

TEST(ReplaceExecutableWindowsTest, RunningCopyIsReplacedAndTheNewReleaseRuns) {
  testing::ScratchDir dir;
  fs::create_directory("bin");
  const fs::path target = fs::absolute("bin/app.exe");
  fs::copy_file(release(TENVO_RELEASE_OLD), target);
  fs::copy_file(release(TENVO_RELEASE_NEW), "new-app.exe");

  // The old release runs from the target until "stop" appears.
  testing::Process running(target.string(), {(dir.path() / "stop").string()}, dir.path());
  ASSERT_TRUE(running.Running());

  platform::ReplaceOutcome out = ReplaceExecutable("new-app.exe", target);
  EXPECT_EQ(out.error, "");
  EXPECT_EQ(out.rollbackError, "");

  testing::WriteFile("stop", "");
  EXPECT_EQ(running.Wait(10000), kOldStatus);  // the running copy was left to end normally

  testing::Process next(target.string(), {}, dir.path());
  EXPECT_EQ(next.Wait(10000), kNewStatus);
  EXPECT_FALSE(fs::exists(fs::path("bin/.app.exe.new")));

  // A second replacement while nothing runs removes the backup of the first.
  ASSERT_EQ(ReplaceExecutable(release(TENVO_RELEASE_OLD), target).error, "");
  testing::Process back(target.string(), {}, dir.path());
  EXPECT_EQ(back.Wait(10000), kOldStatus);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("bin")) ++files;
  EXPECT_EQ(files, 1u);
}

TEST(ReplaceExecutableWindowsTest, FailedSecondRenameRestoresTheOldRelease) {
  testing::ScratchDir dir;
  fs::create_directory("bin");
  const fs::path target = fs::absolute("bin/app.exe");
  fs::copy_file(release(TENVO_RELEASE_OLD), target);
  fs::copy_file(release(TENVO_RELEASE_NEW), "new-app.exe");

  // The new file vanishes between the renames, so the second one fails.
  platform::replaceExecutableMidSwapForTest = [](const fs::path& temp, const fs::path&) {
    fs::remove(temp);
  };
  platform::ReplaceOutcome out = ReplaceExecutable("new-app.exe", target);
  platform::replaceExecutableMidSwapForTest = nullptr;
  EXPECT_NE(out.error, "");
  EXPECT_EQ(out.rollbackError, "");

  testing::Process run(target.string(), {}, dir.path());
  EXPECT_EQ(run.Wait(10000), kOldStatus);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("bin")) ++files;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace tenvo

#endif  // _WIN32
