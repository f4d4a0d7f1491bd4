// The script runner against the shop database (the SQL Server emulator
// in-process, or through ODBC and its TDS endpoint).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "migrate/dbmigrate.h"
#include "support/shop_db_fixture.h"

namespace tenvo::migrate {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tenvo::testing::WriteFile;

// Here a GO line ends each statement, while kFill uses semicolons, so the tests cover both forms.
constexpr const char* kCreate =
    "-- +migrate Up\n"
    "create table T_MIG (F_ID int not null primary key, F_NAME nvarchar(20) null)\n"
    "GO\n"
    "-- +migrate Down\n"
    "drop table T_MIG\n"
    "GO\n";
// Both halves need T_MIG: the Up part must run after kCreate's, and the Down part before the table
// is dropped.
constexpr const char* kFill =
    "-- +migrate Up\n"
    "insert into T_MIG (F_ID, F_NAME) values (1, N'一');\n"
    "insert into T_MIG (F_ID, F_NAME) values (2, N'二');\n"
    "-- +migrate Down\n"
    "delete from T_MIG;\n";

class DBMigrateTest : public tenvo::testing::ShopDbTest {
 protected:
  // Runs the scripts of ./sqls; `out` gets what the run wrote to standard error.
  Error runScripts(bool down, std::string* out = nullptr, const std::string& dir = "sqls") {
    // A new runner for each call, so only the database and the script folder carry state from one
    // run to the next.
    DBMigrate m;
    m.Db = db.get();
    m.IsDownDir = down;
    m.MigrateDir = dir;
    ::testing::internal::CaptureStderr();
    Error err = m.Run();
    // Fetched even when the caller passes no `out`, because GoogleTest allows only one capture of
    // standard error at a time and the next call starts another.
    std::string written = ::testing::internal::GetCapturedStderr();
    if (out != nullptr) *out = written;
    return err;
  }

