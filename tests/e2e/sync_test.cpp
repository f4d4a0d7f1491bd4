// The real tenvo-sync binary in debug mode, syncing the demo shop
// (tools/shopdb/fixtures/demo_shop.sql behind shopdb-server) with
// syncserver-sim, watched from outside as an operator would: the rows in
// both databases, the local pages /logs and /status, the exit status.
// Conditions are polled with generous deadlines; no sleep decides a result.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/rar_writer.h"
#include "support/rows_text.h"
#include "support/shopdb_server.h"
#include "support/syncserver_sim.h"
#include "support/test_support.h"
#include "support/vendor_sim.h"
#include "util/lumar_des.h"

namespace tenvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tenvo::testing::Process;
using tenvo::testing::RawHttp;
using tenvo::testing::ScratchDir;
using tenvo::testing::ShopDbFixturesDir;
using tenvo::testing::ShopDbServer;
using tenvo::testing::Simulator;
using tenvo::testing::TenvoSyncBinary;
using tenvo::testing::TestCerts;
using tenvo::testing::WriteFile;

// Everything here waits at most this long: a sanitizer build on a busy
// two-core machine runs a debug pass every second but several times slower.
constexpr auto kPatience = std::chrono::seconds(180);

constexpr const char* kShopId = "DEMO01";
constexpr const char* kPassword = "Sh0p;pw=1";

