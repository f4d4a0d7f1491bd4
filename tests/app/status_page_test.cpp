// The status page against the SQL Server emulator in-process: what it shows,
// that it escapes and keeps secrets out, and that a query that fails or
// waits on a lock costs only its own section.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/http_service.h"
#include "app/status_page.h"
#include "db/config.h"
#include "sched/job_board.h"
#include "shopdb/shopdb.h"
#include "support/document_tables.h"
#include "support/shop_db_fixture.h"
#include "support/test_support.h"
#include "util/identity.h"

namespace tenvo::app {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Json = nlohmann::ordered_json;
using tenvo::testing::RawConnection;
using tenvo::testing::ScratchDir;

// What the configuration record holds that must never show: the database
// password and the (unused) key.
constexpr const char* kSecrets[] = {"db-pw-Q7x!", "key-K3"};

// The configuration record the page reads (the sync server), set for one
// test and put back after, and the identity it shows.
class StatusPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedConfig_ = db::Config;
    db::Config.SyncConfig.Server = "sync.example:443";
    db::Config.DbConfig.User = "sa";
    db::Config.DbConfig.Password = kSecrets[0];
    db::Config.Key.Key = kSecrets[1];
    sched::Jobs.Clear();

    auto [opened, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
    ASSERT_FALSE(err) << err.Text();
    shop = std::move(opened);
    run(testing::kControlTables);
    run(testing::kDocumentTables);
    run(testing::kBookkeepingTables);
  }
  void TearDown() override {
    sched::Jobs.Clear();
    db::Config = savedConfig_;
  }

  void run(const std::string& sql) {
    Error err = shop->RunScript(sql);
    ASSERT_FALSE(err) << err.Text() << "\n" << sql;
  }

  // Bills in every upload state: unsent (0 and NULL), in the batch (6),
  // confirmed (1); operation-log rows unsent and in the batch.
  void addWaitingRows() {
    run("INSERT INTO T_CHECKOUT (F_ID, F_ISCHECKED) VALUES ('b1', 0), ('b2', NULL), ('b3', 6), ('b4', 6), "
        "('b5', 6), ('b6', 1)");
    run("INSERT INTO T_UPDATELOG (F_TABLENAME, F_IsUpload) VALUES ('T_ROOM', NULL), ('T_ROOM', 6)");
  }

  const util::Identity identity{"T001", "S01", "2.3.0", "东门店"};
  db::ConfigRecord savedConfig_;
  ScratchDir dir;
  std::unique_ptr<shopdb::ShopDatabase> shop;
};

