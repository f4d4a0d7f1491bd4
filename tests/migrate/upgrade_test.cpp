// The schema upgrade as the service runs it: the start-up records, the
// upgrade check that stages a published batch from the vendor simulator, and
// the runs requested over "/migrate" (handler called in-process), against the
// shop database emulator (in-process, or through ODBC and its TDS endpoint).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>

#include "log/logger.h"
#include "migrate/background.h"
#include "migrate/initialization.h"
#include "migrate/migrate_run.h"
#include "migrate/update_check.h"
#include "model/client_app_version.h"
#include "model/gorp_version.h"
#include "platform/platform.h"
#include "support/faulty_database.h"
#include "support/client_app_version_table.h"
#include "support/shop_db_fixture.h"
#include "support/vendor_sim.h"
#include "util/alert.h"
#include "util/identity.h"

namespace tenvo::migrate {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using tenvo::testing::LogCapture;
using tenvo::testing::WriteFile;

// Follows a release through the gorp_version records: CUR is the installed one, BEF a staged one,
// LAST the one before. publish() names a release in client_app_version, UpdateSQLVerion() compares
// it with CUR and may stage scripts, and post() asks MigrateServer() to run them. Staging and
// alerts work on background threads, so a test calls settle() before it reads records, files or
// alerts. The simulator and the stop flag behind StopRuns() and AllowRuns() outlive a single test,
// which is why SetUp() puts both back.
constexpr const char* kChat = "10000000000000000001";

// Script texts by name; the Down parts undo in reverse order only.
constexpr const char* kCreate =
    "-- +migrate Up\ncreate table T_UP (F_ID int not null primary key)\nGO\n"
    "-- +migrate Down\ndrop table T_UP\nGO\n";
// Needs the table from kCreate. F_ID is the primary key, so applying this script twice fails
// instead of passing unnoticed, and its Down part fails if the table was dropped first.
constexpr const char* kFill =
    "-- +migrate Up\ninsert into T_UP (F_ID) values (1);\n"
    "-- +migrate Down\ndelete from T_UP where F_ID = 1;\n";
// Well formed, so it passes parsing and fails only when the database runs it.
constexpr const char* kBroken = "-- +migrate Up\ninsert into T_NO_SUCH_TABLE (F_ID) values (1);\n";
// Adds a second row: count(*) of T_UP is 1 after kFill and 2 once this script has run too.
constexpr const char* kFillMore =
    "-- +migrate Up\ninsert into T_UP (F_ID) values (2);\n"
    "-- +migrate Down\ndelete from T_UP where F_ID = 2;\n";

// A log sink that asks the runs to stop when a line containing `trigger` is
// written. The runner logs each script on the run's own thread just before it
// runs it, so the stop comes while that script runs, every time.
class StopWhenLogged : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit StopWhenLogged(std::string trigger) : trigger_(std::move(trigger)) {}

 protected:
  // The base sink calls this with its mutex held, so nothing reached from here may log to the same
  // sink, or the thread would wait for itself.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is not null-terminated, so the view is built from pointer and length.
    if (std::string_view(msg.payload.data(), msg.payload.size()).find(trigger_) != std::string_view::npos) {
      StopRuns();
    }
  }
  // Nothing is buffered here, so there is nothing to write out.
  void flush_() override {}

 private:
  std::string trigger_;
};