std::string sha256Hex(const std::string& data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

// How many alerts the vendor's relay took that begin with prefix.
size_t alerted(tenvo::testing::VendorSim& vendor, const std::string& prefix) {
  size_t n = 0;
  for (const auto& a : vendor.Alerts()) n += a.value("content", "").rfind(prefix, 0) == 0;
  return n;
}

// The body of an HTTP answer, "" without one.
std::string bodyOf(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The demo shop's PC with the central sync server beside it; the service is
// started by the tests.
class SyncedShop : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(work / "keys");
    shopServer = std::make_unique<ShopDbServer>(dir.path() / "shop/shop.db", "sa", kPassword,
                                                ShopDbFixturesDir() / "demo_shop.sql");
    ASSERT_TRUE(shopServer->ready()) << shopServer->process().Stderr();
    auto [opened, err] = db::OdbcDatabase::Open(shopServer->ConnectionString());
    ASSERT_FALSE(err) << err.Text();
    shop = std::move(opened);
    WriteFile(dir.path() / "shop/System.ini",
              "[DataBase]\nFile=127.0.0.1," + std::to_string(shopServer->port()) +
                  ":KOVASDBLocal\nUserName=" + util::LumarDes::LumarEncryStr("sa", "mavro").value +
                  "\nPassword=" + util::LumarDes::LumarEncryStr(kPassword, "mavro").value + "\n");
    ASSERT_EQ(TestCerts::Get().Error(), "");
    fs::copy_file(TestCerts::Get().File("ca.pem"), work / "keys/server.pem");
    httpPort = tenvo::testing::FreeLoopbackPort();
  }

  // A test that stopped early leaves the service running: it goes the hard
  // way, and its output is shown.
  void TearDown() override {
    if (service && service->Running()) {
      service->Kill();
      std::cerr << "tenvo-sync output:\n" << service->Stdout() << service->Stderr();
    }
  }

  // Starts syncserver-sim (again on the same port and central database when
  // it ran before) and opens its central database beside it.
  void startSimulator(std::vector<std::string> extra = {}) {
    if (simPort) {
      extra.push_back("--port");
      extra.push_back(std::to_string(simPort));
    }
    ASSERT_EQ(sim.Start("sync", extra), "");
    simPort = std::stoi(sim.Address().substr(sim.Address().rfind(':') + 1));
    if (!central) {
      auto [opened, err] = shopdb::ShopDatabase::Open(sim.DbPath());
      ASSERT_FALSE(err) << err.Text();
      central = std::move(opened);
    }
  }

  // Starts tenvo-sync -debug against the sync server at syncServer, with
  // the members of config.json's "Settings" given.
  // The release the server side publishes for this client goes into
  // "Identity" when given; the program run is `binary`.
  void startService(const std::string& syncServer, const nlohmann::json& settings = nlohmann::json::object(),
                    const std::string& serverVer = "") {
    nlohmann::json identity = {{"ShopID", kShopId}};
    if (!serverVer.empty()) identity["ServerVer"] = serverVer;
    nlohmann::json config = {
        {"SyncConfig", {{"HTTPPort", "127.0.0.1:" + std::to_string(httpPort)}, {"Server", syncServer}}},
        {"Key", {{"Pem", "./keys/server.pem"}}},
        {"Identity", identity},
        {"Settings", settings}};
    WriteFile(work / "config.json", config.dump());
    service = std::make_unique<Process>(binary.string(), std::vector<std::string>{"-debug"}, work);
  }

  // Starts vendor-sim with one script batch from 2.2.1 to 2.2.2 of the
  // scripts given ({"name", "content"} each).
  void startVendorWithBatch(tenvo::testing::VendorSim& vendor, const nlohmann::json& scripts) {
    fs::create_directories(dir.path() / "vendor");
    WriteFile(dir.path() / "vendor/batches.json",
              nlohmann::json{{"batches", {{{"start", "2.2.1"}, {"end", "2.2.2"}, {"scripts", scripts}}}}}.dump());
    ASSERT_EQ(vendor.Start(dir.path() / "vendor", {"--token", "demo-token", "--batches", "batches.json"}), "");
  }

  // SIGTERM, as a service manager stops it: a clean end with status 0.
  void stopService() {
    ASSERT_TRUE(service->Signal(SIGTERM)) << "the service ended before it was stopped\n" << service->Stdout();
    const int status = service->Wait(60000);
    EXPECT_EQ(status, 0) << service->Stdout() << service->Stderr();
    if (status < 0) service->Kill();
  }

  // Polls until ready() holds; false when the deadline passes or the
  // service ends meanwhile.
  bool eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      if (service && !service->Running()) return ready();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  static std::string rows(db::Database& on, const std::string& sql) {
    auto [t, err] = db::QueryAll(on, sql);
    if (err) return "error: " + err.Text();
    return tenvo::testing::RowsText(t.rows);
  }
  std::string inShop(const std::string& sql) { return rows(*shop, sql); }
  std::string inCentral(const std::string& sql) { return rows(*central, sql); }

  // The same query gives the same rows in the shop and in the central copy.
  bool same(const std::string& sql) {
    const std::string mine = inShop(sql);
    return mine.rfind("error: ", 0) != 0 && mine == inCentral(sql);
  }

  void runShop(const std::string& sql) {
    auto [n, err] = shop->Exec(sql);
    ASSERT_FALSE(err) << err.Text() << "\n" << sql;
  }
  void runCentral(const std::string& sql) {
    Error err = central->RunScript(sql);
    ASSERT_FALSE(err) << err.Text() << "\n" << sql;
  }

  // What an operator compares after a sync: the registry tables both ways,
  // no bill or log row left waiting, every bill and payment centrally once.
  static constexpr const char* kGoods = "select F_GOODSID, F_NAME, F_PRICE, F_ENABLED from T_GOODS order by F_GOODSID";
  static constexpr const char* kWorkers =
      "select F_WORKERID, F_NAME, F_BIRTHDAY, F_STATE from T_WORKER order by F_WORKERID";
  static constexpr const char* kPayTypes = "select F_ID, F_NAME from T_PAYTYPE order by F_ID";
  static constexpr const char* kBills =
      "select F_ID, F_SHOPID, F_CLIENTID, F_INTEGRAL from T_CHECKOUT order by F_ID";
  static constexpr const char* kPayments =
      "select F_ID, F_CHECKOUTID, F_TYPE, F_GATHERING from T_CHECKOUTPAYMENT order by F_ID";
  static constexpr const char* kWaitingBills =
      "select count(*) from T_CHECKOUT where F_ISCHECKED in (0, 6) or F_ISCHECKED is null";
  static constexpr const char* kWaitingLog =
      "select count(*) from T_UPDATELOG where F_IsUpload in (0, 6) or F_IsUpload is null";

  // Central keys present more than once.
  std::string twiceCentrally(const std::string& table) {
    return inCentral("select F_ID, count(*) from " + table + " group by F_ID having count(*) > 1");
  }

  // The operation-log keys the central copy holds for the shop, each once.
  std::set<std::string> centralLogKeys() {
    auto [t, err] = db::QueryAll(*central, "select F_KEYID from SIM_UPDATELOG where F_TENANTID = '1001' and "
                                           "F_SHOPID = 'DEMO01'");
    std::set<std::string> keys;
    for (const db::Row& r : t.rows) keys.insert(db::AsText(r[0]));
    return keys;
  }

  ScratchDir dir;
  fs::path work = dir.path() / "shop/client";
  std::unique_ptr<ShopDbServer> shopServer;
  std::unique_ptr<db::OdbcDatabase> shop;
  Simulator sim;
  int simPort = 0;
  std::unique_ptr<shopdb::ShopDatabase> central;
  std::unique_ptr<Process> service;
  fs::path binary = TenvoSyncBinary();
  int httpPort = 0;
};