  // The rows of the query, each its values as text joined by "|".
  std::vector<std::string> column(const std::string& sql) {
    // A failed query is reported with EXPECT, as ASSERT cannot be used in a function that returns
    // a value. The caller then goes on with whatever rows there are.
    auto [t, err] = db::QueryAll(*shop, sql);
    EXPECT_FALSE(err) << err.Text() << "\n" << sql;
    std::vector<std::string> out;
    for (const db::Row& r : t.rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + db::AsText(r[i]);
      out.push_back(line);
    }
    return out;
  }
  // Sorted as text, not by script number: "10_fill.sql" comes before "2_create.sql", so the
  // expected lists do not show the order of running.
  std::vector<std::string> applied() { return column("select id from gorp_migrations order by id"); }
  bool tableExists(const std::string& name) {
    return column("select count(*) from sys.tables where name = '" + name + "'") == std::vector<std::string>{"1"};
  }
};

// "2024/05/06 07:08:09 脚本升级完成！ 影响脚本数量:  3"
bool reportsDone(const std::string& stderrText, const std::string& direction, int count) {
  // The line feed after the count is part of the pattern, so a count of 3 does not match 30. Other
  // output may come before the line.
  std::regex line("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} 脚本" + direction +
                  "完成！ 影响脚本数量:  " + std::to_string(count) + "\n");
  return std::regex_search(stderrText, line);
}

// In plain text order 10_fill.sql would run first and fail for lack of T_MIG, so success here
// proves the numeric order.
TEST_F(DBMigrateTest, UpwardRunsUnrecordedScriptsInNumberOrder) {
  WriteFile("sqls/10_fill.sql", kFill);  // needs T_MIG from 2_create.sql
  WriteFile("sqls/2_create.sql", kCreate);
  std::string out;
  Error err = runScripts(false, &out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(reportsDone(out, "升级", 2)) << out;
  EXPECT_THAT(column("select F_NAME from T_MIG order by F_ID"), ElementsAre("一", "二"));
  EXPECT_THAT(applied(), ElementsAre("10_fill.sql", "2_create.sql"));
  EXPECT_THAT(column("select count(*) from gorp_migrations where applied_at is null"), ElementsAre("0"));

  // A second run applies only what is new; 2_create.sql again would fail.
  WriteFile("sqls/11_more.sql", "-- +migrate Up\ninsert into T_MIG (F_ID) values (3);\n");
  err = runScripts(false, &out);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(reportsDone(out, "升级", 1)) << out;
  EXPECT_THAT(applied(), ElementsAre("10_fill.sql", "11_more.sql", "2_create.sql"));
  EXPECT_THAT(column("select count(*) from T_MIG"), ElementsAre("3"));
}

// The last recorded script marks where the way down begins; from there each file with a lower
// number is taken back, recorded or not.
TEST_F(DBMigrateTest, DownwardTakesBackFromTheLastRecordedScriptToTheFirst) {
  WriteFile("sqls/2_create.sql", kCreate);
  WriteFile("sqls/10_fill.sql", kFill);
  ASSERT_FALSE(runScripts(false));
  // Staged after the upgrade: one before the recorded scripts (taken back
  // too), one after the last recorded (left alone; its Down would fail).
  WriteFile("sqls/1_early.sql", "-- +migrate Down\ninsert into T_NOTE (F_TEXT) values (N'1_early down');\n");
  WriteFile("sqls/20_later.sql", "-- +migrate Up\nselect 1;\n-- +migrate Down\ndrop table T_NOT_THERE;\n");

  std::string out;
  Error err = runScripts(true, &out);  // 10 before 2: the rows go before the table
  ASSERT_FALSE(err) << err.Text();
  // The three are 10_fill, 2_create and the never recorded 1_early, whose Down part leaves the
  // note checked below.
  EXPECT_TRUE(reportsDone(out, "降级", 3)) << out;
  EXPECT_FALSE(tableExists("T_MIG"));
  EXPECT_THAT(column("select F_TEXT from T_NOTE"), ElementsAre("1_early down"));
  EXPECT_THAT(applied(), IsEmpty());

  // The scripts' files are all still in the folder, so the zero comes from the empty table alone.
  err = runScripts(true, &out);  // nothing recorded: nothing to take back
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(reportsDone(out, "降级", 0)) << out;
}

TEST_F(DBMigrateTest, AFailingStatementRollsBackItsOwnScriptOnly) {
  WriteFile("sqls/1_create.sql", kCreate);
  // In both directions the first statement succeeds and the second fails on the missing T_NOPE, so
  // there is a change for the rollback to undo.
  WriteFile("sqls/2_bad.sql",
            "-- +migrate Up\ninsert into T_MIG (F_ID) values (1)\nGO\ninsert into T_NOPE (F_ID) values (1)\nGO\n"
            "-- +migrate Down\ndelete from T_MIG\nGO\ninsert into T_NOPE (F_ID) values (2)\nGO\n");
  // Would add a row if the run went on after the failure; the count of 0 below shows that it
  // stops.
  WriteFile("sqls/3_after.sql", "-- +migrate Up\ninsert into T_MIG (F_ID) values (3);\n");

  std::string out;
  Error err = runScripts(false, &out);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("脚本升级发生错误: "));
  EXPECT_THAT(err.Text(), HasSubstr("T_NOPE"));
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" handling 2_bad.sql"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("完成")));
  EXPECT_TRUE(tableExists("T_MIG"));
  // The insert of 2_bad.sql is undone, while the table from 1_create.sql, finished before it,
  // stays.
  EXPECT_THAT(column("select count(*) from T_MIG"), ElementsAre("0"));
  EXPECT_THAT(applied(), ElementsAre("1_create.sql"));

  // Downward the same: 2_bad.sql is taken back in a transaction that fails.
  run("insert into gorp_migrations (id) values ('2_bad.sql'); insert into T_MIG (F_ID) values (7)");
  err = runScripts(true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("脚本降级发生错误: "));
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" handling 2_bad.sql"));
  // The Down part had already deleted row 7 when it failed, so finding the row again shows the
  // rollback. 1_create.sql was not reached, or the table would be gone.
  EXPECT_THAT(column("select F_ID from T_MIG"), ElementsAre("7"));
  EXPECT_THAT(applied(), ElementsAre("1_create.sql", "2_bad.sql"));
}

// Without a transaction the table and its first row survive, yet the script is not recorded.
// Another upward run would start it from the top and fail at create table.
TEST_F(DBMigrateTest, ANoTransactionPartKeepsWhatRanBeforeTheFailure) {
  WriteFile("sqls/1_nt.sql",
            "-- +migrate Up notransaction\ncreate table T_MIG (F_ID int not null primary key);\n"
            "insert into T_MIG (F_ID) values (1);\ninsert into T_NOPE (F_ID) values (1);\n");
  Error err = runScripts(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), ::testing::EndsWith(" handling 1_nt.sql"));
  EXPECT_THAT(column("select F_ID from T_MIG"), ElementsAre("1"));
  EXPECT_THAT(applied(), IsEmpty());
}

