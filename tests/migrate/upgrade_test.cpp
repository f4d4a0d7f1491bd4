// The schema upgrade as the service runs it: the start-up records, the
// upgrade check that stages a published batch from the vendor simulator, and
// the runs requested over "/migrate" (handler called in-process), against the
// shop database emulator (in-process, or through ODBC and its TDS endpoint).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "migrate/background.h"
#include "migrate/initialization.h"
#include "migrate/migrate_run.h"
#include "migrate/update_check.h"
#include "model/client_app_version.h"
#include "model/gorp_version.h"
#include "support/client_app_version_table.h"
#include "support/shop_db_fixture.h"
#include "support/vendor_sim.h"
#include "util/alert.h"
#include "util/identity.h"
#include "util/settings.h"

namespace tenvo::migrate {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tenvo::testing::WriteFile;

constexpr const char* kChat = "10000000000000000001";

// Script texts by name; the Down parts undo in reverse order only.
constexpr const char* kCreate =
    "-- +migrate Up\ncreate table T_UP (F_ID int not null primary key)\nGO\n"
    "-- +migrate Down\ndrop table T_UP\nGO\n";
constexpr const char* kFill =
    "-- +migrate Up\ninsert into T_UP (F_ID) values (1);\n"
    "-- +migrate Down\ndelete from T_UP where F_ID = 1;\n";
constexpr const char* kBroken = "-- +migrate Up\ninsert into T_NO_SUCH_TABLE (F_ID) values (1);\n";

class UpgradeTest : public tenvo::testing::ShopDbTest {
 protected:
  // One simulator for the suite, in a folder of its own.
  static void SetUpTestSuite() {
    simDir = fs::temp_directory_path() / ("upgrade-test-vendorsim-" + std::to_string(::getpid()));
    fs::create_directories(simDir);
    sim = new tenvo::testing::VendorSim();
    ASSERT_EQ(sim->Start(simDir, {"--token", "tok"}), "");
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
    std::error_code ec;
    fs::remove_all(simDir, ec);
  }

  void SetUp() override {
    ShopDbTest::SetUp();
    run(tenvo::testing::kClientAppVersionTableSql);
    run("insert into T_SYSTEM (F_ID, F_VALUE) values ('Version', N'V2.2.1 (build 7)')");
    util::AppSettings = util::Settings();
    util::AppSettings.RestBaseURL = sim->Base();
    util::AppSettings.RestToken = "tok";
    util::AppSettings.UpgradeChatID = kChat;
    util::AppSettings.MigrateAllowedAddresses = "";
    util::ClientShortName = "Shop";
    util::CurTenantCode = "T100";
    util::CurShopID = "S01";
    DebugMigrate = false;
    sim->Reset();
    Initialization(*db);
  }
  void TearDown() override {
    settle();
    ShopDbTest::TearDown();
  }