// One run of the service: the start-up passes, then changes on both sides
// while it runs, all seen in both databases and on the local pages.
TEST_F(SyncedShop, TablesBillsAndTheOperationLogTravelWhileItRuns) {
  startSimulator();
  if (HasFatalFailure()) return;
  startService(sim.Address());

  // Start-up: the shop's goods go up whole, the central workers come down,
  // the payment kinds are fetched once and are then the shop's to upload.
  EXPECT_TRUE(eventually([&] { return same(kGoods) && inCentral("select count(*) from T_GOODS") == "3"; }))
      << inCentral(kGoods) << "\n" << service->Stdout();
  EXPECT_TRUE(eventually([&] { return same(kWorkers) && inShop("select count(*) from T_WORKER") == "2"; }))
      << inShop(kWorkers);
  EXPECT_TRUE(eventually([&] {
    return same(kPayTypes) && inShop("select F_ISGO from T_SYN_BASETABLE where F_TABLENAME = 'T_PAYTYPE'") == "2";
  })) << inShop(kPayTypes);

  // The waiting bills and log rows leave their waiting states and arrive.
  EXPECT_TRUE(eventually([&] { return inShop(kWaitingBills) == "0" && same(kBills) && same(kPayments); }))
      << inShop(kWaitingBills) << "\n" << inCentral(kBills) << "\n" << service->Stdout();
  EXPECT_EQ(inShop("select F_ID, F_ISCHECKED from T_CHECKOUT order by F_ID"), "B0001|1;B0002|1");
  // The settled reception came with its bill, the open one on its own.
  EXPECT_TRUE(eventually([&] {
    return inCentral("select F_ID, F_CHECKOUTID from T_RECEIVE order by F_ID") == "R0001|B0001;R0002|NULL" &&
           inCentral("select F_ID, F_RECEIVEID, F_GOODSID from T_CONSUME order by F_ID") ==
               "C0001|R0001|G001;C0002|R0002|G002";
  })) << inCentral("select F_ID, F_CHECKOUTID from T_RECEIVE order by F_ID");
  EXPECT_TRUE(eventually([&] { return inShop(kWaitingLog) == "0" && centralLogKeys().size() == 2; }))
      << inShop("select F_ID, F_IsUpload from T_UPDATELOG") << "\n" << service->Stdout();
  EXPECT_EQ(centralLogKeys(), (std::set<std::string>{"B0001", "G003"}));
  EXPECT_EQ(inShop("select count(*) from T_UPDATELOG"), "0");  // uploaded rows are deleted
  EXPECT_TRUE(eventually([&] {
    return inCentral("select F_ID, F_VALUE from SIM_AUTOID where F_SHOPID = 'DEMO01'") == "CheckOutNo|2";
  }));

  // Changes while it runs: goods in the shop, workers centrally, a new bill
  // with a payment, a reception and a log row in the shop.
  runShop("insert into T_GOODS (F_GOODSID, F_NAME, F_PRICE, F_ENABLED) values ('G004', N'绿茶 500ml', 3.5, 1); "
          "update T_GOODS set F_PRICE = 5 where F_GOODSID = 'G002'; delete from T_GOODS where F_GOODSID = 'G003'");
  runCentral("insert into T_WORKER (F_WORKERID, F_NAME, F_STATE) values (3, N'王五', 1); "
             "update T_WORKER set F_NAME = N'李四' where F_WORKERID = 2; delete from T_WORKER where F_WORKERID = 1");
  runShop("insert into T_CHECKOUT (F_ID, F_SHOPID, F_CLIENTID, F_INTEGRAL, F_ISCHECKED) values "
          "('B0003', 'DEMO01', 'C02', 3, 0); "
          "insert into T_CHECKOUTPAYMENT (F_ID, F_CHECKOUTID, F_TYPE, F_GATHERING) values "
          "('P0003', 'B0003', N'现金', 7.25); "
          "insert into T_RECEIVE (F_ID, F_SHOPID) values ('R0003', 'DEMO01'); "
          "insert into T_UPDATELOG (F_SHOPID, F_TABLENAME, F_KEYID, F_OPERATION, F_IsUpload) values "
          "('DEMO01', 'T_CHECKOUT', 'B0003', N'结账', 0)");

  EXPECT_TRUE(eventually([&] { return same(kGoods); })) << inShop(kGoods) << "\n" << inCentral(kGoods);
  EXPECT_EQ(inCentral("select F_GOODSID, F_PRICE from T_GOODS order by F_GOODSID"),
            "G001|2.0000;G002|5.0000;G004|3.5000");
  EXPECT_TRUE(eventually([&] { return same(kWorkers); })) << inShop(kWorkers) << "\n" << inCentral(kWorkers);
  EXPECT_EQ(inShop("select F_WORKERID, F_NAME from T_WORKER order by F_WORKERID"), "2|李四;3|王五");
  EXPECT_TRUE(eventually([&] { return inShop(kWaitingBills) == "0" && same(kBills) && same(kPayments); }))
      << inCentral(kBills);
  EXPECT_TRUE(eventually([&] { return inCentral("select F_ID from T_RECEIVE where F_ID = 'R0003'") == "R0003"; }));
  EXPECT_TRUE(eventually([&] { return inShop(kWaitingLog) == "0" && centralLogKeys().count("B0003") == 1; }));

  // None of the sync passes logged an error on the way.
  EXPECT_THAT(service->Stdout(), Not(HasSubstr("\terror\tservice/")));

  // The local pages: the passes in the log, and the status page with every
  // job run and nothing waiting.
  std::string logs;
  EXPECT_TRUE(eventually([&] {
    logs = bodyOf(RawHttp(httpPort, "GET", "/logs"));
    return logs.find("-------同步结帐表到服务器成功------") != std::string::npos;
  })) << logs;
  EXPECT_THAT(logs, HasSubstr("-------同步基础表到服务器成功------"));
  EXPECT_THAT(logs, HasSubstr("------------同步日志到服务器成功，数量："));
  EXPECT_THAT(logs, HasSubstr("-------同步接待单到服务器成功------"));

  // /status: nothing waiting, every job has run (the update job ticks every
  // 15 s in debug runs), the registry tables past their full-transfer mark.
  nlohmann::json status;
  std::string answer;
  auto settled = [&] {
    answer = RawHttp(httpPort, "GET", "/status");
    status = nlohmann::json::parse(bodyOf(answer), nullptr, false);
    if (!status.is_object() || !status.contains("waiting") || !status.contains("jobs")) return false;
    for (const char* stream : {"bills", "operationLog"}) {
      const nlohmann::json& w = status["waiting"][stream];
      if (w.value("unsent", -1) != 0 || w.value("sending", -1) != 0) return false;
    }
    std::set<std::string> ran;
    for (const nlohmann::json& job : status["jobs"]) {
      if (job.value("runs", 0) > 0) ran.insert(job.value("name", ""));
    }
    return ran == std::set<std::string>{"base-table", "bills", "operation-log", "update"};
  };
  EXPECT_TRUE(eventually(settled)) << answer;
  ASSERT_TRUE(status.is_object() && status.contains("registry")) << answer;
  std::map<std::string, int64_t> watermarks;
  for (const nlohmann::json& t : status["registry"]["tables"]) watermarks[t.value("table", "")] = t.value("watermark", -9);
  for (const char* table : {"T_GOODS", "T_WORKER", "T_PAYTYPE", "T_RECEIVE"}) {
    EXPECT_GT(watermarks[table], 0) << table << "\n" << status.dump(1);
  }
  EXPECT_EQ(status["identity"].value("shopId", ""), kShopId);

  stopService();
}

