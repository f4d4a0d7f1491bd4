// Which files of a folder are scripts, and the order they run in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/stat.h>

#include "migrate/script_dir.h"
#include "support/test_support.h"

namespace tenvo::migrate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tenvo::testing::ScratchDir;
using tenvo::testing::WriteFile;

// Sorts a shuffled list with ScriptBefore, then fills a folder with look-alikes for ListScripts
// and ReadScript. Reading is checked apart from listing because an entry can change between the
// two calls, so ReadScript has to refuse links, pipes and paths that leave the folder by itself.
TEST(ScriptDirTest, NumberedScriptsRunByNumberThenTheRestByName) {
  std::vector<std::string> names = {"a.sql",      "10_b.sql", "B.sql",  "2_b.sql",
                                    "_x.sql",     "002_c.sql", "0_zero.sql", "2_a.sql",
                                    "99999999999999999999999_big.sql", "9.sql"};
  // The names numbered 2 tie, so the name decides: 002_c.sql, 2_a.sql, 2_b.sql. The run of nines
  // does not fit 64 bits and must still come after 10; names without a leading number follow in
  // byte order: B, _, a.
  std::sort(names.begin(), names.end(), ScriptBefore);
  EXPECT_THAT(names, ElementsAre("0_zero.sql", "002_c.sql", "2_a.sql", "2_b.sql", "9.sql", "10_b.sql",
                                 "99999999999999999999999_big.sql", "B.sql", "_x.sql", "a.sql"));
}

TEST(ScriptDirTest, OnlyRegularSqlFilesDirectlyInTheFolderAreScripts) {
  ScratchDir dir;
  WriteFile("sqls/10_b.sql", "-- +migrate Up\n");
  WriteFile("sqls/2_a.sql", "-- +migrate Up\n");
  WriteFile("sqls/notes.txt", "");
  WriteFile("sqls/3_c.sql.bak", "");
  WriteFile("sqls/4_d.SQL", "");
  WriteFile("sqls/inner/1_inner.sql", "");
  fs::create_directories("sqls/5_folder.sql");
  WriteFile("outside.sql", "-- +migrate Up\n");
  fs::create_symlink("../outside.sql", "sqls/6_link.sql");
  ASSERT_EQ(::mkfifo("sqls/7_pipe.sql", 0600), 0);

  auto [names, err] = ListScripts("sqls");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(names, ElementsAre("2_a.sql", "10_b.sql"));

  EXPECT_EQ(ReadScript("sqls", "2_a.sql").value, "-- +migrate Up\n");
  // A link or a pipe put where a script was listed is not read.
  EXPECT_THAT(ReadScript("sqls", "6_link.sql").err.Text(), HasSubstr("6_link.sql"));
  // Opening a pipe that has no writer normally blocks a reader, so this must fail without waiting.
  EXPECT_TRUE(ReadScript("sqls", "7_pipe.sql").err);
  EXPECT_TRUE(ReadScript("sqls", "../outside.sql").err);

  auto missing = ListScripts("no-such-folder");
  EXPECT_THAT(missing.err.Text(), HasSubstr("no-such-folder"));
}

}  // namespace
}  // namespace tenvo::migrate