  // Waits for the threads the upgrade started and for their alerts.
  void settle() {
    ASSERT_TRUE(WaitBackground(std::chrono::seconds(30)));
    for (int i = 0; i < 3000 && util::AlertsInFlight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The published front-end server package, as the package download leaves it.
  void publish(const std::string& version) {
    run("delete from client_app_version");
    run("insert into client_app_version (uid, kind, update_ver) values ('p1', N'TORVO服务器', N'" + version + "')");
  }

  void batches(const nlohmann::json& list) {
    auto [status, body] = sim->Post("/sim/batches", list.dump());
    ASSERT_EQ(status, 200) << body;
  }
  static nlohmann::json script(const std::string& name, const std::string& content) {
    return {{"name", name}, {"content", content}};
  }

  model::GorpVersion row(const char* type) {
    auto [r, err] = model::GorpVersion(db.get()).GetByType(type);
    if (err && !err.IsNotFound()) ADD_FAILURE() << err.Text();
    return r;
  }
  bool hasRow(const char* type) { return !model::GorpVersion(db.get()).GetByType(type).err.IsNotFound(); }
  // The first value of the query's first row, as text.
  std::string value(const std::string& sql) {
    auto [t, err] = db::QueryAll(*shop, sql);
    EXPECT_FALSE(err) << err.Text() << "\n" << sql;
    return t.rows.empty() || t.rows[0].empty() ? "" : db::AsText(t.rows[0][0]);
  }
  std::string systemVersion() { return value("select F_VALUE from T_SYSTEM where F_ID = 'Version'"); }

  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    for (const auto& a : sim->Alerts()) {
      EXPECT_EQ(a.value("chatID", ""), kChat);
      EXPECT_TRUE(a.value("authorized", false));
      out.push_back(a.value("content", ""));
    }
    return out;
  }
  size_t requestsTo(const std::string& path) {
    return sim->Admin("/sim/requests?path=" + path).size();
  }
  std::vector<std::string> staged() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("db-migrate/sqls")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A "/migrate" request handled as the HTTP service hands it over.
  std::pair<int, std::string> post(const std::string& body, const std::string& from = "127.0.0.1",
                                   const std::string& method = "POST") {
    httplib::Request req;
    req.method = method;
    req.path = "/migrate";
    req.body = body;
    req.remote_addr = from;
    httplib::Response res;
    MigrateServer(*db, req, res);
    settle();
    return {res.status, res.body};
  }

  // Stages 2.2.1 → 2.2.2 with the given scripts through the upgrade check.
  void stage(const nlohmann::json& scripts) {
    batches({{{"start", "2.2.1"}, {"end", "2.2.2"}, {"scripts", scripts}}});
    publish("2.2.2");
    UpdateSQLVerion(*db);
    settle();
    ASSERT_EQ(row(model::kVersionBef).UpdateVer, "2.2.2");
  }

  static fs::path simDir;
  static tenvo::testing::VendorSim* sim;
};

fs::path UpgradeTest::simDir;
tenvo::testing::VendorSim* UpgradeTest::sim = nullptr;

TEST_F(UpgradeTest, FirstStartRecordsTheSystemVersionOnceAndSetsUpTheFolders) {
  model::GorpVersion cur = row(model::kVersionCur);
  EXPECT_EQ(cur.UpdateVer, "2.2.1");
  EXPECT_EQ(cur.UpdateVerSum, 2210);
  EXPECT_EQ(cur.State, model::kStateNormal);
  EXPECT_EQ(cur.SQLAmount, 0);
  EXPECT_FALSE(db::IsNull(cur.Datetime));
  EXPECT_TRUE(fs::is_directory("db-migrate/sqls"));
  EXPECT_TRUE(fs::is_directory("db-migrate/back"));
  EXPECT_TRUE(model::GorpMigrations(db.get()).Exists());

  run("update T_SYSTEM set F_VALUE = N'3.0.0' where F_ID = 'Version'");
  Initialization(*db);
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_FALSE(hasRow(model::kVersionBef));
  EXPECT_FALSE(hasRow(model::kVersionLast));
}

// In-process only: a child that ends the process must not leave an emulator
// endpoint behind holding the death test's pipe.
TEST(InitializationDeathTest, ASystemVersionWithoutDigitsStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tenvo::testing::ScratchDir dir;
  auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(shop->RunScript(tenvo::testing::kControlTables));
  ASSERT_FALSE(shop->RunScript("insert into T_SYSTEM (F_ID, F_VALUE) values ('Version', N'unknown')"));
  EXPECT_DEATH(Initialization(*shop), "获取不到版本信息,请检查system表中版本配置");
}

TEST_F(UpgradeTest, APublishedBatchIsStagedAndAnnouncedOnce) {
  stage({script("1_create.sql", kCreate), script("2_fill.sql", kFill)});
  EXPECT_THAT(staged(), ElementsAre("1_create.sql", "2_fill.sql"));
  model::GorpVersion bef = row(model::kVersionBef);
  EXPECT_EQ(bef.UpdateVerSum, 2220);
  EXPECT_EQ(bef.SQLAmount, 2);
  EXPECT_EQ(bef.MinSQLVer + "---" + bef.MaxSQLVer, "1---2");
  EXPECT_EQ(bef.State, model::kStateNormal);
  EXPECT_THAT(alerts(), ElementsAre("----下载更新脚本成功，租户：ShopT100 分店:S01 脚本版本1---2  等待TORVO重启升级！"));
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 1u);

  // The batch is staged: later checks neither ask nor download again.
  UpdateSQLVerion(*db);
  settle();
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 1u);
  EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(UpgradeTest, AFailedDownloadRestoresThePreviousStaging) {
  WriteFile("db-migrate/sqls/0_before.sql", kCreate);
  batches({{{"start", "2.2.1"},
            {"end", "2.2.2"},
            {"scripts", {script("1_a.sql", kCreate), script("2_b.sql", kFill), script("3_c.sql", kFill)}}}});
  sim->Faults({{"/scripts/2.2.1_2.2.2/2_b.sql", {{"status", 500}}}});
  publish("2.2.2");
  UpdateSQLVerion(*db);
  settle();

  EXPECT_THAT(staged(), ElementsAre("0_before.sql"));
  EXPECT_FALSE(hasRow(model::kVersionBef));
  EXPECT_EQ(requestsTo("/scripts/2.2.1_2.2.2/3_c.sql"), 0u);
  std::vector<std::string> sent = alerts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent, Contains(AllOf(StartsWith("下载更新脚本出错，租户：ShopT100 分店:S01 错误："),
                                   HasSubstr("文件：" + sim->Base() + "/scripts/2.2.1_2.2.2/2_b.sql"))));
  EXPECT_THAT(sent, Contains("----下载更新脚本失败，租户：ShopT100 分店:S01 脚本版本：1---3"));

