// The eleven calls of the protocol through the real clients, over TLS, against
// syncserver-sim: what the server receives (identity metadata, messages),
// what the shop gets back, and what the central database looks like after.
#include <gtest/gtest.h>

#include <csignal>

#include "db/config.h"
#include "rpc/conn.h"
#include "rpc/status.h"
#include "rpc_fixture.h"
#include "shopdb/shopdb.h"
#include "support/rows_text.h"
#include "util/identity.h"

namespace tenvo::rpc::testing {
namespace {

// Runs the protocol's clients against one simulator process that the whole suite shares. For each
// test the fixture points the global configuration at that process, connects, resets it and opens
// its database file on a second handle, so a test sees both sides of a call: the reply at the
// client and the rows on the server. A test typically scripts a fault or prepares rows, sends
// messages through clients_, then compares the reply, the calls the simulator recorded and the
// central tables. Rows can outlive the test that wrote them, so many tests clear the keys they
// depend on first. The SimulatorTest cases at the end start a simulator of their own, since they
// test the process itself.
class CallsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sim_ = new Simulator();
    // Kept as text instead of asserted here, so that SetUp can report it in every test that needed
    // the simulator.
    startError_ = sim_->Start();
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a simulator that did not start
    // shows up as its start error and not as a row of failed calls.
    ASSERT_EQ(startError_, "");
    // db::Config is global to the test binary; the copy is taken before the first change and put
    // back in TearDown.
    savedConfig_ = db::Config;
    options_.Identity.TenantCode = "T100";
    options_.Identity.ShopID = "S01";
    db::Config.SyncConfig.Server = sim_->Address();
    db::Config.Key.Pem = TestCerts::Get().File("ca.pem").string();
    // InitRPC is handed just the identity options, so the server address and the CA file have to
    // be in db::Config before this call, and RPCConn may be used only after it.
    ASSERT_FALSE(InitRPC(options_));
    clients_ = std::make_unique<Clients>(RPCConn);
    // Tests compare the recorded calls with exact counts, which holds only when no call of an
    // earlier test is left in the list.
    sim_->Reset();
    auto [central, err] = shopdb::ShopDatabase::Open(sim_->DbPath());
    ASSERT_FALSE(err) << err.Text();
    central_ = std::move(central);
  }

  void TearDown() override {
    // The clients were built on RPCConn, so they are dropped before the connection is closed.
    clients_.reset();
    CloseRPC();
    db::Config = savedConfig_;
  }

  // Clients on a connection of their own whose calls carry metadata.
  static std::unique_ptr<Clients> clientsWith(const CallMetadata& metadata) {
    auto [conn, err] = NewRPCConn(sim_->Address(), TestCerts::Get().File("ca.pem").string(), metadata);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. Select below does the same for this reason.
    EXPECT_FALSE(err) << err.Text();
    return std::make_unique<Clients>(conn);
  }