// The greeting is the first call to the sync server; when it fails the
// service cannot work and says so: status 1 and the fatal line.
TEST_F(SyncedShop, FailedGreetingEndsTheProcess) {
  startSimulator();
  if (HasFatalFailure()) return;
  struct Case {
    const char* what;
    nlohmann::json faults;  // null: a port with nothing listening
    bool answered;          // the simulator has ended the call when the service stops
  };
  const Case cases[] = {
      {"nothing listening", nullptr, false},
      {"refused", {{"Hello", {{"code", "UNAVAILABLE"}, {"text", "maintenance"}}}}, true},
      {"no answer within the greeting's deadline", {{"Hello", {{"delayMs", 20000}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.faults.is_null()) {
      startService("127.0.0.1:" + std::to_string(tenvo::testing::FreeLoopbackPort()));
    } else {
      sim.Reset();
      sim.Faults(c.faults);
      startService(sim.Address());
    }
    EXPECT_EQ(service->Wait(120000), 1) << service->Stdout();
    const std::string out = service->Stdout();
    EXPECT_THAT(out, HasSubstr("\t----开始Hello----\n"));
    EXPECT_THAT(out, HasSubstr("\tfatal\t"));
    EXPECT_THAT(out, HasSubstr("\t启动同步超时或失败: "));
    if (c.answered) {
      EXPECT_EQ(sim.Calls("Hello").size(), 1u);
    }
    service->Kill();
  }
  // Nothing was synced before the greeting.
  EXPECT_EQ(inShop(kWaitingBills), "2");
  EXPECT_EQ(inCentral("select count(*) from T_GOODS"), "0");
}

// A stop request while start-up waits for the sync server ends the process
// cleanly, without waiting for the greeting's deadline or the server.
TEST_F(SyncedShop, StopDuringStartUpIsClean) {
  startSimulator();
  if (HasFatalFailure()) return;
  sim.Faults({{"Hello", {{"delayMs", 60000}}}});
  startService(sim.Address());
  ASSERT_TRUE(eventually([&] { return service->Stdout().find("----开始Hello----") != std::string::npos; }))
      << service->Stdout();
  stopService();
  EXPECT_THAT(service->Stdout(), HasSubstr("\t收到停止请求，服务停止中：SIGTERM\n"));
  EXPECT_EQ(inShop(kWaitingBills), "2");  // nothing synced
}

// A published front-end release with a script batch: the running service
// stages it from the vendor's services and announces it; the point-of-sale
// program's "/migrate" request then upgrades the shop database, which the
// sync server hears of, and the relay has every alert.
TEST_F(SyncedShop, APublishedReleaseIsStagedAndUpgradedOnRequest) {
  startSimulator();
  if (HasFatalFailure()) return;
  tenvo::testing::VendorSim vendor;
  startVendorWithBatch(
      vendor,
      {{{"name", "1_promo.sql"},
        {"content", "-- +migrate Up\nCREATE TABLE T_PROMO (F_ID int NOT NULL PRIMARY KEY, "
                    "F_NAME nvarchar(50) NULL)\nGO\n-- +migrate Down\nDROP TABLE T_PROMO\nGO\n"}},
       {{"name", "2_promo_rows.sql"},
        {"content", "-- +migrate Up\nINSERT INTO T_PROMO (F_ID, F_NAME) VALUES (1, N'开业');\n"
                    "-- +migrate Down\nDELETE FROM T_PROMO;\n"}}});
  if (HasFatalFailure()) return;
  runShop("INSERT INTO client_app_version (uid, kind, update_ver) VALUES ('p1', N'TORVO服务器', N'2.2.2')");
  startService(sim.Address(), {{"RestBaseURL", vendor.Base()},
                               {"DebugRestBaseURL", vendor.Base()},
                               {"RestToken", "demo-token"},
                               {"UpgradeChatID", "10000000000000000002"}});

  auto alerted = [&](const std::string& prefix) {
    for (const auto& a : vendor.Alerts()) {
      if (a.value("content", "").rfind(prefix, 0) == 0 && a.value("authorized", false)) return true;
    }
    return false;
  };
  const char* kStaged = "select type, update_ver, sql_amount, state from gorp_version order by type";
  EXPECT_TRUE(eventually([&] { return inShop(kStaged) == "BEF|2.2.2|2|正常;CUR|2.2.1|0|正常"; }))
      << inShop(kStaged) << "\n" << service->Stdout();
  EXPECT_TRUE(fs::exists(work / "db-migrate/sqls/1_promo.sql"));
  EXPECT_TRUE(fs::exists(work / "db-migrate/sqls/2_promo_rows.sql"));
  EXPECT_TRUE(eventually([&] { return alerted("----下载更新脚本成功，租户："); }));

  httplib::Client local("127.0.0.1", httpPort);
  local.set_read_timeout(120);
  auto answer = local.Post("/migrate", "2.2.2", "text/plain");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok\n");
  EXPECT_EQ(inShop("select F_ID, F_NAME from T_PROMO"), "1|开业");
  EXPECT_EQ(inShop(kStaged), "CUR|2.2.2|2|正常;LAST|2.2.1|0|正常");
  EXPECT_TRUE(eventually([&] {
    return inShop("select F_VALUE from T_SYSTEM where F_ID = 'Version'") == "2.2.2" &&
           inCentral("select F_VALUE from SIM_SYSTEM where F_SHOPID = 'DEMO01' and F_ID = 'Version'") == "2.2.2";
  }));
  EXPECT_TRUE(eventually([&] { return alerted("----软件脚本升级成功。 ，租户："); }));

  stopService();
}

// Published packages: the front-end server package (a RAR archive) is
// downloaded, unpacked and served under /file/, and its record starts the
// upgrade check; this client's own release is downloaded and served too.
TEST_F(SyncedShop, PublishedPackagesAreDownloadedAndServed) {
  startSimulator();
  if (HasFatalFailure()) return;
  const std::string release = "#!/bin/sh\necho tenvo-sync 2.2.2\n";
  fs::create_directories(dir.path() / "vendor");
  WriteFile(dir.path() / "vendor/torvo-2.2.2.rar", tenvo::testing::RarWriter()
                                                       .File("update.inf", "[update]\nversion=2.2.2\n")
                                                       .Folder("bin")
                                                       .File("bin/server.txt", "服务器程序")
                                                       .Bytes());
  WriteFile(dir.path() / "vendor/packages.json",
            nlohmann::json{{"packages",
                            {{{"uid", "pk-torvo"}, {"kind", "TORVO服务器"}, {"updateVer", "2.2.2"},
                              {"file", "torvo-2.2.2.rar"}, {"checkSum", ""}},
                             {{"uid", "pk-tenvo"}, {"kind", "Tenvo"}, {"updateVer", "2.2.2"},
                              {"name", "tenvo-sync.exe"}, {"content", release}, {"checkSum", sha256Hex(release)}}}}}
                .dump());
  tenvo::testing::VendorSim vendor;
  ASSERT_EQ(vendor.Start(dir.path() / "vendor", {"--token", "demo-token", "--packages", "packages.json"}), "");
  startService(sim.Address(), {{"RestBaseURL", vendor.Base()},
                               {"DebugRestBaseURL", vendor.Base()},
                               {"RestToken", "demo-token"},
                               {"UpgradeChatID", "10000000000000000002"}});

  const char* kRecords = "select uid, kind, update_ver from client_app_version order by uid";
  EXPECT_TRUE(eventually([&] { return inShop(kRecords) == "pk-tenvo|Tenvo|2.2.2;pk-torvo|TORVO服务器|2.2.2"; }))
      << inShop(kRecords) << "\n" << service->Stdout();
  EXPECT_EQ(inShop("select update_url from client_app_version where uid = 'pk-torvo'"),
            "127.0.0.1:" + std::to_string(httpPort) + "//file/2.2.2/TORVO服务器/update.inf");

  // Served by the running service, as the point-of-sale program fetches it.
  httplib::Client local("127.0.0.1", httpPort);
  for (const auto& [path, content] : std::vector<std::pair<std::string, std::string>>{
           {"/file/2.2.2/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/update.inf", "[update]\nversion=2.2.2\n"},
           {"/file/2.2.2/TORVO%E6%9C%8D%E5%8A%A1%E5%99%A8/bin/server.txt", "服务器程序"},
           {"/file/2.2.2/Tenvo/tenvo-sync.exe", release}}) {
    auto answer = local.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 200) << path;
    EXPECT_EQ(answer->body, content) << path;
  }
  // The front-end release has no scripts from 2.2.1: the version moves at once.
  EXPECT_TRUE(eventually([&] {
    return inShop("select update_ver from gorp_version where type = 'CUR'") == "2.2.2";
  })) << service->Stdout();
  EXPECT_TRUE(eventually([&] { return alerted(vendor, "----下载升级包成功，租户：") > 0; }));
  stopService();
}

// The published release of this client, downloaded and due, replaces the
// executable the service runs from (a copy); the service then stops and starts
// it. The release here records how it was started and runs the service's own
// build, which still calls itself 2.2.1: the release is not applied again,
// and the success is announced once.
TEST_F(SyncedShop, ASelfUpdateIsAppliedOnceAndTheNewReleaseRuns) {
  startSimulator();
  if (HasFatalFailure()) return;
  binary = work / "tenvo-sync";
  fs::copy_file(TenvoSyncBinary(), binary);
  fs::copy_file(TenvoSyncBinary(), work / "tenvo-sync-build");
  const std::string release =
      "#!/bin/sh\necho \"$$ $TENVO_SYNC_REPLACES $*\" > started.txt\nexec ./tenvo-sync-build \"$@\"\n";
  fs::create_directories(dir.path() / "vendor");
  WriteFile(dir.path() / "vendor/packages.json",
            nlohmann::json{{"packages",
                            {{{"uid", "pk-tenvo"}, {"kind", "Tenvo"}, {"updateVer", "2.2.2"},
                              {"name", "tenvo-sync.exe"}, {"content", release}, {"checkSum", sha256Hex(release)}}}}}
                .dump());
  tenvo::testing::VendorSim vendor;
  ASSERT_EQ(vendor.Start(dir.path() / "vendor", {"--token", "demo-token", "--packages", "packages.json"}), "");
  startService(sim.Address(),
               {{"RestBaseURL", vendor.Base()},
                {"DebugRestBaseURL", vendor.Base()},
                {"RestToken", "demo-token"},
                {"UpgradeChatID", "10000000000000000002"}},
               "2.2.2");
  const int firstPid = service->pid();

  // The update job (every 15 s with -debug) applies the due release and the
  // service stops by itself, cleanly, and starts it.
  EXPECT_EQ(service->Wait(static_cast<int>(std::chrono::milliseconds(kPatience).count())), 0) << service->Stdout();
  EXPECT_EQ(tenvo::testing::ReadFile(binary), release);
  EXPECT_THAT(service->Stdout(), HasSubstr("\t收到停止请求，服务停止中：自动更新\n"));
  EXPECT_THAT(service->Stdout(), HasSubstr("\t启动新版本程序：" + binary.string() + "\n"));
  // The first process is gone; what follows is the next one's.
  const std::unique_ptr<Process> first = std::move(service);
  std::string started;
  ASSERT_TRUE(eventually([&] {
    started = tenvo::testing::ReadFile(work / "started.txt");
    return started.find('\n') != std::string::npos;
  }));
  // Its process id, the one it replaces, the command line.
  std::istringstream fields(started);
  int next = 0, replaced = 0;
  std::string args;
  fields >> next >> replaced;
  std::getline(fields >> std::ws, args);
  EXPECT_EQ(replaced, firstPid);
  EXPECT_EQ(args, "-debug");
  ASSERT_GT(next, 0);
  // Not a child of this test: it is stopped by its id, and it ends when
  // nothing but a zombie is left of it.
  struct Stop {
    int pid;
    ~Stop() { ::kill(pid, SIGKILL); }
  } guard{next};
  auto ended = [&] {
    const std::string stat = tenvo::testing::ReadFile("/proc/" + std::to_string(next) + "/stat");
    const size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0);
  };

  // The new process (whose output goes where the first one's went) serves
  // and runs its update job, which knows the release as applied.
  EXPECT_TRUE(eventually([&] { return first->Stdout().find("该版本已经更新过") != std::string::npos || ended(); }))
      << first->Stdout();
  EXPECT_FALSE(ended()) << first->Stdout();
  EXPECT_EQ(tenvo::testing::ReadFile(binary), release);
  auto status = httplib::Client("127.0.0.1", httpPort).Get("/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_TRUE(eventually([&] { return alerted(vendor, "-------更新同步程序成功，租户：") > 0; }));
  EXPECT_EQ(alerted(vendor, "-------更新同步程序成功，租户："), 1u);

  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return ended(); }));
  const std::string out = first->Stdout();
  size_t stops = 0;
  for (size_t at = 0; (at = out.find("\t服务已停止\n", at)) != std::string::npos; ++at) ++stops;
  EXPECT_EQ(stops, 2u) << out;
}