TEST_F(StatusPageTest, ShowsRegistryWaitingRowsJobsAndIdentity) {
  addWaitingRows();
  run("UPDATE T_SYN_BASETABLE SET F_LASTDATETIME = '2026-03-05 14:07:09.123' WHERE F_TABLENAME = 'T_CHECKOUT'");
  const auto at = std::chrono::system_clock::now();
  sched::Jobs.Register("bills", "@every 10s");
  sched::Jobs.Started("bills", at);
  sched::Jobs.ErrorLogged("bills", at, "上传帐单失败\t{\"错误\": \"rpc error\"}");
  sched::Jobs.Ended("bills", at, sched::RunResult::kError);
  sched::Jobs.Register("update", "@every 1h");

  const Json s = BuildStatus(*shop, identity);

  EXPECT_EQ(s["identity"], (Json{{"tenantCode", "T001"},
                                 {"shopId", "S01"},
                                 {"serverVersion", "2.3.0"},
                                 {"clientShortName", "东门店"},
                                 {"version", "2.2.1"}}));
  EXPECT_EQ(s["syncServer"], "sync.example:443");

  ASSERT_TRUE(s["registry"]["error"].is_null()) << s["registry"]["error"];
  const Json& tables = s["registry"]["tables"];
  ASSERT_EQ(tables.size(), 8u);
  // Highest priority first, as the registry model lists them.
  EXPECT_EQ(tables[0]["table"], "T_CHECKOUTPAYMENT");
  EXPECT_EQ(tables[0]["kind"], 4);
  EXPECT_EQ(tables[0]["kindName"], "document-child");
  EXPECT_EQ(tables[0]["lastSync"], nullptr);
  Json checkout, receive;
  for (const Json& t : tables) {
    if (t["table"] == "T_CHECKOUT") checkout = t;
    if (t["table"] == "T_RECEIVE") receive = t;
  }
  EXPECT_EQ(checkout["kindName"], "both");
  EXPECT_EQ(checkout["watermark"], 0);
  EXPECT_EQ(checkout["fullTransferDue"], false);
  // The database's local clock reading, written as the log writes times.
  EXPECT_THAT(checkout["lastSync"].get<std::string>(), StartsWith("2026-03-05T14:07:09.123"));
  EXPECT_EQ(receive["watermark"], -1);
  EXPECT_EQ(receive["fullTransferDue"], true);

  EXPECT_EQ(s["waiting"]["bills"],
            (Json{{"table", "T_CHECKOUT"}, {"error", nullptr}, {"unsent", 2}, {"sending", 3}}));
  EXPECT_EQ(s["waiting"]["operationLog"],
            (Json{{"table", "T_UPDATELOG"}, {"error", nullptr}, {"unsent", 1}, {"sending", 1}}));

  ASSERT_EQ(s["jobs"].size(), 2u);
  const Json& bills = s["jobs"][0];
  EXPECT_EQ(bills["name"], "bills");
  EXPECT_EQ(bills["interval"], "@every 10s");
  EXPECT_EQ(bills["lastStart"], log::FormatTime(at));
  EXPECT_EQ(bills["lastEnd"], log::FormatTime(at));
  EXPECT_EQ(bills["lastResult"], "error");
  EXPECT_EQ(bills["runs"], 1);
  EXPECT_EQ(bills["skipped"], 0);
  EXPECT_EQ(bills["running"], 0);
  EXPECT_EQ(bills["lastError"], "上传帐单失败\t{\"错误\": \"rpc error\"}");
  EXPECT_EQ(bills["lastErrorTime"], log::FormatTime(at));
  const Json& update = s["jobs"][1];
  EXPECT_EQ(update["lastResult"], "none");
  EXPECT_EQ(update["lastStart"], nullptr);
  EXPECT_EQ(update["lastError"], nullptr);
}

// A table the shop database lacks fails its own section; the others show.
TEST_F(StatusPageTest, AFailingQueryShowsInItsSectionOnly) {
  run("INSERT INTO T_CHECKOUT (F_ID, F_ISCHECKED) VALUES ('b1', 6)");
  run("DROP TABLE T_UPDATELOG");
  const Json s = BuildStatus(*shop, identity);
  EXPECT_THAT(s["waiting"]["operationLog"]["error"].get<std::string>(), HasSubstr("T_UPDATELOG"));
  EXPECT_EQ(s["waiting"]["operationLog"]["unsent"], nullptr);
  EXPECT_EQ(s["waiting"]["bills"]["sending"], 1);
  EXPECT_TRUE(s["registry"]["error"].is_null());
  EXPECT_EQ(s["registry"]["tables"].size(), 8u);
}