  // The next check tries again and succeeds.
  sim->Faults({{"/scripts/2.2.1_2.2.2/2_b.sql", nlohmann::json::object()}});
  UpdateSQLVerion(*db);
  settle();
  EXPECT_THAT(staged(), ElementsAre("1_a.sql", "2_b.sql", "3_c.sql"));
  EXPECT_EQ(row(model::kVersionBef).SQLAmount, 3);
}

TEST_F(UpgradeTest, ABatchShorterThanItsCountIsNotStaged) {
  batches({{{"start", "2.2.1"},
            {"end", "2.2.2"},
            {"scripts", {script("1_a.sql", kCreate), script("2_b.sql", kFill)}},
            {"data", {{"sqlAmount", 3}}}}});
  publish("2.2.2");
  UpdateSQLVerion(*db);
  settle();
  EXPECT_FALSE(hasRow(model::kVersionBef));
  EXPECT_THAT(staged(), IsEmpty());
  EXPECT_THAT(alerts(), ElementsAre("----下载更新脚本失败，租户：ShopT100 分店:S01 脚本版本：1---2"));
}

TEST_F(UpgradeTest, ReleasesWithoutScriptsMoveUpAndBackAtOnce) {
  // The batch description arrives as JSON text.
  batches({{{"start", "2.2.1"}, {"end", "2.3.0"}, {"dataAs", "text"}, {"scripts", nlohmann::json::array()}}});
  publish("2.3.0");
  UpdateSQLVerion(*db);
  settle();
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.3.0");
  EXPECT_EQ(row(model::kVersionCur).UpdateVerSum, 2300);
  EXPECT_EQ(row(model::kVersionLast).UpdateVer, "2.2.1");
  EXPECT_EQ(systemVersion(), "2.3.0");
  EXPECT_THAT(alerts(), ElementsAre("----软件版本升级成功。 ，租户：ShopT100 分店:S01  升级版本： 2.2.1-->2.3.0  无升级脚本"));

  sim->Reset();
  publish("2.2.1");
  UpdateSQLVerion(*db);
  settle();
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_EQ(row(model::kVersionCur).State, model::kStateNormal);
  EXPECT_FALSE(hasRow(model::kVersionLast));
  EXPECT_EQ(systemVersion(), "2.2.1");
  EXPECT_THAT(alerts(), ElementsAre("----软件版本降级成功。 ，租户：ShopT100 分店:S01  降级版本： 2.3.0-->2.2.1  无降级脚本"));
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 0u);
}

TEST_F(UpgradeTest, AnOlderOrEqualNumberedReleaseOnlyDropsAStagedUpgrade) {
  stage(nlohmann::json::array({script("1_create.sql", kCreate)}));
  sim->Reset();
  // 2.1.10 and 2.2.0 are not newer than 2.2.1 by number; 2.1.11 is 2.2.1's number.
  for (const char* published : {"2.2.0", "2.1.11"}) {
    publish(published);
    UpdateSQLVerion(*db);
    settle();
    EXPECT_FALSE(hasRow(model::kVersionBef)) << published;
    EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1") << published;
  }
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 0u);
}

TEST_F(UpgradeTest, AFailedStateOnlyRaisesItsAlert) {
  run("update gorp_version set state = N'异常' where type = 'CUR'");
  publish("2.2.2");
  for (int i = 0; i < 2; ++i) UpdateSQLVerion(*db);
  settle();
  EXPECT_THAT(alerts(), ElementsAre("----客户本地库版本状态异常：异常，租户：ShopT100 分店:S01 请及时处理！",
                                    "----客户本地库版本状态异常：异常，租户：ShopT100 分店:S01 请及时处理！"));
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 0u);
}