// A staged upgrade whose second script takes long: the service is killed
// (SIGKILL, as taskkill /F does) while that script runs and started again,
// and the point-of-sale program asks for the upgrade again. The run goes on
// where the first one stopped: every script is applied once, and the
// records, T_SYSTEM and the sync server end at the new release.
TEST_F(SyncedShop, AnUpgradeKilledMidScriptIsFinishedByTheNextRunWithEachScriptOnce) {
  startSimulator();
  if (HasFatalFailure()) return;
  tenvo::testing::VendorSim vendor;
  startVendorWithBatch(
      vendor,
      {{{"name", "1_steps.sql"},
        {"content", "-- +migrate Up\nCREATE TABLE T_STEP (F_ID int NOT NULL PRIMARY KEY, F_BY nvarchar(20) NULL)\n"
                    "GO\n-- +migrate Down\nDROP TABLE T_STEP\nGO\n"}},
       {{"name", "2_slow.sql"},
        {"content", "-- +migrate Up\nINSERT INTO T_STEP (F_ID, F_BY) VALUES (2, N'second');\n"
                    "WAITFOR DELAY '00:00:08'\nGO\n-- +migrate Down\nDELETE FROM T_STEP WHERE F_ID = 2;\n"}},
       {{"name", "3_last.sql"},
        {"content", "-- +migrate Up\nINSERT INTO T_STEP (F_ID, F_BY) VALUES (3, N'third');\n"
                    "-- +migrate Down\nDELETE FROM T_STEP WHERE F_ID = 3;\n"}}});
  if (HasFatalFailure()) return;
  runShop("INSERT INTO client_app_version (uid, kind, update_ver) VALUES ('p1', N'TORVO服务器', N'2.2.2')");
  const nlohmann::json settings = {{"RestBaseURL", vendor.Base()},
                                   {"DebugRestBaseURL", vendor.Base()},
                                   {"RestToken", "demo-token"},
                                   {"UpgradeChatID", "10000000000000000002"}};
  startService(sim.Address(), settings);
  const char* kRecords = "select type, update_ver, sql_amount, state from gorp_version order by type";
  ASSERT_TRUE(eventually([&] { return inShop(kRecords) == "BEF|2.2.2|3|正常;CUR|2.2.1|0|正常"; }))
      << inShop(kRecords) << "\n" << service->Stdout();

  std::thread request([&] {
    httplib::Client local("127.0.0.1", httpPort);
    local.set_read_timeout(120);
    (void)local.Post("/migrate", "2.2.2", "text/plain");  // no answer: the service is killed
  });
  const bool inSecond = eventually([&] {
    return inShop("select id from gorp_migrations") == "1_steps.sql" &&
           service->Stdout().find("\t执行脚本：2_slow.sql\t") != std::string::npos;
  });
  service->Kill();
  request.join();
  ASSERT_TRUE(inSecond) << service->Stdout();
  // The second script's transaction died with the connection.
  EXPECT_TRUE(eventually([&] { return inShop("select count(*) from T_STEP") == "0"; }));
  EXPECT_EQ(inShop(kRecords), "BEF|2.2.2|3|升级中;CUR|2.2.1|0|正常");

  startService(sim.Address(), settings);
  httplib::Client local("127.0.0.1", httpPort);
  local.set_read_timeout(180);
  std::shared_ptr<httplib::Response> answer;
  ASSERT_TRUE(eventually([&] {
    auto got = local.Post("/migrate", "2.2.2", "text/plain");
    if (got) answer = std::make_shared<httplib::Response>(*got);
    return answer != nullptr;
  })) << service->Stdout();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(answer->body, "ok\n");
  EXPECT_EQ(inShop("select F_ID, F_BY from T_STEP order by F_ID"), "2|second;3|third");
  EXPECT_EQ(inShop("select id from gorp_migrations order by id"), "1_steps.sql;2_slow.sql;3_last.sql");
  EXPECT_EQ(inShop(kRecords), "CUR|2.2.2|3|正常;LAST|2.2.1|0|正常");
  EXPECT_THAT(service->Stdout(), HasSubstr("\t继续上次被中断的升级运行\t"));
  EXPECT_TRUE(eventually([&] {
    return inShop("select F_VALUE from T_SYSTEM where F_ID = 'Version'") == "2.2.2" &&
           inCentral("select F_VALUE from SIM_SYSTEM where F_SHOPID = 'DEMO01' and F_ID = 'Version'") == "2.2.2";
  }));
  EXPECT_EQ(alerted(vendor, "----软件脚本升级成功。 ，租户："), 1u);
  stopService();
}