  // Runs SQL on the central database beside the simulator.
  void Central(const std::string& sql) {
    Error err = central_->RunScript(sql);
    // The ASSERT leaves this helper only: the test is marked as failed but carries on with its
    // next line.
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  db::Table Select(const std::string& sql) {
    auto [t, err] = db::QueryAll(*central_, sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    return t;
  }

  // The rows of a query as text, one "a|b|c" per row.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> out;
    for (const db::Row& r : Select(sql).rows) out.push_back(tenvo::testing::RowText(r));
    return out;
  }

  // The highest change version recorded for the table; 0 when it has none.
  int64_t TableVersion(const std::string& table) {
    db::Table t = Select("SELECT max(SYS_CHANGE_VERSION) FROM CHANGETABLE(CHANGES " + table + ", 0) AS CT");
    // max() over no changes still gives one row, holding NULL, so the NULL check is what catches a
    // table without changes. It must come before std::get, which would throw on a NULL value.
    if (t.rows.empty() || db::IsNull(t.rows[0][0])) return 0;
    return std::get<int64_t>(t.rows[0][0]);
  }

  static Simulator* sim_;
  static std::string startError_;
  std::unique_ptr<Clients> clients_;
  // Opened anew for each test on the file the simulator works on, so it sees what a call has
  // written without going through the protocol.
  std::unique_ptr<shopdb::ShopDatabase> central_;
  db::ConfigRecord savedConfig_;
  util::ServiceOptions options_;  // default app id and key
};

Simulator* CallsTest::sim_ = nullptr;
std::string CallsTest::startError_;

// A request for T_WORKER as the shop would send it: version -1 asks for the whole table, any other
// version used here for the changes made after it.
basepb::UpdateTableMsg WorkerTable(int64_t version) {
  basepb::UpdateTableMsg req;
  req.set_tablename("T_WORKER");
  req.set_keycolname("F_WORKERID");
  req.set_keycoltype("int");
  req.set_curverion(version);
  return req;
}

TEST_F(CallsTest, EveryCallCarriesTheIdentityMetadata) {
  for (const CallCase& c : AllCalls()) {
    Error err = c.call(*clients_);
    EXPECT_FALSE(err) << c.method << ": " << err.Text();
  }
  // A connection made with another identity carries that one.
  util::ServiceOptions other = options_;
  other.Identity.ShopID = "S02";
  other.Identity.TenantCode = "T200";
  // Index 8 is the Hello case, and the loop below uses the same index to name this extra call. The
  // temporary clients live until the end of the full expression, so the call finishes before they
  // go.
  ASSERT_FALSE(AllCalls()[8].call(*clientsWith(CallMetadataOf(other)))) << "Hello";

  nlohmann::json calls = sim_->Calls();
  // Fatal, because the loop indexes AllCalls() by position: with N cases, 0 to N-1 are the calls
  // of the first loop and N is the extra Hello. A longer list would read past the end.
  ASSERT_EQ(calls.size(), AllCalls().size() + 1) << calls.dump(1);
  for (size_t i = 0; i < calls.size(); ++i) {
    const bool last = i == AllCalls().size();
    const nlohmann::json& call = calls[i];
    EXPECT_EQ(call["method"], AllCalls()[last ? 8 : i].method);
    // The whole object is compared, so an additional metadata key would fail as well. The app key
    // itself does not appear, only whether it matched.
    EXPECT_EQ(call["metadata"], (nlohmann::json{{"appid", "737262"},
                                                {"appkeyMatched", true},
                                                {"tenantid", last ? "T200" : "T100"},
                                                {"shopid", last ? "S02" : "S01"}}))
        << call["method"];
    // Code 0 is the gRPC status OK.
    EXPECT_EQ(call["status"]["code"], 0) << call.dump();
  }
}

TEST_F(CallsTest, CallsWithoutTheRightCredentialsAreRefused) {
  // Cleared first, so that the check at the end cannot be misled by rows from an earlier test.
  Central("delete from T_GOODS where F_GOODSID in ('M1', 'M2')");
  // TLS alone, without the call credentials.
  auto [tls, err] = LoadTLSCredentials(TestCerts::Get().File("ca.pem").string());
  ASSERT_FALSE(err);
  grpc::ChannelArguments args;
  // The simulator is dialled by its address, while the certificate is checked against kServerName.
  // The TLS handshake has to succeed here, or the calls would fail before the missing credentials
  // could matter.
  args.SetSslTargetNameOverride(kServerName);
  Clients bare(grpc::CreateCustomChannel(sim_->Address(), tls, args));
  for (const CallCase& c : AllCalls()) {
    EXPECT_NE(c.call(bare).Text().find("rpc error: code = Unauthenticated desc = "), std::string::npos) << c.method;
  }

  // Each case spoils one field of otherwise valid metadata, so a refusal can be put down to that
  // field alone.
  struct Case {
    std::string name;
    std::function<void(CallMetadata&)> spoil;
  } cases[] = {
      {"wrong app key", [](CallMetadata& m) { m.AppKey = "not the key"; }},
      {"wrong app id", [](CallMetadata& m) { m.AppID = "1"; }},
      {"no tenant", [](CallMetadata& m) { m.TenantCode = ""; }},
      {"no shop", [](CallMetadata& m) { m.ShopID = ""; }},
  };
  for (const Case& k : cases) {
    // Built afresh for each case; reusing it would carry the previous case's spoilt field along.
    CallMetadata metadata = CallMetadataOf(options_);
    k.spoil(metadata);
    std::unique_ptr<Clients> spoilt = clientsWith(metadata);
    for (const CallCase& c : AllCalls()) {
      EXPECT_NE(c.call(*spoilt).Text().find("code = Unauthenticated"), std::string::npos) << k.name << " " << c.method;
    }
  }
  // Nothing of the refused calls reached the central database.
  EXPECT_TRUE(Rows("select F_GOODSID from T_GOODS where F_GOODSID in ('M1', 'M2')").empty());
  for (const nlohmann::json& call : sim_->Calls()) {
    EXPECT_EQ(call["status"]["code"], static_cast<int>(grpc::StatusCode::UNAUTHENTICATED)) << call.dump();
    // A refused call is recorded with no messages, even when the client had some to send.
    EXPECT_TRUE(call["requests"].empty()) << call.dump();
  }
}

TEST_F(CallsTest, OnlyTheReplyOkIsASuccess) {
  struct Case {
    std::string message;
    bool ok;
  } cases[] = {{"ok", true}, {"OK", false}, {"ok ", false}, {" ok", false}, {"Ok", false}, {"", false}};
  for (const Case& c : cases) {
    // The fault replaces the text of the reply while the call itself still ends normally.
    sim_->Faults({{"SyncToServer", {{"message", c.message}}}});
    auto [reply, err] = SendAll(clients_->base.SyncToServer(NewCallContext()), {GoodsRow("R1", "r")});
    // The status is fine in all six cases, so a caller that looked at the error alone would take a
    // refusal for a success. IsOK compares exactly, with case and blanks.
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(reply.message(), c.message);
    EXPECT_EQ(IsOK(reply), c.ok) << "\"" << c.message << "\"";
  }
}

TEST_F(CallsTest, ErrorStatusReachesTheCallerAsItsCodeAndText) {
  // The three faults cover three spellings of a code (upper case, mixed case, number) and three
  // kinds of call (single, client stream, server stream). The client shows one form for all:
  // RESOURCE_EXHAUSTED arrives as ResourceExhausted and 5 as NotFound.
  sim_->Faults({{"InitWorkerPara", {{"code", "RESOURCE_EXHAUSTED"}, {"text", "busy"}}},
                {"SyncCheckOutToServer", {{"code", "Internal"}, {"text", "disk full"}}},
                {"SyncToClient", {{"code", 5}, {"text", "no such table"}}}});
  basepb::ShopMsg shop;
  shop.set_shopid("S01");
  EXPECT_EQ(clients_->base.InitWorkerPara(NewCallContext(), shop).err.Text(),
            "rpc error: code = ResourceExhausted desc = busy");
  // The message type is written out because it cannot be deduced from an empty list.
  EXPECT_EQ(SendAll<basepb::CheckOutMsg>(clients_->base.SyncCheckOutToServer(NewCallContext()), {}).err.Text(),
            "rpc error: code = Internal desc = disk full");
  auto [rows, err] = ReadAll(clients_->base.SyncToClient(NewCallContext(), WorkerTable(-1)));
  EXPECT_EQ(err.Text(), "rpc error: code = NotFound desc = no such table");
  EXPECT_TRUE(rows.empty());
}

TEST_F(CallsTest, HelloGivesUpAfterThreeSeconds) {
  // The largest time point is how gRPC expresses no deadline: ordinary calls may take as long as
  // they need, and Hello alone gets a limit through NewHelloContext.
  EXPECT_EQ(NewCallContext()->deadline(), std::chrono::system_clock::time_point::max());
  // The delay has to stay above the limit set by NewHelloContext, or the call would be answered
  // instead of timing out.
  sim_->Faults({{"Hello", {{"delayMs", 6000}}}});
  logpb::LogRequest req;
  req.set_name("启动同步");
  auto [reply, err] = clients_->log.Hello(NewHelloContext(), req);
  EXPECT_NE(err.Text().find("rpc error: code = DeadlineExceeded"), std::string::npos) << err.Text();

  // An empty fault takes the delay away, which shows that the connection survives a timed-out
  // call. The second call needs a new context, since a gRPC client context serves one call only.
  sim_->Faults({{"Hello", nlohmann::json::object()}});
  auto [named, nerr] = clients_->log.Hello(NewHelloContext(), req);
  ASSERT_FALSE(nerr) << nerr.Text();
  EXPECT_EQ(named.message(), "SIM");
}

TEST_F(CallsTest, UploadedRowsChangeTheCentralDatabase) {
  // G1 is there to be updated and G2 to be deleted; G9 is absent, so it has to be inserted.
  Central("delete from T_GOODS; insert into T_GOODS (F_GOODSID, F_NAME, F_PRICE) values ('G1', 'old', 1), ('G2', 'gone', 2)");
  basepb::BaseSqlMsg del;
  del.set_keyvalue("'G2'");
  del.set_tablename("T_GOODS");
  del.set_keycolname("F_GOODSID");
  del.set_keycoltype("string");
  del.set_deletesql("delete from T_GOODS where F_GOODSID = 'G2'");
  // G1 exists: its insert would break the key, so only the update may run.
  // G9 is sent with a key without quotes, as some shops do.
  basepb::BaseSqlMsg g9 = GoodsRow("G9", "O''Neil");
  g9.set_keyvalue("G9");
  auto [reply, err] =
      SendAll(clients_->base.SyncToServer(NewCallContext()), {del, GoodsRow("G1", "new"), g9});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(reply.message(), "ok");
  // G2 was deleted, G1 updated in place and G9 inserted. The doubled quote in O''Neil belongs to
  // the SQL literal, so the stored name has a single one.
  EXPECT_EQ(Rows("select F_GOODSID, F_NAME from T_GOODS order by F_GOODSID"),
            (std::vector<std::string>{"G1|new", "G9|O'Neil"}));

  // The full transfer replaces the table: rows the shop did not send go.
  auto [all, aerr] = SendAll(clients_->base.SyncAllToServer(NewCallContext()), {GoodsRow("G1", "newer")});
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_TRUE(IsOK(all)) << all.message();
  EXPECT_EQ(Rows("select F_GOODSID, F_NAME from T_GOODS"), std::vector<std::string>{"G1|newer"});

  // The filter goes by method name, so the SyncAllToServer call above is not counted.
  nlohmann::json calls = sim_->Calls("SyncToServer");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0]["requests"].size(), 3u);
  EXPECT_EQ(calls[0]["requests"][0]["deleteSql"], "delete from T_GOODS where F_GOODSID = 'G2'");
  EXPECT_EQ(calls[0]["requests"][2]["keyValue"], "G9");
}