TEST_F(UpgradeTest, ScriptServiceFailuresChangeNothing) {
  publish("2.2.2");
  for (const nlohmann::json& fault : {nlohmann::json{{"status", 200}, {"body", "<html>busy</html>"}},
                                      nlohmann::json{{"status", 200}, {"body", R"({"code":5,"msg":"no"})"}},
                                      nlohmann::json{{"status", 200}, {"body", R"({"code":0,"data":null})"}},
                                      nlohmann::json{{"status", 200}, {"body", R"({"code":0,"data":"[1,"})"}}}) {
    sim->Faults({{"/reg-rest/api/sql/download", fault}});
    UpdateSQLVerion(*db);
    settle();
    EXPECT_FALSE(hasRow(model::kVersionBef)) << fault.dump();
    EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1") << fault.dump();
  }
  EXPECT_THAT(alerts(), IsEmpty());
}

TEST_F(UpgradeTest, MigrateRefusesWhatItCannotRun) {
  publish("2.2.1");
  struct Case {
    std::string body, from, method;
    int status;
    std::string reply;
  } cases[] = {
      {"2.2.1", "192.168.1.20", "POST", 403, "只接受本机和设置 MigrateAllowedAddresses 所列地址的升级请求！\n"},
      {"2.2.1", "127.0.0.1", "GET", 200, ""},
      {"", "127.0.0.1", "POST", 400, "版本不能为空！\n"},
      {"2.2.9", "127.0.0.1", "POST", 400, "版本验证错误！\n"},
      {"2.2.1 ", "::1", "POST", 400, "版本验证错误！\n"},
      {"2.2.1", "::ffff:127.0.0.1", "POST", 200, "ok\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.body, c.from, c.method), std::make_pair(c.status, c.reply)) << c.body << " from " << c.from;
  }
  util::AppSettings.MigrateAllowedAddresses = "10.0.0.5, 192.168.1.20";
  EXPECT_EQ(post("2.2.1", "192.168.1.20"), std::make_pair(200, std::string("ok\n")));

  // Newer than CUR with nothing staged.
  publish("2.2.2");
  EXPECT_EQ(post("2.2.2"), std::make_pair(400, std::string("脚本迁移失败！ 脚本未准备就绪 请检查\n")));
  EXPECT_THAT(alerts(), IsEmpty());
}

TEST_F(UpgradeTest, AStagedUpgradeRunsAndADowngradeTakesItBackInReverse) {
  stage({script("1_create.sql", kCreate), script("2_fill.sql", kFill)});
  sim->Reset();
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(value("select count(*) from T_UP"), "1");
  model::GorpVersion cur = row(model::kVersionCur);
  EXPECT_EQ(cur.UpdateVer, "2.2.2");
  EXPECT_EQ(cur.State, model::kStateNormal);
  EXPECT_EQ(cur.SQLAmount, 2);
  EXPECT_EQ(row(model::kVersionLast).UpdateVer, "2.2.1");
  EXPECT_FALSE(hasRow(model::kVersionBef));
  EXPECT_EQ(systemVersion(), "2.2.2");
  EXPECT_THAT(alerts(), ElementsAre("----软件脚本升级成功。 ，租户：ShopT100 分店:S01  升级版本： 2.2.1-->2.2.2  升级脚本：1-->2 "));
  // Asked again: nothing to do.
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));

  sim->Reset();
  publish("2.2.1");
  EXPECT_EQ(post("2.2.1"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(value("select count(*) from sys.tables where name = 'T_UP'"), "0");
  cur = row(model::kVersionCur);
  EXPECT_EQ(cur.UpdateVer, "2.2.1");
  EXPECT_EQ(cur.SQLAmount, 0);
  EXPECT_FALSE(hasRow(model::kVersionLast));
  EXPECT_EQ(systemVersion(), "2.2.1");
  EXPECT_THAT(alerts(), ElementsAre("----软件脚本降级成功。 ，租户：ShopT100 分店:S01  降级版本： 2.2.2-->2.2.1  降级脚本：1-->2 "));
}

TEST_F(UpgradeTest, AFailingScriptLeavesTheNewReleaseMarkedFailed) {
  // A long file name makes the runner's error text longer than err_msg holds.
  const std::string longName = "2_" + std::string(240, 'x') + ".sql";
  stage({script("1_create.sql", kCreate), script(longName, kBroken)});
  sim->Reset();
  auto [status, reply] = post("2.2.2");
  EXPECT_EQ(status, 400);
  EXPECT_THAT(reply, AllOf(StartsWith("脚本升级发生错误: "), HasSubstr(longName)));
  EXPECT_EQ(value("select count(*) from T_UP"), "0");  // the first script stays applied

  model::GorpVersion cur = row(model::kVersionCur);
  EXPECT_EQ(cur.UpdateVer, "2.2.2");
  EXPECT_EQ(cur.State, model::kStateFailed);
  EXPECT_THAT(cur.ErrMsg, StartsWith("执行脚本升级发生异常:脚本升级发生错误: "));
  EXPECT_EQ(row(model::kVersionLast).UpdateVer, "2.2.1");
  EXPECT_EQ(systemVersion(), "V2.2.1 (build 7)");
  std::vector<std::string> sent = alerts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], StartsWith("----软件脚本升级失败。 ，租户：ShopT100 分店:S01  升级版本： 2.2.1-->2.2.2   升级脚本：1-->2  异常信息： 脚本升级发生错误: "));

  // Every later request answers with the recorded failure.
  EXPECT_EQ(post("2.2.2"), std::make_pair(400, cur.ErrMsg + "\n"));
}

