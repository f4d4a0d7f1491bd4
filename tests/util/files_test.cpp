#include "util/files.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "log/logger.h"
#include "support/test_support.h"

namespace tenvo::util {
namespace {

namespace fs = std::filesystem;
using tenvo::testing::LogCapture;
using tenvo::testing::ReadFile;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

// Every file below root as "relative/path=content", sorted; folders end in "/".
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).generic_string();
    out.push_back(e.is_directory() ? rel + "/" : rel + "=" + ReadFile(e.path()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------
// Folders

TEST(FolderHelpersTest, InitFileServerCreatesMissingFoldersAndKeepsExistingOnes) {
  ScratchDir dir;
  LogCapture log;
  struct Case {
    std::string path;
    fs::path folder;
  };
  const std::vector<Case> cases = {
      {"/file", "file"},
      {"./db-migrate/sqls", "db-migrate/sqls"},
      {"/file/2.2.1/TORVO服务器", fs::path(u8"file/2.2.1/TORVO服务器")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Error err = InitFileServer(c.path);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(fs::is_directory(dir.path() / c.folder));

    WriteFile(dir.path() / c.folder / "kept.txt", "data");
    err = InitFileServer(c.path);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ReadFile(dir.path() / c.folder / "kept.txt"), "data");
  }
#ifndef _WIN32
  // "./x" is a folder inside the working directory, not a sibling named "<dir>."
  // (Windows drops a trailing dot from a path: the name is the folder itself).
  EXPECT_FALSE(fs::exists(dir.path().string() + "."));
#endif
  EXPECT_EQ(log.text(), "");
}

TEST(FolderHelpersTest, FolderFailuresAreReturnedAndLogged) {
  ScratchDir dir;
  WriteFile(dir.path() / "blocker", "a file where a folder should be");

  {
    LogCapture log;
    Error err = mkDir("/blocker/sub");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.IsNotFound());
    std::string text = log.text();
    EXPECT_NE(text.find("无法创建下载缓存目录"), std::string::npos) << text;
    std::string fields = log::FormatFields({{"错误", err.Text()}, {"路径", (dir.path() / "blocker/sub").string()}});
    EXPECT_NE(text.find("无法创建下载缓存目录\t" + fields), std::string::npos) << text;
  }
  {
    LogCapture log;
    Error err = InitFileServer("/blocker/sub");
    ASSERT_TRUE(err);
    EXPECT_FALSE(err.IsNotFound());
#ifdef _WIN32
    // Windows reports a path below a file as missing: the creation is tried,
    // fails, and that failure is logged and returned.
    EXPECT_NE(log.text().find("无法创建下载缓存目录"), std::string::npos) << log.text();
#else
    // The status query fails for another reason than a missing folder or a
    // permission: returned as it is, nothing created, nothing logged.
    EXPECT_EQ(log.text(), "");
#endif
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "blocker"));
}

TEST(FolderHelpersTest, MoveDirReplacesTheWholeTarget) {
  for (bool targetExists : {true, false}) {
    SCOPED_TRACE(targetExists ? "target exists" : "no target");
    ScratchDir dir;
    LogCapture log;
    WriteFile(dir.path() / "db-migrate/sqls/1.0.1_up.sql", "new 1");
    WriteFile(dir.path() / "db-migrate/sqls/more/1.0.2_up.sql", "new 2");
    if (targetExists) {
      WriteFile(dir.path() / "db-migrate/back/0.9.0_up.sql", "old");
      WriteFile(dir.path() / "db-migrate/back/1.0.1_up.sql", "old 1");
      WriteFile(dir.path() / "db-migrate/back/olddir/x.sql", "old x");
    }
    Error err = MoveDir("./db-migrate/sqls", "./db-migrate/back");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(fs::exists(dir.path() / "db-migrate/sqls"));
    EXPECT_EQ(tree(dir.path() / "db-migrate/back"),
              (std::vector<std::string>{"1.0.1_up.sql=new 1", "more/", "more/1.0.2_up.sql=new 2"}));
    EXPECT_EQ(log.text(), "");
  }
}

TEST(FolderHelpersTest, MoveDirFailuresLeaveWhatTheyCannotMove) {
  ScratchDir dir;
  {
    // A missing source: the not-found error, and the target stays as it is.
    LogCapture log;
    WriteFile(dir.path() / "db-migrate/back/0.9.0_up.sql", "old");
    Error err = MoveDir("./db-migrate/sqls", "./db-migrate/back");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.IsNotFound()) << err.Text();
    EXPECT_EQ(tree(dir.path() / "db-migrate/back"), std::vector<std::string>{"0.9.0_up.sql=old"});
    EXPECT_EQ(log.text(), "");
  }
  {
    // The rename fails (the target's parent is missing): logged and returned,
    // the source stays.
    LogCapture log;
    WriteFile(dir.path() / "db-migrate/sqls/1.0.1_up.sql", "new");
    Error err = MoveDir("/db-migrate/sqls", "/nowhere/back");
    ASSERT_TRUE(err);
    std::string text = log.text();
    EXPECT_NE(text.find("文件夹更名错误\t" + log::FormatFields({{"错误", err.Text()}})), std::string::npos) << text;
    EXPECT_EQ(tree(dir.path() / "db-migrate/sqls"), std::vector<std::string>{"1.0.1_up.sql=new"});
  }
}

TEST(FolderHelpersTest, ExistsLooksBelowTheWorkingDirectory) {
  ScratchDir dir;
  WriteFile(dir.path() / "file/update.inf", "x");
  // Windows makes links only for administrators or in developer mode, wine
  // not at all: the dangling-link case needs one.
  std::error_code noLink;
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling", noLink);
  // A folder that exists at the file-system root but not in the working
  // directory: "/<it>" names the one below the working directory.
  const std::string rootOnly = fs::exists("/tmp") ? "tmp" : "etc";
  ASSERT_TRUE(fs::exists("/" + rootOnly));
  struct Case {
    std::string path;
    bool exists;
  };
  std::vector<Case> cases = {
      {"/file", true},
      {"./file", true},
      {"file", true},
      {"/file/update.inf", true},
      {"./file/update.inf", true},
      {"", true},  // the working directory itself
      {"/" + rootOnly, false},
      {"./" + rootOnly, false},
      {"/missing", false},
      {"./missing", false},
      {"/file/update.inf/x", false},
  };
  if (!noLink) cases.push_back({"./dangling", false});
  for (const Case& c : cases) {
    EXPECT_EQ(Exists(c.path), c.exists) << c.path;
  }
}

}  // namespace
}  // namespace tenvo::util