TEST_F(CallsTest, AFailingStatementLeavesTheCentralDatabaseAsItWas) {
  Central("delete from T_GOODS; insert into T_GOODS (F_GOODSID, F_NAME) values ('G1', 'old')");
  basepb::BaseSqlMsg broken = GoodsRow("G1", "x");
  // Only the update is broken. It comes after a valid record for G5, so by then the server has
  // work to undo.
  broken.set_updatesql("update T_GOODS set F_NOSUCHCOLUMN = 1 where F_GOODSID = 'G1'");
  auto [reply, err] = SendAll(clients_->base.SyncToServer(NewCallContext()), {GoodsRow("G5", "five"), broken});
  // The SQL failure travels in the reply's message while the call's status stays OK, which is why
  // IsOK has to be checked as well.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_FALSE(IsOK(reply));
  EXPECT_NE(reply.message().find("F_NOSUCHCOLUMN"), std::string::npos) << reply.message();
  // G5 is missing too: one failing statement undoes the whole stream, including the records before
  // it.
  EXPECT_EQ(Rows("select F_GOODSID, F_NAME from T_GOODS"), std::vector<std::string>{"G1|old"});
}

// The statements streamed to the shop are run against a copy of the table,
// as the shop would: the copy ends up equal to the central table.
TEST_F(CallsTest, SyncToClientStreamsTheTableAndThenItsChanges) {
  TempFolder shopDir;
  auto [shop, serr] = shopdb::ShopDatabase::Open((shopDir.path() / "shop.db").string());
  ASSERT_FALSE(serr) << serr.Text();
  // The copy starts empty and must keep the central table's columns in the same order, because
  // both sides are read with select * and compared as text.
  ASSERT_FALSE(shop->RunScript("CREATE TABLE T_WORKER (F_WORKERID int NOT NULL PRIMARY KEY, F_NAME nvarchar(50) NOT "
                               "NULL, F_BIRTHDAY date NULL, F_STATE tinyint NOT NULL DEFAULT ((0)))"));
  // Applies records in the order received. A record with a delete statement does just that;
  // otherwise the update runs first and the insert follows only if it hit no row. In the changes
  // below, worker 1 is updated and its insert skipped, while the update for worker 7 hits 0 rows
  // and its insert runs.
  auto applyToShop = [&](const std::vector<basepb::BaseSqlMsg>& rows) {
    for (const basepb::BaseSqlMsg& m : rows) {
      if (!m.deletesql().empty()) {
        ASSERT_FALSE(shop->Exec(m.deletesql()).err) << m.deletesql();
        continue;
      }
      auto [n, err] = shop->Exec(m.updatesql());
      ASSERT_FALSE(err) << m.updatesql() << ": " << err.Text();
      if (n == 0) {
        ASSERT_FALSE(shop->Exec(m.insertsql()).err) << m.insertsql();
      }
    }
  };
  // Sorted by key, so the comparison with the central rows depends on the contents and not on the
  // order in which records were applied.
  auto shopRows = [&] {
    std::vector<std::string> out;
    auto [t, err] = db::QueryAll(*shop, "select * from T_WORKER order by F_WORKERID");
    for (const db::Row& r : t.rows) {
      std::string line;
      for (const db::Value& v : r) line += db::Describe(v) + "|";
      out.push_back(line);
    }
    return out;
  };
  auto centralRows = [&] {
    std::vector<std::string> out;
    for (const db::Row& r : Select("select * from T_WORKER order by F_WORKERID").rows) {
      std::string line;
      for (const db::Value& v : r) line += db::Describe(v) + "|";
      out.push_back(line);
    }
    return out;
  };

  // Read before the stream starts, since the records are expected to carry exactly this version.
  const int64_t before = TableVersion("T_WORKER");
  auto [full, ferr] = ReadAll(clients_->base.SyncToClient(NewCallContext(), WorkerTable(-1)));
  ASSERT_FALSE(ferr) << ferr.Text();
  ASSERT_EQ(full.size(), Select("select * from T_WORKER").rows.size());
  for (const basepb::BaseSqlMsg& m : full) {
    EXPECT_EQ(m.tablename(), "T_WORKER");
    EXPECT_EQ(m.keycolname(), "F_WORKERID");
    EXPECT_EQ(m.keycoltype(), "int");
    EXPECT_TRUE(m.deletesql().empty());
    // Every record carries the version of the table, which the shop can hold and send back as the
    // start of its next request.
    EXPECT_EQ(m.maxverion(), before);
  }
  applyToShop(full);
  EXPECT_EQ(shopRows(), centralRows());

  // Changes after the version the shop now holds.
  const int64_t held = before;
  // One change of each kind, in the order insert, update, delete; the stream is expected to send
  // them in another order.
  Central("insert into T_WORKER (F_WORKERID, F_NAME, F_STATE) values (7, N'It''s new', 2)");
  Central("update T_WORKER set F_NAME = N'改名' where F_WORKERID = 1");
  Central("delete from T_WORKER where F_WORKERID = 2");
  const int64_t after = TableVersion("T_WORKER");
  // Guards the checks below: without a higher version, the changes would look like something the
  // shop already holds.
  ASSERT_GT(after, held);

  basepb::CurVersionMsg cur;
  cur.set_curverion(held);
  auto [need, nerr] = clients_->base.GetNeedSyncTables(NewCallContext(), cur);
  ASSERT_FALSE(nerr) << nerr.Text();
  // A table is listed when its version is above the one sent: with the held version T_WORKER is
  // named, with the latest version nothing is.
  EXPECT_EQ(std::vector<std::string>(need.tables().begin(), need.tables().end()), std::vector<std::string>{"T_WORKER"});
  cur.set_curverion(after);
  auto [none, noerr] = clients_->base.GetNeedSyncTables(NewCallContext(), cur);
  ASSERT_FALSE(noerr) << noerr.Text();
  EXPECT_EQ(none.tables_size(), 0);

  auto [changes, cerr] = ReadAll(clients_->base.SyncToClient(NewCallContext(), WorkerTable(held)));
  ASSERT_FALSE(cerr) << cerr.Text();
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].deletesql(), "delete from T_WORKER where F_WORKERID = 2");
  EXPECT_EQ(changes[0].keyvalue(), "2");
  std::vector<std::string> keys;
  for (const basepb::BaseSqlMsg& m : changes) {
    // All three records carry the latest version, even the insert, which was made first.
    EXPECT_EQ(m.maxverion(), after);
    keys.push_back(m.keyvalue());
  }
  // The deletion leads although it was made last; the update of 1 and the insert of 7 follow.
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "1", "7"}));
  // The statement has to be runnable as it stands: the quote is doubled again, the text keeps its
  // N prefix and the birthday that was not given is spelled out as NULL.
  EXPECT_EQ(changes[2].insertsql(),
            "insert into T_WORKER (F_WORKERID,F_NAME,F_BIRTHDAY,F_STATE) values(7,N'It''s new',NULL,2)");
  applyToShop(changes);
  EXPECT_EQ(shopRows(), centralRows());

  // Nothing changed after the latest version: the stream ends at once.
  auto [empty, eerr] = ReadAll(clients_->base.SyncToClient(NewCallContext(), WorkerTable(after)));
  EXPECT_FALSE(eerr) << eerr.Text();
  EXPECT_TRUE(empty.empty());

  // Only registered download tables are served.
  basepb::UpdateTableMsg goods;
  goods.set_tablename("T_GOODS");
  goods.set_keycolname("F_GOODSID");
  goods.set_curverion(-1);
  EXPECT_NE(ReadAll(clients_->base.SyncToClient(NewCallContext(), goods)).err.Text().find("code = NotFound"),
            std::string::npos);
}