// An address as the HTTP service gives a caller's: IPv4 dotted, else IPv6.
std::string addressText(const std::array<uint8_t, 16>& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](uint8_t x) { return x == 0; }) && a[10] == 0xff &&
                      a[11] == 0xff;
  if (mapped) return inet_ntop(AF_INET, a.data() + 12, buf, sizeof buf);
  return inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
}
// Starts each test at release 2.2.1 with empty script folders and no staged release. The helpers
// read records through db and query the shop's tables through shop, so a test can hand a failing
// wrapper to the code under test and still see what was really stored.
class UpgradeTest : public tenvo::testing::ShopDbTest {
 protected:
  // One simulator for the suite, in a folder of its own.
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time out of each other's folder.
    simDir = fs::temp_directory_path() / ("upgrade-test-vendorsim-" + std::to_string(::getpid()));
    fs::create_directories(simDir);
    sim = new tenvo::testing::VendorSim();
    // Start() gives an error text, empty on success. The token matches options.Settings.RestToken
    // below; alerts() checks that the alerts carried it.
    ASSERT_EQ(sim->Start(simDir, {"--token", "tok"}), "");
  }
  static void TearDownTestSuite() {
    delete sim;
    sim = nullptr;
    // With an error code the removal does not throw, so a leftover folder cannot fail the suite.
    std::error_code ec;
    fs::remove_all(simDir, ec);
  }

  void SetUp() override {
    ShopDbTest::SetUp();
    run(tenvo::testing::kClientAppVersionTableSql);
    // The text around the number matters. Start-up takes 2.2.1 out of it and leaves T_SYSTEM
    // alone, while an upgrade writes the bare number, so "V2.2.1 (build 7)" later proves that
    // nobody wrote the row.
    run("insert into T_SYSTEM (F_ID, F_VALUE) values ('Version', N'V2.2.1 (build 7)')");
    options = util::ServiceOptions();
    options.Settings.RestBaseURL = sim->Base();
    options.Settings.RestToken = "tok";
    options.Settings.UpgradeChatID = kChat;
    // Alerts print these parts joined as "ShopT100 分店:S01", which the expected texts below repeat.
    options.Identity = {"T100", "S01", "", "Shop"};
    // A stop asked for by an earlier test in this process would otherwise refuse the runs of this
    // one.
    AllowRuns();
    // Forgets the requests and alerts of earlier tests; the exact counts below depend on it.
    sim->Reset();
    // Has to follow the T_SYSTEM insert: without a version there the start-up ends the process.
    Initialization(*db);
  }
  void TearDown() override {
    // Background jobs were handed *db, so they must be finished before the base class tears down.
    settle();
    AllowRuns();
    ShopDbTest::TearDown();
  }

  // Waits for the threads the upgrade started and for their alerts.
  void settle() {
    // Jobs first, alerts second: a job may send an alert as its last act, so a count of alerts
    // taken earlier could be zero too soon.
    ASSERT_TRUE(WaitBackground(std::chrono::seconds(30)));
    // Waits up to 3000 times 10 ms, about 30 seconds, and then returns without failing; a late
    // alert shows up as a mismatch in the test that expected it.
    for (int i = 0; i < 3000 && util::AlertsInFlight() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The published front-end server package, as the package download leaves it.
  void publish(const std::string& version) {
    // Leaves one published row at a time, whatever was published before.
    run("delete from client_app_version");
    // The version is pasted into the SQL text, so it must not contain a quote.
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
    // A missing record is no failure here; the caller then compares what GetByType() returned
    // beside its error. Other database errors fail the test without ending it.
    if (err && !err.IsNotFound()) ADD_FAILURE() << err.Text();
    return r;
  }
  // Any error other than "not found" counts as having the row, so an EXPECT_FALSE on this cannot
  // pass because the query itself broke.
  bool hasRow(const char* type) { return !model::GorpVersion(db.get()).GetByType(type).err.IsNotFound(); }
  // The first value of the query's first row, as text.
  std::string value(const std::string& sql) {
    auto [t, err] = db::QueryAll(*shop, sql);
    EXPECT_FALSE(err) << err.Text() << "\n" << sql;
    // No row gives an empty string, which then fails the caller's comparison instead of reading
    // past the end.
    return t.rows.empty() || t.rows[0].empty() ? "" : db::AsText(t.rows[0][0]);
  }
  std::string systemVersion() { return value("select F_VALUE from T_SYSTEM where F_ID = 'Version'"); }
  // The scripts gorp_migrations lists, in name order, ";" between.
  std::string migrations() {
    auto [t, err] = db::QueryAll(*shop, "select id from gorp_migrations order by id");
    EXPECT_FALSE(err) << err.Text();
    std::string out;
    for (const db::Row& r : t.rows) out += (out.empty() ? "" : ";") + db::AsText(r[0]);
    return out;
  }

  std::vector<std::string> alerts() {
    std::vector<std::string> out;
    for (const auto& a : sim->Alerts()) {
      // Checked on every read, so each test that looks at its alerts also proves they went to the
      // right chat with the right token.
      EXPECT_EQ(a.value("chatID", ""), kChat);
      EXPECT_TRUE(a.value("authorized", false));
      out.push_back(a.value("content", ""));
    }
    return out;
  }
  size_t requestsTo(const std::string& path) {
    return sim->Admin("/sim/requests?path=" + path).size();
  }
  // Requests for script files, of any batch.
  size_t scriptRequests() {
    size_t n = 0;
    // rfind() with position 0 tests for a prefix, and the comparison adds 1 or 0 to the count.
    for (const auto& r : sim->Admin("/sim/requests")) n += r.value("path", "").rfind("/scripts/", 0) == 0;
    return n;
  }
  std::vector<std::string> staged() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("db-migrate/sqls")) names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting lets the tests compare with an exact list.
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
    // The handler is called on the test's thread with the caller's address set by hand, so
    // addresses this machine does not have can be tried.
    MigrateServer(*db, options, req, res);
    // When post() returns, the alerts caused by the request have arrived and may be compared at
    // once.
    settle();
    return {res.status, res.body};
  }

  // Stages 2.2.1 → 2.2.2 with the given scripts through the upgrade check.
  void stage(const nlohmann::json& scripts) {
    batches({{{"start", "2.2.1"}, {"end", "2.2.2"}, {"scripts", scripts}}});
    publish("2.2.2");
    // Returns before the scripts are there; the download goes on in the background until settle()
    // has waited for it.
    UpdateSQLVerion(*db, options);
    settle();
    ASSERT_EQ(row(model::kVersionBef).UpdateVer, "2.2.2");
  }

  // The records and T_SYSTEM once the upgrade 2.2.1 → 2.2.2 of that many
  // scripts is done.
  void expectUpgraded(int64_t scripts) {
    // Success shifts the records by one place: the staged release becomes CUR, the old CUR becomes
    // LAST, and BEF is gone. T_SYSTEM gets the bare version number.
    model::GorpVersion cur = row(model::kVersionCur);
    EXPECT_EQ(cur.UpdateVer, "2.2.2");
    EXPECT_EQ(cur.State, model::kStateNormal);
    EXPECT_EQ(cur.SQLAmount, scripts);
    EXPECT_EQ(row(model::kVersionLast).UpdateVer, "2.2.1");
    EXPECT_FALSE(hasRow(model::kVersionBef));
    EXPECT_EQ(systemVersion(), "2.2.2");
  }

  // Stages 2.2.1 → 2.2.2 with three scripts and runs it, with a stop asked
  // for while the second script runs: the run ends after that script.
  void interruptedAfterTwo() {
    stage({script("1_create.sql", kCreate), script("2_fill.sql", kFill), script("3_more.sql", kFillMore)});
    // A failed ASSERT inside stage() returns from stage() alone, so it has to be looked for here.
    // The callers of this helper do the same.
    if (HasFatalFailure()) return;
    // Drops the request and alert of the staging, so the tests see only what the run and later
    // steps cause.
    sim->Reset();
    // The stop arrives when script 2 is announced. Script 2 still completes and script 3 is not
    // begun, hence 2 done and 1 left in the answer.
    tenvo::log::Logger.setSink(std::make_shared<StopWhenLogged>("执行脚本：2_fill.sql"));
    auto answer = post("2.2.2");
    // Taken off before the ASSERT, which may return early; a sink left in place would stop the
    // resumed run.
    tenvo::log::Logger.setSink(nullptr);
    ASSERT_EQ(answer, std::make_pair(400, std::string("脚本升级发生错误: 服务停止，运行在脚本之间结束；已完成 2 个，"
                                                     "未执行 1 个\n")));
  }

  // What the upgrade work is given: the simulator's address and token, the
  // upgrade chat, client "Shop" of tenant "T100", shop "S01".
  util::ServiceOptions options;

  // Made in SetUpTestSuite() and deleted in TearDownTestSuite(); tests use the pointer without
  // owning it.
  static fs::path simDir;
  static tenvo::testing::VendorSim* sim;
};