// The sync server dies while bills stream up and comes back (same port,
// same central database): the service keeps running, holds what it could
// not deliver, and in the end the central copy equals the shop's with every
// bill exactly once.
TEST_F(SyncedShop, SimulatorKilledMidRunLosesNothing) {
  startSimulator();
  if (HasFatalFailure()) return;
  startService(sim.Address());
  ASSERT_TRUE(eventually([&] { return inShop(kWaitingBills) == "0" && same(kBills); })) << service->Stdout();

  // More bills than three upload batches of 50.
  auto bills = [&](int first, int count) {
    std::string checkouts, payments;
    for (int i = first; i < first + count; ++i) {
      const std::string id = std::to_string(i);
      checkouts += std::string(checkouts.empty() ? "" : ", ") + "('B" + id + "', 'DEMO01', 'C" + id + "', " +
                   std::to_string(i % 7) + ", 0)";
      payments += std::string(payments.empty() ? "" : ", ") + "('P" + id + "', 'B" + id + "', N'现金', " +
                  std::to_string(i % 100) + ".5)";
    }
    runShop("insert into T_CHECKOUT (F_ID, F_SHOPID, F_CLIENTID, F_INTEGRAL, F_ISCHECKED) values " + checkouts +
            "; insert into T_CHECKOUTPAYMENT (F_ID, F_CHECKOUTID, F_TYPE, F_GATHERING) values " + payments);
  };
  bills(1000, 160);
  ASSERT_TRUE(eventually([&] { return inCentral("select count(*) from T_CHECKOUT where F_ID like 'B1%'") != "0"; }))
      << service->Stdout();
  sim.process().Kill();

  // While the server is away: more bills, goods, an operation-log row. The
  // service goes on and holds a batch it could not deliver.
  bills(2000, 20);
  runShop("update T_GOODS set F_NAME = N'矿泉水 600ml', F_PRICE = 2.2 where F_GOODSID = 'G001'; "
          "insert into T_GOODS (F_GOODSID, F_NAME, F_PRICE) values ('G010', N'口香糖', 6); "
          "insert into T_UPDATELOG (F_SHOPID, F_TABLENAME, F_KEYID, F_OPERATION, F_IsUpload) values "
          "('DEMO01', 'T_GOODS', 'G010', N'新增商品', 0)");
  EXPECT_TRUE(eventually([&] { return inShop("select count(*) from T_CHECKOUT where F_ISCHECKED = 6") != "0"; }))
      << service->Stdout();
  EXPECT_TRUE(service->Running());

  startSimulator();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(eventually([&] { return inShop(kWaitingBills) == "0" && same(kBills) && same(kPayments); }))
      << inShop(kWaitingBills) << "\n" << service->Stdout();
  EXPECT_EQ(inCentral("select count(*) from T_CHECKOUT"), "182");
  EXPECT_EQ(twiceCentrally("T_CHECKOUT"), "");
  EXPECT_EQ(twiceCentrally("T_CHECKOUTPAYMENT"), "");
  EXPECT_TRUE(eventually([&] { return same(kGoods); })) << inShop(kGoods) << "\n" << inCentral(kGoods);
  EXPECT_TRUE(eventually([&] { return inShop(kWaitingLog) == "0" && centralLogKeys().count("G010") == 1; }));

  stopService();
}

}  // namespace
}  // namespace tenvo