TEST_F(CallsTest, BrokenServerStreamGivesTheRecordsBeforeTheBreak) {
  const size_t total = Select("select * from T_PAYTYPE").rows.size();
  // With fewer than two rows, breaking after one record would not cut the stream short.
  ASSERT_GE(total, 2u);
  basepb::UpdateTableMsg req;
  req.set_tablename("T_PAYTYPE");
  req.set_keycolname("F_ID");
  req.set_keycoltype("string");
  req.set_curverion(-1);
  // Breaking after 1 gives one record and, with no code in the fault, Internal with the count in
  // the text. Breaking after 0 gives no record and the status given. 100 lies beyond the end of
  // the table: all rows arrive, yet the stream still ends in an error that names the number really
  // sent.
  struct Case {
    nlohmann::json fault;
    size_t records;
    std::string error;
  } cases[] = {
      {{{"breakAfter", 1}}, 1, "rpc error: code = Internal desc = stream broken after 1 records"},
      {{{"breakAfter", 0}, {"code", "UNAVAILABLE"}, {"text", "connection reset"}},
       0,
       "rpc error: code = Unavailable desc = connection reset"},
      {{{"breakAfter", 100}}, total, "rpc error: code = Internal desc = stream broken after " + std::to_string(total) + " records"},
  };
  for (const Case& c : cases) {
    sim_->Faults({{"SyncToClient", c.fault}});
    auto [rows, err] = ReadAll(clients_->base.SyncToClient(NewCallContext(), req));
    // ReadAll hands back the records that arrived along with the error, so a caller must not take
    // a non-empty result for a complete one.
    EXPECT_EQ(rows.size(), c.records) << c.fault;
    EXPECT_EQ(err.Text(), c.error);
  }
}