fs::path UpgradeTest::simDir;
tenvo::testing::VendorSim* UpgradeTest::sim = nullptr;

TEST_F(UpgradeTest, FirstStartRecordsTheSystemVersionOnceAndSetsUpTheFolders) {
  model::GorpVersion cur = row(model::kVersionCur);
  EXPECT_EQ(cur.UpdateVer, "2.2.1");
  // The parts of a version weigh 1000, 100, 10 and 1: 2*1000 + 2*100 + 1*10 = 2210. Releases are
  // ordered by this sum.
  EXPECT_EQ(cur.UpdateVerSum, 2210);
  EXPECT_EQ(cur.State, model::kStateNormal);
  EXPECT_EQ(cur.SQLAmount, 0);
  EXPECT_FALSE(db::IsNull(cur.Datetime));
  EXPECT_TRUE(fs::is_directory("db-migrate/sqls"));
  EXPECT_TRUE(fs::is_directory("db-migrate/back"));
  EXPECT_TRUE(model::GorpMigrations(db.get()).Exists());

  // CUR exists by now, so a second start keeps 2.2.1 although T_SYSTEM says 3.0.0. Were it read
  // again, a changed T_SYSTEM could skip an upgrade.
  run("update T_SYSTEM set F_VALUE = N'3.0.0' where F_ID = 'Version'");
  Initialization(*db);
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_FALSE(hasRow(model::kVersionBef));
  EXPECT_FALSE(hasRow(model::kVersionLast));
}

// In-process only: a child that ends the process must not leave an emulator
// endpoint behind holding the death test's pipe.
// A background job counts as done only once what it captured is gone: a
// claim released by its destructor (a folder being downloaded into, say) is
// free when WaitBackground returns. The destructor dawdles so that a count
// taken before it would be seen.
TEST(BackgroundTest, AJobIsDoneOnlyOnceWhatItCapturedIsReleased) {
  struct Claim {
    std::atomic<bool>* released;
    ~Claim() {
      // The flag is set after the object is made, so a Claim without one must be destroyed
      // quietly.
      if (!released) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      released->store(true);
    }
  };
  for (int i = 0; i < 3; ++i) {
    std::atomic<bool> released{false};
    auto claim = std::make_shared<Claim>();
    claim->released = &released;
    // The claim is moved, not copied. A reference kept in the test would delay the destructor to
    // the end of the loop body, and released would still be false at the check.
    StartBackground([claim = std::move(claim)] {});
    ASSERT_TRUE(WaitBackground(std::chrono::seconds(30)));
    EXPECT_TRUE(released.load()) << "run " << i;
  }
}

TEST(InitializationDeathTest, ASystemVersionWithoutDigitsStopsTheProcess) {
  // This style starts the test program afresh for the child instead of going on in a fork of a
  // process that may have threads. The lines before EXPECT_DEATH therefore run in the child as
  // well, in a scratch folder of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tenvo::testing::ScratchDir dir;
  auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(shop->RunScript(tenvo::testing::kControlTables));
  // Start-up looks for a number in the text; "unknown" has none, so no CUR record can be made.
  ASSERT_FALSE(shop->RunScript("insert into T_SYSTEM (F_ID, F_VALUE) values ('Version', N'unknown')"));
  EXPECT_DEATH(Initialization(*shop), "获取不到版本信息,请检查system表中版本配置");
}

TEST_F(UpgradeTest, APublishedBatchIsStagedAndAnnouncedOnce) {
  stage({script("1_create.sql", kCreate), script("2_fill.sql", kFill)});
  EXPECT_THAT(staged(), ElementsAre("1_create.sql", "2_fill.sql"));
  model::GorpVersion bef = row(model::kVersionBef);
  // 2*1000 + 2*100 + 2*10 = 2220, ten above the 2210 of CUR, which is what makes it an upgrade.
  EXPECT_EQ(bef.UpdateVerSum, 2220);
  EXPECT_EQ(bef.SQLAmount, 2);
  EXPECT_EQ(bef.MinSQLVer + "---" + bef.MaxSQLVer, "1---2");
  EXPECT_EQ(bef.State, model::kStateNormal);
  EXPECT_THAT(alerts(), ElementsAre("----下载更新脚本成功，租户：ShopT100 分店:S01 脚本版本1---2  等待TORVO重启升级！"));
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 1u);

  // The batch is staged: later checks neither ask nor download again.
  UpdateSQLVerion(*db, options);
  settle();
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 1u);
  EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(UpgradeTest, AFailedDownloadRestoresThePreviousStaging) {
  // Plays the part of an older staging that must come back unchanged.
  WriteFile("db-migrate/sqls/0_before.sql", kCreate);
  batches({{{"start", "2.2.1"},
            {"end", "2.2.2"},
            {"scripts", {script("1_a.sql", kCreate), script("2_b.sql", kFill), script("3_c.sql", kFill)}}}});
  // The second of three scripts fails, so one file has already arrived and has to disappear again,
  // and the third must not be asked for.
  sim->Faults({{"/scripts/2.2.1_2.2.2/2_b.sql", {{"status", 500}}}});
  publish("2.2.2");
  UpdateSQLVerion(*db, options);
  settle();

  EXPECT_THAT(staged(), ElementsAre("0_before.sql"));
  EXPECT_FALSE(hasRow(model::kVersionBef));
  EXPECT_EQ(requestsTo("/scripts/2.2.1_2.2.2/3_c.sql"), 0u);
  std::vector<std::string> sent = alerts();
  ASSERT_EQ(sent.size(), 2u);
  // Two alerts are sent, one for the file and one for the batch. Each is looked for anywhere in
  // the list, so their order does not matter.
  EXPECT_THAT(sent, Contains(AllOf(StartsWith("下载更新脚本出错，租户：ShopT100 分店:S01 错误："),
                                   HasSubstr("文件：" + sim->Base() + "/scripts/2.2.1_2.2.2/2_b.sql"))));
  EXPECT_THAT(sent, Contains("----下载更新脚本失败，租户：ShopT100 分店:S01 脚本版本：1---3"));

  // The next check tries again and succeeds.
  sim->Faults({{"/scripts/2.2.1_2.2.2/2_b.sql", nlohmann::json::object()}});
  UpdateSQLVerion(*db, options);
  settle();
  // A completed staging replaces the folder's content: 0_before.sql is gone, not mixed in with the
  // new scripts.
  EXPECT_THAT(staged(), ElementsAre("1_a.sql", "2_b.sql", "3_c.sql"));
  EXPECT_EQ(row(model::kVersionBef).SQLAmount, 3);
}

