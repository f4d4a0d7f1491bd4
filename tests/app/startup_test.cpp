#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/startup.h"
#include "db/config.h"
#include "log/logger.h"
#include "migrate/background.h"
#include "shopdb/shopdb.h"
#include "support/client_app_version_table.h"
#include "support/test_support.h"
#include "util/alert.h"
#include "util/identity.h"
#include "util/settings.h"

namespace tenvo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tenvo::testing::LogCapture;
using tenvo::testing::ScratchDir;

class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [opened, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
    ASSERT_FALSE(err) << err.Text();
    db = std::move(opened);
    ASSERT_FALSE(db->RunScript(
        "CREATE TABLE T_SYSTEM (F_ID varchar(50) NOT NULL PRIMARY KEY, F_VALUE nvarchar(500) NULL)\n"
        "CREATE TABLE T_SYN_BASETABLE (F_TABLENAME varchar(50) NOT NULL PRIMARY KEY, "
        "F_SHOPID varchar(20) NULL, F_LASTDATETIME datetime NULL, F_PRIORITY int NULL, "
        "F_REMARK varchar(200) NULL, F_UPDATEINDEX int NULL, F_ISFILTERSHOPID int NULL, "
        "SYS_CHANGE_VERSION bigint NULL, Key_Col_Name varchar(50) NULL, Key_Col_Type varchar(20) NULL, "
        "F_ISGO int NULL, F_FKColName varchar(50) NULL)\n"
        "CREATE TABLE T_GOODS (F_ID varchar(20) NOT NULL PRIMARY KEY)\n"
        "INSERT INTO T_SYN_BASETABLE (F_TABLENAME, F_ISGO) VALUES ('T_GOODS', 2)\n"));
  }
  void TearDown() override {
    // A published release other than this one starts the self-update on a
    // thread of its own, which reads db.
    EXPECT_TRUE(migrate::WaitBackground(std::chrono::seconds(30)));
  }

  ScratchDir dir;
  LogCapture log;
  std::unique_ptr<shopdb::ShopDatabase> db;
};

TEST_F(CheckConfigTest, IdentityFromConfigElseFromTheDatabase) {
  struct Case {
    const char* tenantRow;  // F_VALUE of TenantID
    const char* shopRow;    // nullptr: no ShopID row
    util::IdentityConfig configured;
    const char* wantTenant;
    const char* wantShop;
  } cases[] = {
      {"1001", "S01", {}, "1001", "S01"},
      {"12ab", "S01", {}, "0", "S01"},                        // not a decimal integer
      {"1001", nullptr, {"T-EAST", "S99", "2.3.0"}, "T-EAST", "S99"},
      {"-7", nullptr, {}, "-7", ""},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(db->RunScript("DELETE FROM T_SYSTEM"));
    ASSERT_FALSE(db->Exec("INSERT INTO T_SYSTEM (F_ID, F_VALUE) VALUES ('TenantID', ?)",
                          {db::Str(c.tenantRow)}).err);
    if (c.shopRow) {
      ASSERT_FALSE(db->Exec("INSERT INTO T_SYSTEM (F_ID, F_VALUE) VALUES ('ShopID', ?)",
                            {db::Str(c.shopRow)}).err);
    }
    util::Identity identity;
    checkConfig(*db, c.configured, identity);
    EXPECT_EQ(identity.TenantCode, c.wantTenant) << c.tenantRow;
    EXPECT_EQ(identity.ShopID, c.wantShop) << c.tenantRow;
    EXPECT_EQ(identity.ServerVer, c.configured.ServerVer);
  }
  EXPECT_THAT(log.text(), HasSubstr("\terror\tapp/startup.cpp:"));
  EXPECT_THAT(log.text(), HasSubstr("\t店号为空："));
  // The download folder and the registry's key columns are done too.
  EXPECT_TRUE(std::filesystem::is_directory("file"));
  auto [key, err] = db::QueryAll(*db, "SELECT Key_Col_Name, Key_Col_Type FROM T_SYN_BASETABLE");
  ASSERT_FALSE(err);
  EXPECT_EQ(db::AsText(key.rows.at(0).at(0)), "F_ID");
  EXPECT_EQ(db::AsText(key.rows.at(0).at(1)), "string");
}

TEST_F(CheckConfigTest, KeyColumnCheckFailureIsLoggedAndStartUpGoesOn) {
  ASSERT_FALSE(db->RunScript("INSERT INTO T_SYSTEM (F_ID, F_VALUE) VALUES ('TenantID', '1')\n"
                             "DROP TABLE T_SYN_BASETABLE"));
  util::Identity identity;
  checkConfig(*db, {}, identity);
  EXPECT_THAT(log.text(), HasSubstr("\t更新同步表主键信息出错！mssql: Invalid object name"));
  EXPECT_EQ(identity.TenantCode, "1");
}