TEST_F(CallsTest, BillsAndReceptionsReachTheCentralDatabase) {
  // R0 has no F_CHECKOUTID, so the condition of the delete record sent further down matches it.
  Central("insert into T_RECEIVE (F_ID, F_SHOPID) values ('R0', 'S01')");
  // Builds a record for a table keyed by F_ID. The update sets the key to its own value: it
  // changes nothing, but whether it hits a row tells the server if the insert is needed. The
  // values must come as finished SQL literals.
  auto row = [](const std::string& table, const std::string& id, const std::string& columns, const std::string& values) {
    basepb::BaseSqlMsg m;
    m.set_keyvalue("'" + id + "'");
    m.set_tablename(table);
    m.set_keycolname("F_ID");
    m.set_keycoltype("string");
    m.set_insertsql("insert into " + table + " (" + columns + ") values(" + values + ")");
    m.set_updatesql("update " + table + " set F_ID='" + id + "' where F_ID = '" + id + "'");
    return m;
  };

  // One bill carries a whole tree: its own row, a group of payments, and a reception that has its
  // own row and a group of consumption.
  basepb::CheckOutMsg bill;
  bill.set_id("B1");
  bill.set_clientid("C1");
  // 12.5 is exact in binary, so the float can be compared for equality in the recorded JSON at the
  // end.
  bill.set_money(12.5f);
  *bill.mutable_sqlmsg() = row("T_CHECKOUT", "B1", "F_ID,F_SHOPID,F_CLIENTID,F_ISCHECKED", "'B1','S01','C1',6");
  basepb::TableSQLMsg* pay = bill.add_tableitems();
  pay->set_tablename("T_CHECKOUTPAYMENT");
  pay->set_keycolname("F_ID");
  pay->set_keycoltype("string");
  *pay->add_baseitems() = row("T_CHECKOUTPAYMENT", "P1", "F_ID,F_CHECKOUTID,F_TYPE,F_GATHERING", "'P1','B1','储值卡',12.5000");
  basepb::ReceiveMsg* inBill = bill.add_receiveitems();
  inBill->set_id("R1");
  inBill->set_checkoutid("B1");
  *inBill->mutable_sqlmsg() = row("T_RECEIVE", "R1", "F_ID,F_CHECKOUTID", "'R1','B1'");
  basepb::TableSQLMsg* consume = inBill->add_tableitems();
  consume->set_tablename("T_CONSUME");
  consume->set_keycolname("F_ID");
  consume->set_keycoltype("string");
  // Ties the group to its parent by column and value; the consumption row itself carries the same
  // R1 in F_RECEIVEID.
  consume->set_fkcolname("F_RECEIVEID");
  consume->set_fkcolvalue("R1");
  *consume->add_baseitems() = row("T_CONSUME", "C1", "F_ID,F_RECEIVEID,F_QTY", "'C1','R1',2.000");
  basepb::CheckOutMsg gone;  // a bill whose row had gone: an empty message
  gone.set_id("B0");

  auto [reply, err] = SendAll(clients_->base.SyncCheckOutToServer(NewCallContext()), {bill, gone});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(IsOK(reply)) << reply.message();
  // B0 left no row behind and did not make the call fail.
  EXPECT_EQ(Rows("select F_ID, F_CLIENTID, F_ISCHECKED from T_CHECKOUT"), std::vector<std::string>{"B1|C1|6"});
  EXPECT_EQ(Rows("select F_ID, F_GATHERING from T_CHECKOUTPAYMENT"), std::vector<std::string>{"P1|12.5000"});
  EXPECT_EQ(Rows("select F_ID, F_RECEIVEID from T_CONSUME"), std::vector<std::string>{"C1|R1"});

  // Receptions: R0 deleted (delete-only record), R2 new with no consumption
  // (its group deletes whatever the server holds under it).
  Central("insert into T_CONSUME (F_ID, F_RECEIVEID) values ('C9', 'R2')");
  basepb::ReceiveMsg deleted;
  deleted.set_id("R0");
  // Deletes the reception only while it belongs to no bill, that is, while F_CHECKOUTID is NULL or
  // empty.
  deleted.mutable_sqlmsg()->set_deletesql(
      "delete from T_RECEIVE where F_ID = 'R0' and (F_CHECKOUTID is null or F_CHECKOUTID='')");
  basepb::ReceiveMsg open;
  open.set_id("R2");
  *open.mutable_sqlmsg() = row("T_RECEIVE", "R2", "F_ID,F_SHOPID", "'R2','S01'");
  basepb::TableSQLMsg* none = open.add_tableitems();
  none->set_tablename("T_CONSUME");
  basepb::BaseSqlMsg* delAll = none->add_baseitems();
  delAll->set_tablename("T_CONSUME");
  delAll->set_deletesql("Delete From T_Consume where F_RECEIVEID = 'R2'");
  // Makes the reply carry a list of ids. R7 and R8 occur nowhere else in the test, so finding them
  // in the reply shows that the field comes through unchanged.
  sim_->Faults({{"SyncReceiveToServer", {{"deleteIDs", "'R7','R8'"}}}});

  auto [rreply, rerr] = SendAll(clients_->base.SyncReceiveToServer(NewCallContext()), {deleted, open});
  ASSERT_FALSE(rerr) << rerr.Text();
  EXPECT_TRUE(IsOK(rreply)) << rreply.message();
  EXPECT_EQ(rreply.deleteids(), "'R7','R8'");
  // R0 is deleted, R2 is new, and R1 came with the bill.
  EXPECT_EQ(Rows("select F_ID from T_RECEIVE order by F_ID"), (std::vector<std::string>{"R1", "R2"}));
  // C9 hung under R2 and went with the group's delete; C1 belongs to R1 and stays.
  EXPECT_EQ(Rows("select F_ID from T_CONSUME"), std::vector<std::string>{"C1"});

  nlohmann::json calls = sim_->Calls("SyncCheckOutToServer");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["requests"][0]["receiveItems"][0]["tableItems"][0]["fkColValue"], "R1");
  EXPECT_EQ(calls[0]["requests"][0]["money"], 12.5);
}