TEST_F(UpgradeTest, ABatchShorterThanItsCountIsNotStaged) {
  batches({{{"start", "2.2.1"},
            {"end", "2.2.2"},
            {"scripts", {script("1_a.sql", kCreate), script("2_b.sql", kFill)}},
            {"data", {{"sqlAmount", 3}}}}});
  publish("2.2.2");
  UpdateSQLVerion(*db, options);
  settle();
  EXPECT_FALSE(hasRow(model::kVersionBef));
  EXPECT_THAT(staged(), IsEmpty());
  // The count is compared with the list before the first download, so a short batch costs no
  // script request.
  EXPECT_EQ(scriptRequests(), 0u);
  EXPECT_THAT(alerts(), ElementsAre("----脚本批次不能用于本次升级，未下载。 ，租户：ShopT100 分店:S01  发布版本： 2.2.2  "
                                    "原因：sqlAmount 3 与脚本列表的 2 个脚本不符"));
}

TEST_F(UpgradeTest, ReleasesWithoutScriptsMoveUpAndBackAtOnce) {
  // The batch description arrives as JSON text.
  batches({{{"start", "2.2.1"}, {"end", "2.3.0"}, {"dataAs", "text"}, {"scripts", nlohmann::json::array()}}});
  publish("2.3.0");
  UpdateSQLVerion(*db, options);
  settle();
  // Nobody posted to "/migrate": with no scripts to run, the check itself moves the records.
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.3.0");
  EXPECT_EQ(row(model::kVersionCur).UpdateVerSum, 2300);
  EXPECT_EQ(row(model::kVersionLast).UpdateVer, "2.2.1");
  EXPECT_EQ(systemVersion(), "2.3.0");
  EXPECT_THAT(alerts(), ElementsAre("----软件版本升级成功。 ，租户：ShopT100 分店:S01  升级版本： 2.2.1-->2.3.0  无升级脚本"));

  sim->Reset();
  publish("2.2.1");
  // 2.2.1 is the release in LAST and the current one brought no scripts, so going back is a change
  // of records alone. The script service is not asked, and LAST is used up.
  UpdateSQLVerion(*db, options);
  settle();
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_EQ(row(model::kVersionCur).State, model::kStateNormal);
  EXPECT_FALSE(hasRow(model::kVersionLast));
  EXPECT_EQ(systemVersion(), "2.2.1");
  EXPECT_THAT(alerts(), ElementsAre("----软件版本降级成功。 ，租户：ShopT100 分店:S01  降级版本： 2.3.0-->2.2.1  无降级脚本"));
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 0u);
}

TEST_F(UpgradeTest, AnOlderOrEqualNumberedReleaseOnlyDropsAStagedUpgrade) {
  // A brace list with one element could be taken as a copy of that script object, so the array is
  // spelled out.
  stage(nlohmann::json::array({script("1_create.sql", kCreate)}));
  sim->Reset();
  // 2.1.10 and 2.2.0 are not newer than 2.2.1 by number; 2.1.11 is 2.2.1's number.
  for (const char* published : {"2.2.0", "2.1.11"}) {
    // 2.2.0 sums to 2200, below 2210, and 2.1.11 to 2000 + 100 + 110 = 2210, which is equal. The
    // first drops the staged BEF; the second finds nothing staged and must leave CUR where it is.
    publish(published);
    UpdateSQLVerion(*db, options);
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
  // Two checks give two alerts: a failed state is reported again at each check until someone
  // clears it.
  for (int i = 0; i < 2; ++i) UpdateSQLVerion(*db, options);
  settle();
  EXPECT_THAT(alerts(), ElementsAre("----客户本地库版本状态异常：异常，租户：ShopT100 分店:S01 请及时处理！",
                                    "----客户本地库版本状态异常：异常，租户：ShopT100 分店:S01 请及时处理！"));
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 0u);
}