// Table names and error texts come from outside: the HTML page shows them
// as text. Neither form carries a secret of the configuration.
TEST_F(StatusPageTest, HtmlEscapesEverythingAndNoFormShowsSecrets) {
  const std::string hostile = "<img src=x onerror=alert(1)>&\"'";
  auto [n, err] = shop->Exec("INSERT INTO T_SYN_BASETABLE (F_TABLENAME, F_ISGO, SYS_CHANGE_VERSION) VALUES (?, 2, 5)",
                             {db::Str(hostile)});
  ASSERT_FALSE(err) << err.Text();
  sched::Jobs.Register("<script>x</script>", "@every 1s");
  sched::Jobs.ErrorLogged("<script>x</script>", std::chrono::system_clock::now(), "</td><script>alert(2)</script>");

  const StatusAnswer html = RenderStatus(*shop, identity, "text/html,application/xhtml+xml;q=0.9");
  EXPECT_EQ(html.contentType, "text/html; charset=utf-8");
  EXPECT_THAT(html.body, Not(HasSubstr("<script")));
  EXPECT_THAT(html.body, Not(HasSubstr("<img")));
  EXPECT_THAT(html.body, HasSubstr("&lt;img src=x onerror=alert(1)&gt;&amp;&#34;&#39;"));
  EXPECT_THAT(html.body, HasSubstr("&lt;/td&gt;&lt;script&gt;alert(2)&lt;/script&gt;"));
  EXPECT_THAT(html.body, HasSubstr("sync.example:443"));

  const StatusAnswer json = RenderStatus(*shop, identity, "*/*");
  EXPECT_EQ(json.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(Json::accept(json.body));
  for (const char* secret : kSecrets) {
    EXPECT_THAT(html.body, Not(HasSubstr(secret)));
    EXPECT_THAT(json.body, Not(HasSubstr(secret)));
  }
}

// A job holding the bill table in an open transaction: the page does not
// wait for it (the page's own handle would wait for ever, as SQL Server does
// by default), shows the lock time-out in the bills section, and the rest.
TEST_F(StatusPageTest, ALockedTableDoesNotHoldUpThePage) {
  addWaitingRows();
  run("ALTER DATABASE CURRENT SET READ_COMMITTED_SNAPSHOT OFF");
  shopdb::Options patient;
  patient.lockTimeoutMs = -1;
  auto [pageDb, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string(), patient);
  ASSERT_FALSE(err) << err.Text();

  auto [tx, txErr] = shop->Begin();
  ASSERT_FALSE(txErr) << txErr.Text();
  auto [n, upErr] = tx->Exec("UPDATE T_CHECKOUT SET F_ISCHECKED = 6 WHERE F_ID = 'b1'");
  ASSERT_FALSE(upErr) << upErr.Text();

  auto page = std::async(std::launch::async, [&] { return BuildStatus(*pageDb, identity); });
  // Only a hang fails here: the page's waits are a fraction of a second.
  const bool answered = page.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ASSERT_FALSE(tx->Rollback());
  ASSERT_TRUE(answered);
  const Json s = page.get();
  EXPECT_THAT(s["waiting"]["bills"]["error"].get<std::string>(), HasSubstr("(1222)"));
  EXPECT_EQ(s["waiting"]["bills"]["unsent"], nullptr);
  EXPECT_EQ(s["waiting"]["operationLog"]["sending"], 1);
  EXPECT_EQ(s["registry"]["tables"].size(), 8u);

  // Once the lock is gone the section reads again, and the page's session
  // waits as before (its lock time-out was set back).
  EXPECT_EQ(BuildStatus(*pageDb, identity)["waiting"]["bills"]["unsent"], 2);
}

// Through HTTP: JSON unless the client asks for HTML.
TEST_F(StatusPageTest, RouteAnswersJsonOrHtmlForAnyMethod) {
  addWaitingRows();
  HttpService http("file");
  http.RegisterStatus(*shop, identity);
  const int port = http.BindLoopback();
  ASSERT_GT(port, 0);
  std::thread server([&] { http.Serve(); });
  auto ask = [&](const std::string& method, const std::string& accept) {
    RawConnection c("127.0.0.1", port);
    EXPECT_TRUE(c.Send(method + " /status HTTP/1.1\r\nHost: x\r\n" + accept + "Connection: close\r\n\r\n"));
    return c.ReadAnswer(10000);
  };
  const std::string json = ask("GET", "");
  const std::string html = ask("POST", "Accept: text/html\r\n");
  http.Stop();
  server.join();

  EXPECT_THAT(json, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(json, HasSubstr("Content-Type: application/json"));
  const Json s = Json::parse(json.substr(json.find("\r\n\r\n") + 4));
  EXPECT_EQ(s["waiting"]["bills"]["sending"], 3);
  EXPECT_THAT(html, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(html, HasSubstr("Content-Type: text/html"));
  EXPECT_THAT(html, HasSubstr("<h2>Waiting to be sent</h2>"));
}

}  // namespace
}  // namespace tenvo::app