TEST_F(CallsTest, BookkeepingCallsAreKeptPerTenantAndShop) {
  // Operation log.
  logpb::UpdateLogMsg a;
  a.set_shopid("S01");
  a.set_dbtablename("T_RECEIVE");
  a.set_keyid("R1");
  a.set_operation("删单");
  a.set_datetime("2019-03-05T14:30:00.12Z");
  a.set_isupload(6);
  logpb::UpdateLogMsg b = a;
  b.set_keyid("R2");
  auto [logReply, lerr] = SendAll(clients_->log.Sync(NewCallContext()), {a, b});
  ASSERT_FALSE(lerr) << lerr.Text();
  EXPECT_TRUE(IsOK(logReply)) << logReply.message();
  // The messages carry a shop but no tenant, so T100 can only come from the metadata of the
  // connection. The date is stored as the text that was sent, with its two decimals.
  EXPECT_EQ(Rows("select F_TENANTID, F_KEYID, F_OPERATION, F_DATETIME, F_ISUPLOAD from SIM_UPDATELOG "
                 "where F_TABLENAME = 'T_RECEIVE' order by F_SEQ"),
            (std::vector<std::string>{"T100|R1|删单|2019-03-05T14:30:00.12Z|6", "T100|R2|删单|2019-03-05T14:30:00.12Z|6"}));

  // Counters: the server keeps the higher value and answers its list.
  Central("delete from SIM_AUTOID; insert into SIM_AUTOID (F_TENANTID, F_SHOPID, F_ID, F_TYPE, F_VALUE, F_FORMAT, "
          "F_REMARK) values ('T100', 'S01', 'BILL', 1, 50, 'B000', N'同步')");
  auto counter = [](const std::string& id, int value) {
    autoidpb::AutoIdMsg m;
    m.set_id(id);
    m.set_autoidtype(1);
    m.set_value(value);
    m.set_remark("同步");
    m.set_shopid("S01");
    return m;
  };
  auto items = [](const autoidpb::AutoIdMsgList& list) {
    std::vector<std::string> out;
    for (const autoidpb::AutoIdMsg& m : list.items()) out.push_back(m.id() + "=" + std::to_string(m.value()) + "@" + m.shopid());
    return out;
  };
  auto [list, aerr] = SendAll(clients_->autoId.Sync(NewCallContext()), {counter("BILL", 10), counter("RECV", 5)});
  ASSERT_FALSE(aerr) << aerr.Text();
  // BILL was sent as 10 but the server holds 50, so 50 comes back; RECV was unknown and is taken
  // over as 5.
  EXPECT_EQ(items(list), (std::vector<std::string>{"BILL=50@S01", "RECV=5@S01"}));
  auto [raised, rerr] = SendAll(clients_->autoId.Sync(NewCallContext()), {counter("BILL", 70)});
  ASSERT_FALSE(rerr) << rerr.Text();
  // 70 is above the stored 50 and replaces it. RECV is in the answer although it was not sent: the
  // reply is the shop's whole list.
  EXPECT_EQ(items(raised), (std::vector<std::string>{"BILL=70@S01", "RECV=5@S01"}));

  // Shop parameters: the shop-independent set is copied once.
  Central("delete from T_WORKERQUEUEPARAMETER where F_SHOPID = 'S09'");
  basepb::ShopMsg shop;
  shop.set_shopid("S09");
  // The second call must succeed as well and add nothing, so the two rows below are expected
  // exactly once.
  for (int i = 0; i < 2; ++i) {
    auto [reply, err] = clients_->base.InitWorkerPara(NewCallContext(), shop);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_TRUE(IsOK(reply)) << reply.message();
  }
  EXPECT_EQ(Rows("select F_ID, F_VALUE from T_WORKERQUEUEPARAMETER where F_SHOPID = 'S09' order by F_ID"),
            (std::vector<std::string>{"InputDeleteCheckOutDays|90", "MaxQueue|20"}));

  // System values.
  basepb::SystemMsg version;
  version.set_id("Version");
  version.set_value("2.3.0");
  auto [sysReply, syerr] = clients_->base.UpdateSystemTableToServer(NewCallContext(), version);
  ASSERT_FALSE(syerr) << syerr.Text();
  EXPECT_TRUE(IsOK(sysReply)) << sysReply.message();
  // The message holds just an id and a value; tenant and shop are taken from the metadata.
  EXPECT_EQ(Rows("select F_TENANTID, F_SHOPID, F_VALUE from SIM_SYSTEM where F_ID = 'Version'"),
            std::vector<std::string>{"T100|S01|2.3.0"});
}