TEST_F(UpgradeTest, ScriptServiceFailuresChangeNothing) {
  publish("2.2.2");
  // The status is 200 in all four, so the body alone shows the failure: not JSON, an error code,
  // no data, and data whose text is cut-off JSON.
  for (const nlohmann::json& fault : {nlohmann::json{{"status", 200}, {"body", "<html>busy</html>"}},
                                      nlohmann::json{{"status", 200}, {"body", R"({"code":5,"msg":"no"})"}},
                                      nlohmann::json{{"status", 200}, {"body", R"({"code":0,"data":null})"}},
                                      nlohmann::json{{"status", 200}, {"body", R"({"code":0,"data":"[1,"})"}}}) {
    sim->Faults({{"/reg-rest/api/sql/download", fault}});
    UpdateSQLVerion(*db, options);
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
      {"2.2.1", "198.51.100.20", "POST", 403, "只接受本机和设置 MigrateAllowedAddresses 所列地址的升级请求！\n"},
      {"2.2.1", "127.0.0.1", "GET", 200, ""},
      {"", "127.0.0.1", "POST", 400, "版本不能为空！\n"},
      {"2.2.9", "127.0.0.1", "POST", 400, "版本验证错误！\n"},
      {"2.2.1 ", "::1", "POST", 400, "版本验证错误！\n"},
      {"2.2.1", "::ffff:127.0.0.1", "POST", 200, "ok\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(post(c.body, c.from, c.method), std::make_pair(c.status, c.reply)) << c.body << " from " << c.from;
  }
  // The setting is read from the options at the request, so the caller refused above is now let
  // in.
  options.Settings.MigrateAllowedAddresses = "10.0.0.5, 198.51.100.20";
  EXPECT_EQ(post("2.2.1", "198.51.100.20"), std::make_pair(200, std::string("ok\n")));

  // Newer than CUR with nothing staged.
  publish("2.2.2");
  // The body matches the published version and passes that check; what is missing is a BEF record
  // to run from.
  EXPECT_EQ(post("2.2.2"), std::make_pair(400, std::string("脚本迁移失败！ 脚本未准备就绪 请检查\n")));
  // Only the refused caller was alerted.
  EXPECT_THAT(alerts(), ElementsAre("----拒绝了升级请求：来源地址 198.51.100.20 不是本机地址，也不在 "
                                    "MigrateAllowedAddresses 中。 ，租户：ShopT100 分店:S01"));
}

TEST_F(UpgradeTest, ThisPCsOwnAddressesMayAskAndARefusedCallerIsAlertedOnceADay) {
  // Passed in by hand, so the table below does not depend on the network of the machine that runs
  // the test.
  const std::vector<std::array<uint8_t, 16>> own = {*platform::ParseIPAddress("192.168.1.7"),
                                                    *platform::ParseIPAddress("fe80::1")};
  const struct {
    const char* from;
    const char* allowed;
    bool ok;
  } cases[] = {
      {"192.168.1.7", "", true},          {"::ffff:192.168.1.7", "", true}, {"fe80::1", "", true},
      {"192.168.1.8", "", false},         {"192.168.1.8", "10.0.0.5, 192.168.1.8", true},
      {"10.0.0.5", "x,,10.0.0.5", true},  {"no address", "no address", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MigrateCallerAllowed(c.from, c.allowed, own), c.ok) << c.from << " / " << c.allowed;
  }

  // The interfaces this PC has, as the request finds them.
  publish("2.2.1");
  const auto addresses = platform::LocalInterfaceAddresses();
  // With an empty list the loop below would check nothing and still pass.
  ASSERT_FALSE(addresses.empty());
  for (const auto& a : addresses) {
    EXPECT_EQ(post("2.2.1", addressText(a)), std::make_pair(200, std::string("ok\n"))) << addressText(a);
  }

  // A caller from elsewhere: refused and logged every time, alerted once.
  LogCapture capture;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(post("2.2.1", "203.0.113.9").first, 403);
  EXPECT_THAT(alerts(), ElementsAre("----拒绝了升级请求：来源地址 203.0.113.9 不是本机地址，也不在 "
                                    "MigrateAllowedAddresses 中。 ，租户：ShopT100 分店:S01"));
  const std::string text = capture.text();
  size_t lines = 0;
  // Moving one byte past each match finds the next one; the loop ends when find() returns npos.
  for (size_t at = 0; (at = text.find("拒绝了升级请求，来源地址不在允许范围：203.0.113.9", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);

  // Entries that are no address are named at start-up.
  EXPECT_EQ(CheckMigrateAllowedAddresses("10.0.0.5, shop-pc,192.168.1.300 ::1"), 2u);
  EXPECT_THAT(capture.text(), HasSubstr("MigrateAllowedAddresses 中的这一项不是IP地址，已忽略：shop-pc\n"));
  EXPECT_THAT(capture.text(), HasSubstr("MigrateAllowedAddresses 中的这一项不是IP地址，已忽略：192.168.1.300\n"));
}

TEST_F(UpgradeTest, AStagedUpgradeRunsAndADowngradeTakesItBackInReverse) {
  stage({script("1_create.sql", kCreate), script("2_fill.sql", kFill)});
  sim->Reset();
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(value("select count(*) from T_UP"), "1");
  expectUpgraded(2);
  EXPECT_THAT(alerts(), ElementsAre("----软件脚本升级成功。 ，租户：ShopT100 分店:S01  升级版本： 2.2.1-->2.2.2  升级脚本：1-->2 "));
  // Asked again: nothing to do.
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));

  sim->Reset();
  publish("2.2.1");
  // The Down parts must run from last to first. Dropping T_UP first would make the delete of
  // 2_fill.sql fail, and the answer would not be "ok".
  EXPECT_EQ(post("2.2.1"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(value("select count(*) from sys.tables where name = 'T_UP'"), "0");
  model::GorpVersion cur = row(model::kVersionCur);
  EXPECT_EQ(cur.UpdateVer, "2.2.1");
  EXPECT_EQ(cur.SQLAmount, 0);
  EXPECT_FALSE(hasRow(model::kVersionLast));
  EXPECT_EQ(systemVersion(), "2.2.1");
  EXPECT_THAT(alerts(), ElementsAre("----软件脚本降级成功。 ，租户：ShopT100 分店:S01  降级版本： 2.2.2-->2.2.1  降级脚本：1-->2 "));
}

TEST_F(UpgradeTest, AFailingScriptLeavesTheNewReleaseMarkedFailed) {
  // A long file name makes the runner's error text longer than err_msg holds.
  const std::string longName = "2_" + std::string(240, 'x') + ".sql";
  // The first script works and the second cannot, so the run fails with part of the batch applied.
  stage({script("1_create.sql", kCreate), script(longName, kBroken)});
  sim->Reset();
  auto [status, reply] = post("2.2.2");
  EXPECT_EQ(status, 400);
  EXPECT_THAT(reply, AllOf(StartsWith("脚本升级发生错误: "), HasSubstr(longName)));
  EXPECT_EQ(value("select count(*) from T_UP"), "0");  // the first script stays applied

  model::GorpVersion cur = row(model::kVersionCur);
  // A run that failed in a script still moves CUR to the new release, marked failed, with the old
  // one in LAST. T_SYSTEM keeps its start-up text, since the release is not complete.
  EXPECT_EQ(cur.UpdateVer, "2.2.2");
  EXPECT_EQ(cur.State, model::kStateFailed);
  // The stored text is cut to what the column holds, so only its beginning is compared.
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
  // The last argument is the longest wait for the folder; 50 ms keeps the test short, as the lock
  // is not given up meanwhile.
  Error err = Migrate(*db, options, std::chrono::milliseconds(50));
  EXPECT_EQ(err.Text(), "脚本迁移失败！ 另一次脚本下载或升级仍在进行，请稍后再试");
}

TEST_F(UpgradeTest, OneBatchIsFetchedAtATimeAndAStagingWaitsForTheFolderOnlySoLong) {
  batches({{{"start", "2.2.1"}, {"end", "2.2.2"}, {"scripts", {script("1_a.sql", kCreate)}}}});
  // The script's answer is held until the second check has been turned away.
  sim->Faults({{"/scripts/*", {{"hold", true}, {"times", 1}}}});
  publish("2.2.2");
  tenvo::testing::LogCapture capture;
  UpdateSQLVerion(*db, options);
  // Waits up to a minute for the script request to arrive. settle() cannot be used here: the
  // answer is held, so the job would not end.
  for (int i = 0; i < 6000 && requestsTo("/scripts/2.2.1_2.2.2/1_a.sql") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(requestsTo("/scripts/2.2.1_2.2.2/1_a.sql"), 1u);
  UpdateSQLVerion(*db, options);
  // Read without settling: the second check is turned away inside the call, before it asks the
  // script service.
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
  // Called directly on the test's thread, so the outcome can be read as soon as it returns.
  downSQLFile(*db, options, batch, std::chrono::milliseconds(50));
  EXPECT_THAT(capture.text(), HasSubstr("\t脚本目录正被升级运行占用，本次不下载脚本，下次再试\t"));
  EXPECT_EQ(requestsTo("/scripts/2.2.2_2.2.3/1_b.sql"), 0u);
  EXPECT_THAT(staged(), ElementsAre("1_a.sql"));
}

TEST_F(UpgradeTest, HostileBatchRepliesAreRefusedAndChangeNothing) {
  // 1 << 20 is 1048576, the limit named in the expected errors.
  options.Settings.RestReplyMaxBytes = 1 << 20;
  // 200,000 characters are well under the size limit, so these replies are refused for their depth
  // alone. In the second case the brackets sit inside a string, and the nesting appears only when
  // that text is parsed in turn.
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
    // A fresh capture for each case, so an error logged by an earlier one cannot satisfy the
    // check.
    tenvo::testing::LogCapture capture;
    UpdateSQLVerion(*db, options);
    settle();
    EXPECT_THAT(capture.text(), HasSubstr(c.error));
    EXPECT_FALSE(hasRow(model::kVersionBef));
    EXPECT_THAT(staged(), IsEmpty());
    EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  }
}

TEST_F(UpgradeTest, AStoppedRunEndsBetweenScriptsAndItsNextRunGoesOnFromThere) {
  interruptedAfterTwo();
  if (HasFatalFailure()) return;
  EXPECT_EQ(value("select count(*) from T_UP"), "1");
  EXPECT_EQ(migrations(), "1_create.sql;2_fill.sql");
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_EQ(row(model::kVersionCur).State, model::kStateNormal);
  // BEF in the running state is the mark of an interrupted run, and the next run goes by it. CUR
  // stays on the old release in the normal state, because a stop is not a failure and raises no
  // alert.
  EXPECT_EQ(row(model::kVersionBef).State, model::kStateRunning);
  EXPECT_EQ(systemVersion(), "V2.2.1 (build 7)");
  EXPECT_THAT(alerts(), IsEmpty());
  // While the service stops no run starts.
  EXPECT_EQ(post("2.2.2"), std::make_pair(400, std::string("脚本迁移未开始：同步程序正在停止\n")));

  // The next start: the run applies what is left, each script once.
  AllowRuns();
  LogCapture capture;
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));
  EXPECT_THAT(capture.text(), HasSubstr("\t继续上次被中断的升级运行\t{\"升级版本\": \"2.2.2\", \"已执行脚本\": \"2\"}"));
  EXPECT_THAT(capture.text(), HasSubstr("\t执行脚本：3_more.sql\t"));
  // gorp_migrations lists the finished scripts, and the resumed run passes over them. Creating
  // T_UP a second time would fail.
  EXPECT_THAT(capture.text(), Not(HasSubstr("执行脚本：1_create.sql")));
  EXPECT_EQ(value("select count(*) from T_UP"), "2");
  // The amount is that of the whole batch, although this run applied one script.
  expectUpgraded(3);
  std::vector<std::string> sent = alerts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], StartsWith("----软件脚本升级成功。 ，租户：ShopT100 分店:S01  升级版本： 2.2.1-->2.2.2  "));
}