TEST_F(UpgradeTest, RunsWaitForTheScriptFolder) {
  std::unique_lock held(ScriptFolderMutex());
  Error err = Migrate(*db, std::chrono::milliseconds(50));
  EXPECT_EQ(err.Text(), "脚本迁移失败！ 另一次脚本下载或升级仍在进行，请稍后再试");
}

TEST_F(UpgradeTest, OneBatchIsFetchedAtATimeAndAStagingWaitsForTheFolderOnlySoLong) {
  batches({{{"start", "2.2.1"}, {"end", "2.2.2"}, {"scripts", {script("1_a.sql", kCreate)}}}});
  // The script's answer is held until the second check has been turned away.
  sim->Faults({{"/scripts/*", {{"hold", true}, {"times", 1}}}});
  publish("2.2.2");
  tenvo::testing::LogCapture capture;
  UpdateSQLVerion(*db);
  for (int i = 0; i < 6000 && requestsTo("/scripts/2.2.1_2.2.2/1_a.sql") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(requestsTo("/scripts/2.2.1_2.2.2/1_a.sql"), 1u);
  UpdateSQLVerion(*db);
  EXPECT_THAT(capture.text(), HasSubstr("\t上一次的脚本下载还没有结束，本次不再下载\t"));
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 1u);
  sim->Release();
  settle();
  EXPECT_EQ(row(model::kVersionBef).UpdateVer, "2.2.2");
  EXPECT_THAT(staged(), ElementsAre("1_a.sql"));

  // While a run holds the script folder a staging gives up after its wait,
  // fetching nothing and leaving the staged scripts as they are.
  std::unique_lock held(ScriptFolderMutex());
  DownloadSQL batch;
  batch.sqlAmount = 1;
  batch.vers.push_back({"2.2.3.1", sim->Base() + "/scripts/2.2.2_2.2.3/1_b.sql", 2231, "2.2.3"});
  downSQLFile(*db, batch, std::chrono::milliseconds(50));
  EXPECT_THAT(capture.text(), HasSubstr("\t脚本目录正被升级运行占用，本次不下载脚本，下次再试\t"));
  EXPECT_EQ(requestsTo("/scripts/2.2.2_2.2.3/1_b.sql"), 0u);
  EXPECT_THAT(staged(), ElementsAre("1_a.sql"));
}

TEST_F(UpgradeTest, HostileBatchRepliesAreRefusedAndChangeNothing) {
  util::AppSettings.RestReplyMaxBytes = 1 << 20;
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* what;
    nlohmann::json fault;
    const char* error;
  } cases[] = {
      {"nested 100,000 deep", {{"body", "{\"code\":0,\"data\":" + deep + "}"}}, "nested deeper than 64 levels"},
      {"batch text nested 100,000 deep", {{"body", nlohmann::json{{"code", 0}, {"data", deep}}.dump()}},
       "nested deeper than 64 levels"},
      {"over the bound", {{"body", "{\"code\":0,\"msg\":\"" + std::string(2 << 20, 'm') + "\"}"}},
       "more than the limit of 1048576"},
      {"endless", {{"endless", true}}, "larger than the limit of 1048576 bytes"},
      {"without length", {{"noLength", true}}, "no length and no chunked framing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->Reset();
    sim->Faults({{"/reg-rest/api/sql/download", c.fault}});
    publish("2.2.2");
    tenvo::testing::LogCapture capture;
    UpdateSQLVerion(*db);
    settle();
    EXPECT_THAT(capture.text(), HasSubstr(c.error));
    EXPECT_FALSE(hasRow(model::kVersionBef));
    EXPECT_THAT(staged(), IsEmpty());
    EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  }
}

}  // namespace
}  // namespace tenvo::migrate