// Status codes are checked at their full width: none wraps into 0..16.
TEST(SimulatorTest, FaultCodesOutsideTheStatusRangeAreRefused) {
  Simulator sim;
  ASSERT_EQ(sim.Start(), "");
  // 4294967296 is 2^32 and 4294967310 is 2^32 + 14: cut to 32 bits they would pass as 0 and 14.
  // 18446744073709551616 is 2^64, too large even for 64 bits, and 17 is the first value above the
  // range.
  struct Case {
    const char* code;
    int status;
  } cases[] = {
      {"14", 200},         {"0", 200},  {"4294967296", 400}, {"4294967310", 400},
      {"18446744073709551616", 400}, {"-1", 400}, {"-4294967296", 400}, {"17", 400},
  };
  for (const Case& c : cases) {
    // The code is pasted into the JSON as text, so numbers that fit no integer type can be sent
    // too.
    EXPECT_EQ(sim.PostFaults(std::string(R"({"Hello": {"code": )") + c.code + "}}"), c.status) << c.code;
  }
}

TEST(SimulatorTest, StopsCleanlyOnSigterm) {
  Simulator sim;
  ASSERT_EQ(sim.Start(), "");
  ASSERT_EQ(::kill(sim.pid(), SIGTERM), 0);
  // Status 0 and the closing line on stdout together show an orderly end; the signal's default
  // action would have killed the process before it could print.
  EXPECT_EQ(sim.process().Wait(10000), 0) << sim.process().Stderr();
  EXPECT_NE(sim.process().Stdout().find("syncserver-sim stopped"), std::string::npos);
}

}  // namespace
}  // namespace tenvo::rpc::testing