TEST_F(UpgradeTest, AnInterruptedRunHoldsItsReleaseUntilItIsFinished) {
  interruptedAfterTwo();
  if (HasFatalFailure()) return;
  // Lifts the stop, so the refusals below come from the interrupted run and not from a stopping
  // service.
  AllowRuns();

  // Newer and older releases published meanwhile neither replace nor drop
  // the interrupted run's scripts and records.
  for (const char* published : {"2.2.3", "2.2.0"}) {
    publish(published);
    LogCapture capture;
    // Without the interrupted run, 2.2.3 would be downloaded over the staged scripts and 2.2.0
    // would drop them. Either would lose what is needed to finish.
    UpdateSQLVerion(*db, options);
    settle();
    EXPECT_THAT(capture.text(), HasSubstr("上次升级运行被中断，尚未完成：完成之前不下载新的脚本，也不降级")) << published;
    EXPECT_EQ(row(model::kVersionBef).State, model::kStateRunning) << published;
  }
  EXPECT_EQ(requestsTo("/reg-rest/api/sql/download"), 0u);
  EXPECT_THAT(staged(), ElementsAre("1_create.sql", "2_fill.sql", "3_more.sql"));

  // A run for another release is refused, with an alert; nothing changes.
  publish("2.2.3");
  // 2.2.3 is the published version, so the request gets past the version check and is refused for
  // the unfinished 2.2.2.
  EXPECT_EQ(post("2.2.3"), std::make_pair(400, std::string("上次升级到 2.2.2 的运行被中断，尚未完成；本次请求的 2.2.3 "
                                                          "不能运行，请先完成 2.2.2 的升级\n")));
  EXPECT_THAT(alerts(), ElementsAre("----上次升级运行被中断，尚未完成，拒绝了新的升级请求。 ，租户：ShopT100 分店:S01  "
                                    "中断的升级版本： 2.2.2   本次请求版本2.2.3 "));
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_EQ(migrations(), "1_create.sql;2_fill.sql");

  // Its own release finishes it.
  publish("2.2.2");
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(value("select count(*) from T_UP"), "2");
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.2");
}