// Spool files of downloads a stopped process left are removed, each named
// in the log; anything else in the working directory stays.
TEST_F(CheckConfigTest, DownloadSpoolsLeftByAStoppedProcessAreRemoved) {
  ASSERT_FALSE(db->RunScript("INSERT INTO T_SYSTEM (F_ID, F_VALUE) VALUES ('TenantID', '1')"));
  namespace fs = std::filesystem;
  tenvo::testing::WriteFile("tenvo-download-4242-1-T_GOODS.spool", "partial records");
  tenvo::testing::WriteFile("tenvo-download-4242-2-T_PRICE.spool", "");
  tenvo::testing::WriteFile("tenvo-download-notes.txt", "kept");
  tenvo::testing::WriteFile("prices.spool", "kept");
  fs::create_directory("tenvo-download-1-1-T_DIR.spool");
  util::Identity identity;
  checkConfig(*db, {}, identity);
  EXPECT_FALSE(fs::exists("tenvo-download-4242-1-T_GOODS.spool"));
  EXPECT_FALSE(fs::exists("tenvo-download-4242-2-T_PRICE.spool"));
  EXPECT_TRUE(fs::exists("tenvo-download-notes.txt"));
  EXPECT_TRUE(fs::exists("prices.spool"));
  EXPECT_TRUE(fs::is_directory("tenvo-download-1-1-T_DIR.spool"));
  EXPECT_THAT(log.text(), HasSubstr("	info	app/startup.cpp:"));
  EXPECT_THAT(log.text(), HasSubstr("	删除上次未完成下载的暂存文件：tenvo-download-4242-1-T_GOODS.spool\n"));
  EXPECT_THAT(log.text(), HasSubstr("	删除上次未完成下载的暂存文件：tenvo-download-4242-2-T_PRICE.spool\n"));
  EXPECT_THAT(log.text(), Not(HasSubstr("暂存文件出错")));
}

TEST_F(CheckConfigTest, MissingTenantIsFatal) {
  EXPECT_EXIT(
      {
        log::Logger.setSink(nullptr);  // standard error, where the death test looks
        util::Identity identity;
        checkConfig(*db, {}, identity);
      },
      ::testing::ExitedWithCode(1), "\tfatal\tapp/startup.cpp:[0-9]+\t取不到数据库中租户号信息！");
}

// The start-up self-update names the client in its alert by the short name
// the sync server's greeting gives: checkConfig does not start it, and the
// update started after the greeting works on the options as they are then.
TEST_F(CheckConfigTest, APublishedReleaseIsAppliedOnlyAfterTheGreeting) {
  ASSERT_FALSE(db->RunScript(tenvo::testing::kClientAppVersionTableSql));
  // A release whose file does not match its checksum: the update fails and
  // says so in its alert, which reads the short name.
  ASSERT_FALSE(db->RunScript("INSERT INTO T_SYSTEM (F_ID, F_VALUE) VALUES ('TenantID', '1')\n"
                             "INSERT INTO client_app_version (uid, kind, update_ver, update_url, check_sum) "
                             "VALUES ('p1', N'Tenvo', N'2.2.2', N'127.0.0.1:1357/file/none', 'bad')"));
  db::Config.SyncConfig.HTTPPort = "127.0.0.1:1357";
  util::ServiceOptions options;
  options.Settings.RestBaseURL = "http://127.0.0.1:1";  // the alert goes nowhere
  util::IdentityConfig configured;
  configured.ServerVer = "2.2.2";

  // Start-up as main runs it: the greeting sets the name right after
  // checkConfig, while anything checkConfig started would be running.
  checkConfig(*db, configured, options.Identity);
  options.Identity.ClientShortName = "Shop";
  ASSERT_TRUE(migrate::WaitBackground(std::chrono::seconds(30)));
  EXPECT_THAT(log.text(), Not(HasSubstr("开始自动更新")));

  StartPublishedReleaseUpdate(*db, options);
  ASSERT_TRUE(migrate::WaitBackground(std::chrono::seconds(30)));
  EXPECT_THAT(log.text(), HasSubstr("\t开始自动更新\t"));
  EXPECT_THAT(log.text(), HasSubstr("\t更新文件校验失败，不更新\t"));
  for (int i = 0; i < 3000 && util::AlertsInFlight() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
}  // namespace tenvo::app