TEST_F(DBMigrateTest, AFolderWithoutScriptsStillCreatesTheBookkeepingTable) {
  // The start-up run: ./db-migrate holds only the staging folders.
  WriteFile("db-migrate/sqls/1_staged.sql", "-- +migrate Up\ninsert into T_NOPE (F_ID) values (1);\n");
  fs::create_directories("db-migrate/back");
  WriteFile("db-migrate/readme.txt", "select 1;");
  ASSERT_FALSE(tableExists("gorp_migrations"));

  // Subfolders and files of other types are not scripts: the staged one would fail on T_NOPE if it
  // were picked up.
  std::string out;
  Error err = runScripts(false, &out, "./db-migrate");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(reportsDone(out, "升级", 0)) << out;
  // A NULL becomes empty text, hence the gap in "datetime||YES", as a datetime has no character
  // length.
  EXPECT_THAT(column("select COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE from "
                     "INFORMATION_SCHEMA.COLUMNS where TABLE_NAME = 'gorp_migrations' order by ORDINAL_POSITION"),
              ElementsAre("id|varchar|255|NO", "applied_at|datetime||YES"));
  EXPECT_THAT(column("select column_name from INFORMATION_SCHEMA.KEY_COLUMN_USAGE where table_name = "
                     "'gorp_migrations'"),
              ElementsAre("id"));
  EXPECT_THAT(applied(), IsEmpty());

  err = runScripts(false, nullptr, "./db-migrate");  // the table is there now
  EXPECT_FALSE(err) << err.Text();
}

TEST_F(DBMigrateTest, NothingRunsWhenARecordedScriptHasNoFileOrAScriptCannotBeParsed) {
  fs::create_directories("sqls");
  // The folder is empty, so this run only prepares the table that the insert below needs.
  ASSERT_FALSE(runScripts(false));  // creates gorp_migrations
  WriteFile("sqls/1_create.sql", kCreate);
  run("insert into gorp_migrations (id, applied_at) values ('0_gone.sql', GETDATE())");
  // 1_create.sql is waiting to run in the upward pass, so the missing table afterwards shows that
  // the records are checked against the files before any script starts.
  for (bool down : {false, true}) {
    Error err = runScripts(down);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), StartsWith(down ? "脚本降级发生错误: " : "脚本升级发生错误: "));
    EXPECT_THAT(err.Text(), HasSubstr("0_gone.sql"));
  }
  EXPECT_FALSE(tableExists("T_MIG"));

  // 2_broken.sql would run after 1_create.sql; neither runs.
  run("delete from gorp_migrations");
  // The statement ends with neither a semicolon nor a GO line, which the parser refuses.
  WriteFile("sqls/2_broken.sql", "-- +migrate Up\ninsert into T_NOTE (F_TEXT) values (N'x')\n");
  Error err = runScripts(false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), StartsWith("脚本升级发生错误: 脚本 2_broken.sql 格式错误："));
  // All files are parsed before the first one runs, otherwise 1_create.sql would have left its
  // table behind.
  EXPECT_FALSE(tableExists("T_MIG"));
  EXPECT_THAT(applied(), IsEmpty());
}

TEST_F(DBMigrateTest, FileNamesAreValuesNotSql) {
  // Pasted into a statement, the quote would end the string and the rest would drop T_NOTE. The
  // name must be stored whole on the way up and matched again on the way down.
  const std::string name = "3_o'brien'); drop table T_NOTE; --.sql";
  WriteFile("sqls/" + name, "-- +migrate Up\ninsert into T_NOTE (F_TEXT) values (N'up');\n"
                            "-- +migrate Down\ndelete from T_NOTE;\n");
  Error err = runScripts(false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(applied(), ElementsAre(name));
  EXPECT_THAT(column("select F_TEXT from T_NOTE"), ElementsAre("up"));
  err = runScripts(true);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_THAT(applied(), IsEmpty());
  EXPECT_TRUE(tableExists("T_NOTE"));
}

TEST_F(DBMigrateTest, SettingsTheRunnerCannotWorkWith) {
  // Built by hand because runScripts offers no way to set the driver.
  DBMigrate m;
  m.Db = db.get();
  m.MigrateDir = "sqls";
  m.Driver = "mysql";
  EXPECT_EQ(m.Run().Text(), "脚本升级发生错误: 不支持的数据库类型：mysql");
  m.Driver = "mssql";
  m.MigrateDir = "no-such-folder";
  m.IsDownDir = true;
  // The prefix follows IsDownDir even when the run fails before reaching any script.
  EXPECT_THAT(m.Run().Text(), StartsWith("脚本降级发生错误: 读取脚本目录失败：no-such-folder"));
}

}  // namespace
}  // namespace tenvo::migrate