TEST_F(UpgradeTest, AFaultFoundBeforeTheFirstScriptLeavesTheRecordsAsTheyWere) {
  stage({script("1_create.sql", kCreate), script("2_fill.sql", kFill)});
  sim->Reset();
  // Changed after staging, so it is the run that finds the fault. The scripts are parsed before
  // the first one is executed: T_UP is not created although 1_create.sql is in order.
  WriteFile("db-migrate/sqls/2_fill.sql", "insert into T_UP (F_ID) values (1);\n");  // no Up or Down part
  auto [status, reply] = post("2.2.2");
  EXPECT_EQ(status, 400);
  EXPECT_THAT(reply, StartsWith("脚本升级发生错误: 脚本 2_fill.sql 格式错误"));
  EXPECT_EQ(value("select count(*) from sys.tables where name = 'T_UP'"), "0");
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  // Nothing was applied, so nothing is marked failed, and the upgrade can be asked for again once
  // the file is mended.
  EXPECT_EQ(row(model::kVersionCur).State, model::kStateNormal);
  EXPECT_EQ(row(model::kVersionBef).State, model::kStateNormal);
  std::vector<std::string> sent = alerts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0], StartsWith("----软件脚本升级失败。 ，租户：ShopT100 分店:S01  升级版本： 2.2.1-->2.2.2   "));
  EXPECT_THAT(sent[0], HasSubstr("格式错误"));

  // A wipe of gorp_migrations that fails is logged and ends the run there.
  WriteFile("db-migrate/sqls/2_fill.sql", kFill);
  // A new run empties this table before its first script; with the table gone that step fails, and
  // BEF must not be left marked as running.
  run("drop table gorp_migrations");
  LogCapture capture;
  std::tie(status, reply) = post("2.2.2");
  EXPECT_EQ(status, 400);
  EXPECT_THAT(reply, StartsWith("清空 gorp_migrations 失败："));
  EXPECT_THAT(capture.text(), HasSubstr("\t升级运行未能开始，没有执行任何脚本：清空 gorp_migrations 失败："));
  EXPECT_EQ(row(model::kVersionBef).State, model::kStateNormal);
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
}

TEST_F(UpgradeTest, ABatchThatDoesNotDescribeTheUpgradeChangesNothing) {
  publish("2.2.2");
  const std::string base = sim->Base() + "/scripts/2.2.1_2.2.2/";
  // Builds a correct description of 2.2.1 to 2.2.2 and changes the given fields, so each case has
  // one fault.
  auto reply = [&](const nlohmann::json& change) {
    nlohmann::json d = {{"maxSqlVer", "2"},         {"maxSqlVerSum", 2000},      {"minSqlVer", "1"},
                        {"minSqlVerSum", 1000},     {"sqlAmount", 2},            {"startSoftVer", "2.2.1"},
                        {"startSoftVerSum", 2210},  {"endSoftVer", "2.2.2"},     {"endSoftVerSum", 2220},
                        {"vers", {{{"url", base + "1_a.sql"}}, {{"url", base + "2_b.sql"}}}}};
    // A merge patch replaces an array as a whole, so a changed "vers" is the complete new list.
    // The cases that change it keep two scripts, which lets them pass the count check and reach
    // the check of the names.
    d.merge_patch(change);
    return nlohmann::json{{"code", 0}, {"data", d}}.dump();
  };
  const struct {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"no description", R"({"code":0,"data":{}})", "批次没有目标版本 (endSoftVer)"},
      {"another release", reply({{"endSoftVer", "2.2.3"}, {"endSoftVerSum", 2230}}), "批次的目标版本 2.2.3 不是发布的版本 2.2.2"},
      {"a number that does not follow", reply({{"endSoftVerSum", 2221}}),
       "endSoftVerSum 2221 不是 endSoftVer \"2.2.2\" 的版本号 2220"},
      {"a count off", reply({{"sqlAmount", 3}}), "sqlAmount 3 与脚本列表的 2 个脚本不符"},
      {"two scripts under one name", reply({{"vers", {{{"url", base + "x/1_a.sql"}}, {{"url", base + "y/1_A.sql"}}}}}),
       "两个脚本的文件名相同，后一个会覆盖前一个：1_A.sql"},
      {"a file the runner passes over", reply({{"vers", {{{"url", base + "1_a.sql"}}, {{"url", base + "2_b.txt"}}}}}),
       "脚本 \"2_b.txt\" 的文件名不以 .sql 结尾，不会被执行"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim->Reset();
    sim->Faults({{"/reg-rest/api/sql/download", {{"body", c.body}}}});
    LogCapture capture;
    // The same refusal twice: both are logged, and the second sends no further alert. The next
    // case has another reason and is alerted again.
    for (int i = 0; i < 2; ++i) UpdateSQLVerion(*db, options);
    settle();
    const std::string text = capture.text();
    EXPECT_THAT(text, HasSubstr("\t脚本批次不能用于本次升级，不下载：" + c.error));
    EXPECT_NE(text.find("不能用于本次升级"), text.rfind("不能用于本次升级"));  // logged at both checks
    std::vector<std::string> sent = alerts();
    ASSERT_EQ(sent.size(), 1u);  // alerted once
    EXPECT_THAT(sent[0], StartsWith("----脚本批次不能用于本次升级，未下载。 ，租户：ShopT100 分店:S01  发布版本： 2.2.2  原因：" +
                                    c.error));
    EXPECT_EQ(scriptRequests(), 0u);
    EXPECT_FALSE(hasRow(model::kVersionBef));
    EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
    EXPECT_FALSE(hasRow(model::kVersionLast));
    EXPECT_EQ(systemVersion(), "V2.2.1 (build 7)");
  }
}

TEST_F(UpgradeTest, TSystemHearsOfAReleaseOnlyOnceItsRecordsAreCommitted) {
  // Goes to the calls under test alone; row() and systemVersion() read past the wrapper and show
  // what was really committed.
  tenvo::testing::CommitFailingDatabase failing(*db, "delete from gorp_version");
  DownloadSQL batch;
  batch.endSoftVer = "2.3.0";
  batch.endSoftVerSum = 2300;
  noMigrateAutoUp(failing, options, row(model::kVersionCur), batch);
  settle();
  // Written before the commit, T_SYSTEM would now name 2.3.0 while the records still say 2.2.1.
  EXPECT_EQ(systemVersion(), "V2.2.1 (build 7)");
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_FALSE(hasRow(model::kVersionLast));

  // A staged upgrade whose scripts ran but whose records could not be committed.
  stage(nlohmann::json::array({script("1_create.sql", kCreate)}));
  sim->Reset();
  EXPECT_EQ(saveMigrate(failing, options, row(model::kVersionCur), "2.2.2").Text(),
            tenvo::testing::CommitFailingDatabase::kFailed);
  settle();
  EXPECT_EQ(systemVersion(), "V2.2.1 (build 7)");
  EXPECT_EQ(row(model::kVersionCur).UpdateVer, "2.2.1");
  EXPECT_EQ(row(model::kVersionBef).State, model::kStateRunning);  // the next run records it
  // Success is not announced either until the records are committed.
  EXPECT_THAT(alerts(), IsEmpty());
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));
  EXPECT_EQ(systemVersion(), "2.2.2");
}

// The "BEF" record of a complete batch that cannot be saved: logged, not
// announced, and the batch is fetched again at the next check.
TEST_F(UpgradeTest, AStagedBatchWhoseRecordCannotBeSavedIsLoggedAndNotAnnounced) {
  DownloadSQL batch;
  batch.endSoftVer = "2.2.2";
  batch.minSqlVer = "2.2.2.1";
  batch.maxSqlVer = "2.2.2.3";
  // Two places where saving can break: writing the new record, and reading by type.
  for (const char* failing : {"insert into gorp_version", "from gorp_version where [type]"}) {
    SCOPED_TRACE(failing);
    tenvo::testing::FailingDatabase broken(*db, failing);
    LogCapture capture;
    EXPECT_TRUE(SaveDate(broken, options, batch));
    EXPECT_THAT(capture.text(), HasSubstr(std::string("保存脚本下载记录发生错了！ 下次循环将重新下载injected failure on ") +
                                          failing + " 脚本版本:2.2.2.1---2.2.2.3"));
    settle();
    // hasRow() uses the working database, so this shows that no record was stored, not that it
    // could not be read.
    EXPECT_FALSE(hasRow(model::kVersionBef));
    EXPECT_THAT(alerts(), IsEmpty());
  }
}

TEST_F(UpgradeTest, AStagingOvertakenByARunFetchesNothing) {
  stage(nlohmann::json::array({script("1_create.sql", kCreate)}));
  EXPECT_EQ(post("2.2.2"), std::make_pair(200, std::string("ok\n")));
  sim->Reset();
  // Worked out from 2.2.1 before the run; staged after it.
  DownloadSQL batch;
  batch.endSoftVer = "2.2.2";
  batch.sqlAmount = 1;
  batch.vers.push_back({"1", sim->Base() + "/scripts/2.2.1_2.2.2/1_create.sql", 1000, "2.2.2"});
  LogCapture capture;
  // The last argument is the release the batch was worked out from. CUR has moved from 2.2.1 to
  // 2.2.2 since, so the batch is dropped before the first download, and no BEF appears for a
  // release already installed.
  downSQLFile(*db, options, batch, std::chrono::seconds(5), "2.2.1");
  EXPECT_THAT(capture.text(), HasSubstr("\t脚本批次已不再需要，不下载\t{\"升级版本\": \"2.2.2\", \"原因\": \"数据库已是 2.2.2\"}"));
  EXPECT_EQ(scriptRequests(), 0u);
  EXPECT_FALSE(hasRow(model::kVersionBef));
  // The staged file is left as it was: the folder is not cleared for a batch that is then not
  // fetched.
  EXPECT_THAT(staged(), ElementsAre("1_create.sql"));
}

}  // namespace
}  // namespace tenvo::migrate
