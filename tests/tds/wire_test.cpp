// The TDS endpoint at the protocol level, with a hand-made client: what FreeTDS
// relies on without showing it (packet sizes, the SPID, ATTENTION) and what
// other clients send that FreeTDS does not (RPC forms, IGNORE, named
// transactions, other TDS versions).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "shopdb/shopdb.h"
#include "support/named_transaction_cases.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "tds/raw_tds_client.h"

namespace tenvo {
namespace {

using tds_testing::Bytes;
using tds_testing::RawTdsClient;
using tds_testing::Reply;
using tds_testing::Token;
using tds_testing::Tokens;
using testing::ScratchDir;
using testing::ShopDbServer;

constexpr uint8_t kDone = 0xFD, kDoneProc = 0xFE, kDoneInProc = 0xFF, kError = 0xAA, kRow = 0xD1, kEnvChange = 0xE3;
constexpr uint16_t kDoneError = 0x02, kDoneAttention = 0x20;

// The tokens of a reply in brief: DONEs as they are, errors by number.
std::vector<std::string> Brief(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& t : tokens) {
    char buf[64];
    if (t.type == kDone || t.type == kDoneProc || t.type == kDoneInProc) {
      std::snprintf(buf, sizeof buf, "%s 0x%02X %llu",
                    t.type == kDone       ? "DONE"
                    : t.type == kDoneProc ? "DONEPROC"
                                          : "DONEINPROC",
                    t.status, static_cast<unsigned long long>(t.count));
      out.push_back(buf);
    } else if (t.type == kError) {
      out.push_back("ERROR " + std::to_string(t.number));
    } else if (t.type == 0x79) {
      out.push_back("RETURNSTATUS " + std::to_string(t.number));
    }
  }
  return out;
}

// RPC request parts: the start of a call by procedure id or name, and
// parameters.
Bytes rpcCall(uint16_t procId) {
  Bytes b;
  b.u32(22).u32(18).u16(2).u64(0).u32(1);  // ALL_HEADERS: transaction descriptor
  b.u16(0xFFFF).u16(procId).u16(0);
  return b;
}
Bytes rpcCall(std::string_view name) {
  Bytes b;
  b.u32(22).u32(18).u16(2).u64(0).u32(1);
  b.u16(static_cast<uint16_t>(name.size())).ucs2(name).u16(0);
  return b;
}
void nvarcharParam(Bytes& b, std::string_view name, std::optional<std::string_view> text, bool output = false) {
  b.u8(static_cast<uint8_t>(name.size())).ucs2(name).u8(output ? 1 : 0);
  b.u8(0xE7).u16(8000).raw(std::string("\x09\x04\xD0\x00\x00", 5));
  if (text) {
    b.u16(static_cast<uint16_t>(2 * text->size())).ucs2(*text);
  } else {
    b.u16(0xFFFF);
  }
}
// A varchar parameter: its bytes in the code page of `collation` (5 bytes).
void varcharParam(Bytes& b, std::string_view name, std::string_view collation, std::string_view bytes) {
  b.u8(static_cast<uint8_t>(name.size())).ucs2(name).u8(0);
  b.u8(0xA7).u16(8000).raw(collation);
  b.u16(static_cast<uint16_t>(bytes.size())).raw(bytes);
}
void intParam(Bytes& b, std::string_view name, std::optional<int32_t> v, bool output = false) {
  b.u8(static_cast<uint8_t>(name.size())).ucs2(name).u8(output ? 1 : 0);
  b.u8(0x26).u8(4);
  if (v) {
    b.u8(4).u32(static_cast<uint32_t>(*v));
  } else {
    b.u8(0);
  }
}

class WireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [shop, err] = shopdb::ShopDatabase::Open(file().string());
    ASSERT_FALSE(err) << err.Text();
    shop_ = std::move(shop);
    ASSERT_FALSE(
        shop_->RunScript("CREATE TABLE T_P (A int NULL, B int NULL, C int NULL)\n"
                         "CREATE TABLE T_BIG (F_ID int NOT NULL PRIMARY KEY, F_TEXT nvarchar(200) NULL)"));
    server_ = std::make_unique<ShopDbServer>(file(), "sa", "raw-pw");
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
  }

  std::filesystem::path file() const { return dir_.path() / "shop.db"; }

  // Fills T_BIG with rows whose text is long enough to need many packets.
  void fillBig(int rows) {
    for (int first = 1; first <= rows; first += 500) {
      std::string sql = "INSERT INTO T_BIG VALUES ";
      for (int i = first; i <= std::min(rows, first + 499); ++i) {
        sql += (i > first ? ", (" : "(") + std::to_string(i) + ", N'" + std::string(150, 'a' + i % 26) + "')";
      }
      auto [n, err] = shop_->Exec(sql);
      ASSERT_FALSE(err) << err.Text();
    }
  }

  std::unique_ptr<RawTdsClient> loggedIn(uint32_t packetSize = 4096) {
    auto c = std::make_unique<RawTdsClient>(server_->port());
    Reply r = c->Login("sa", "raw-pw", packetSize);
    EXPECT_EQ(r.lastDoneToken(), kDone);
    EXPECT_EQ(r.lastDoneStatus() & kDoneError, 0) << "login refused";
    return c;
  }

  ScratchDir dir_;
  std::unique_ptr<shopdb::ShopDatabase> shop_;
  std::unique_ptr<ShopDbServer> server_;
};

TEST_F(WireTest, MessagesSpanPacketsOfTheNegotiatedSize) {
  fillBig(40);
  auto client = loggedIn(512);
  // The request spans packets too: its text alone is three times the size.
  std::string sql = "SELECT F_ID, F_TEXT FROM T_BIG /*" + std::string(1500, '-') + "*/ ORDER BY F_ID";
  client->Send(0x01, RawTdsClient::SqlBatch(sql), 512);
  Reply r = client->ReadReply();
  ASSERT_GT(r.packets.size(), 10u);
  for (size_t i = 0; i < r.packets.size(); ++i) {
    const auto& p = r.packets[i];
    EXPECT_EQ(p.type, 0x04);
    EXPECT_NE(p.spid, 0) << "packet " << i;
    EXPECT_EQ(p.spid, r.packets[0].spid);
    bool last = i + 1 == r.packets.size();
    EXPECT_EQ(p.status & 0x01, last ? 1 : 0);
    if (!last) {
      EXPECT_EQ(p.length, 512) << "packet " << i;
    }
    EXPECT_LE(p.length, 512);
  }
  EXPECT_EQ(r.lastDoneToken(), kDone);
  EXPECT_EQ(r.lastDoneStatus(), 0x10);                                                // final, with a row count
  EXPECT_EQ(r.data.substr(r.data.size() - 8), std::string("\x28\0\0\0\0\0\0\0", 8));  // 40 rows
}

TEST_F(WireTest, AttentionIsAcknowledgedBetweenRequests) {
  auto client = loggedIn();
  client->Attention();
  Reply ack = client->ReadReply();
  ASSERT_EQ(ack.data.size(), 13u);
  EXPECT_EQ(ack.lastDoneToken(), kDone);
  EXPECT_EQ(ack.lastDoneStatus(), kDoneAttention);

  // The connection goes on as before.
  client->Send(0x01, RawTdsClient::SqlBatch("SELECT 1"));
  Reply r = client->ReadReply();
  EXPECT_EQ(r.lastDoneToken(), kDone);
  EXPECT_EQ(r.lastDoneStatus() & (kDoneError | kDoneAttention), 0);
}

// sp_executesql as other clients call it: by name or id, parameters that the
// statement names in any order and more than once, values by position or by
// name.
TEST_F(WireTest, ExecuteSqlBindsNamedParameters) {
  auto client = loggedIn();
  struct Call {
    bool byName;
    const char* sql;
    const char* decls;
    std::vector<std::pair<std::string, int32_t>> values;
    std::vector<int64_t> row;  // A, B, C
  };
  const Call calls[] = {
      {false, "INSERT INTO T_P VALUES (@P2, @P1, @P2)", "@P1 int,@P2 int", {{"", 1}, {"", 2}}, {2, 1, 2}},
      {true, "INSERT INTO T_P (C, A, B) VALUES (@a, @B, @a)", "@a int, @b int", {{"@b", 5}, {"@A", 4}}, {5, 4, 4}},
  };
  for (const Call& call : calls) {
    Bytes rpc = call.byName ? rpcCall("sp_executesql") : rpcCall(10);
    nvarcharParam(rpc, "", call.sql);
    nvarcharParam(rpc, "", call.decls);
    for (const auto& [name, v] : call.values) intParam(rpc, name, v);
    client->Send(0x03, rpc.str());
    Reply r = client->ReadReply();
    EXPECT_EQ(r.lastDoneToken(), kDoneProc) << call.sql;
    EXPECT_EQ(r.lastDoneStatus() & kDoneError, 0) << call.sql;
  }
  auto [t, err] = db::QueryAll(*shop_, "SELECT A, B, C FROM T_P ORDER BY C");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(t.rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    db::Row want;
    for (int64_t v : calls[i].row) want.push_back(db::Int(v));
    EXPECT_EQ(t.rows[i], want) << calls[i].sql;
  }
}

// sp_prepare hands out a handle (RETURNVALUE) that sp_execute runs until
// sp_unprepare drops it; sp_prepexec prepares and runs in one call.
TEST_F(WireTest, PreparedStatementsRunUntilUnprepared) {
  auto client = loggedIn();
  const char* decls = "@P1 int, @P2 int";
  const char* insert = "INSERT INTO T_P VALUES (@P1, @P2, @P1)";
  auto call = [&](const Bytes& rpc) {
    client->Send(0x03, rpc.str());
    return client->ReadReply();
  };
  // The handle comes last before DONEPROC: RETURNVALUE with an unnamed int.
  auto handleOf = [](const Reply& r) {
    const std::string& d = r.data;
    EXPECT_GE(d.size(), 31u);
    EXPECT_EQ(static_cast<uint8_t>(d[d.size() - 31]), 0xAC);
    uint32_t h = 0;
    for (int k = 3; k >= 0; --k) h = h << 8 | static_cast<uint8_t>(d[d.size() - 17 + static_cast<size_t>(k)]);
    return static_cast<int32_t>(h);
  };

  Bytes prepare = rpcCall(11);
  intParam(prepare, "", std::nullopt, true);
  nvarcharParam(prepare, "", decls);
  nvarcharParam(prepare, "", insert);
  Reply prepared = call(prepare);
  ASSERT_EQ(prepared.lastDoneStatus() & kDoneError, 0);
  int32_t first = handleOf(prepared);

  Bytes prepexec = rpcCall(13);
  intParam(prepexec, "", std::nullopt, true);
  nvarcharParam(prepexec, "", decls);
  nvarcharParam(prepexec, "", insert);
  intParam(prepexec, "", 3);
  intParam(prepexec, "", 4);
  Reply ran = call(prepexec);
  ASSERT_EQ(ran.lastDoneStatus() & kDoneError, 0);
  EXPECT_NE(handleOf(ran), first);

  auto execute = [&](int32_t handle) {
    Bytes b = rpcCall(12);
    intParam(b, "", handle);
    intParam(b, "", 1);
    intParam(b, "", 2);
    return call(b);
  };
  EXPECT_EQ(execute(first).lastDoneStatus() & kDoneError, 0);
  Bytes unprepare = rpcCall(15);
  intParam(unprepare, "", first);
  EXPECT_EQ(call(unprepare).lastDoneStatus() & kDoneError, 0);
  Reply gone = execute(first);
  EXPECT_EQ(gone.lastDoneToken(), kDoneProc);
  EXPECT_NE(gone.lastDoneStatus() & kDoneError, 0);
  ASSERT_GT(gone.data.size(), 7u);
  EXPECT_EQ(static_cast<uint8_t>(gone.data[0]), 0xAA);                    // ERROR
  EXPECT_EQ(gone.data.substr(3, 4), std::string("\xF3\x1F\x00\x00", 4));  // 8179

  auto [t, err] = db::QueryAll(*shop_, "SELECT A, B, C FROM T_P ORDER BY A");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.rows, (std::vector<db::Row>{{db::Int(1), db::Int(2), db::Int(1)}, {db::Int(3), db::Int(4), db::Int(3)}}));
}

// Each statement's error goes out in its place: ERROR and a DONE with the
// error bit, then the statements after it, in a batch and in a procedure call.
TEST_F(WireTest, AFailedStatementIsReportedInItsPlace) {
  auto client = loggedIn();
  const std::string batch =
      "INSERT INTO T_BIG VALUES (1, N'a'); INSERT INTO T_BIG VALUES (1, N'b'); INSERT INTO T_BIG VALUES (2, N'c')";
  client->Send(0x01, RawTdsClient::SqlBatch(batch));
  EXPECT_EQ(Brief(Tokens(client->ReadReply().data)),
            (std::vector<std::string>{"DONE 0x11 1", "ERROR 2627", "DONE 0x03 0", "DONE 0x10 1"}));

  Bytes rpc = rpcCall(10);
  nvarcharParam(rpc, "",
                "INSERT INTO T_BIG VALUES (3, N'd'); INSERT INTO T_BIG VALUES (3, N'e'); "
                "INSERT INTO T_BIG VALUES (4, N'f')");
  client->Send(0x03, rpc.str());
  EXPECT_EQ(Brief(Tokens(client->ReadReply().data)),
            (std::vector<std::string>{"DONEINPROC 0x11 1", "ERROR 2627", "DONEINPROC 0x03 0", "DONEINPROC 0x11 1",
                                      "RETURNSTATUS -6", "DONEPROC 0x02 0"}));
  auto [t, err] = db::QueryAll(*shop_, "SELECT count(*) FROM T_BIG");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(t.rows, std::vector<db::Row>{{db::Int(4)}});
}

// An ATTENTION ends the reply under way, and the acknowledgement comes as a
// message of its own: a DONE with DONE_ATTN and nothing else. Whether the
// server has sent rows yet or not, in a batch and in a procedure call.
TEST_F(WireTest, AttentionIsAcknowledgedInAMessageOfItsOwn) {
  fillBig(3000);
  const std::string select = "SELECT F_ID, F_TEXT FROM T_BIG ORDER BY F_ID";
  Bytes rpc = rpcCall(10);
  nvarcharParam(rpc, "", select);
  struct Case {
    const char* name;
    uint8_t type;
    std::string request;
    bool afterFirstPacket;  // else at once, before reading anything
  };
  const Case cases[] = {
      {"batch, at once", 0x01, RawTdsClient::SqlBatch(select), false},
      {"batch, mid-result", 0x01, RawTdsClient::SqlBatch(select), true},
      {"rpc, at once", 0x03, rpc.str(), false},
      {"rpc, mid-result", 0x03, rpc.str(), true},
  };
  auto client = loggedIn();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    client->Send(c.type, c.request);
    bool ended = false;
    if (c.afterFirstPacket) {
      auto first = client->ReadPacket();
      ASSERT_EQ(first.status & 0x01, 0) << "the result should need many packets";
    }
    client->Attention();
    if (c.afterFirstPacket) {
      // The rest of the reply in progress, up to its end of message.
      while (!ended) ended = (client->ReadPacket().status & 0x01) != 0;
    }
    // The request gets its reply (whole or cut short) and then the
    // acknowledgement, alone in its message: clients read the first message
    // after an ATTENTION as the request's and wait for the next one.
    for (int replies = c.afterFirstPacket ? 1 : 0;; ++replies) {
      ASSERT_LT(replies, 3) << "no acknowledgement";
      Reply r = client->ReadReply();
      if (r.data.size() == 13 && r.lastDoneToken() == kDone && (r.lastDoneStatus() & kDoneAttention)) {
        EXPECT_EQ(r.lastDoneStatus(), kDoneAttention);
        EXPECT_GE(replies, 1) << "the acknowledgement came before a reply to the request";
        break;
      }
      EXPECT_EQ(r.data.find(std::string("\xFD\x20\x00", 3)), std::string::npos) << "an acknowledgement inside a reply";
    }
    client->Send(0x01, RawTdsClient::SqlBatch("SELECT count(*) FROM T_BIG"));
    Reply next = client->ReadReply();
    EXPECT_EQ(next.lastDoneToken(), kDone);
    EXPECT_EQ(next.lastDoneStatus(), 0x10);
  }
}

// An ATTENTION stops a statement that waits for a lock, as SQL Server cancels
// it: the statement never runs, and the acknowledgement comes while the lock
// is still held (the session waits for locks for ever here, so without the
// cancel no answer would come).
TEST_F(WireTest, AttentionCancelsAStatementWaitingForALock) {
  auto client = loggedIn();
  client->Send(0x01, RawTdsClient::SqlBatch("SET LOCK_TIMEOUT -1"));
  ASSERT_EQ(client->ReadReply().lastDoneStatus() & kDoneError, 0);
  auto [tx, err] = shop_->Begin();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(tx->Exec("INSERT INTO T_P VALUES (1, 1, 1)").err);  // holds the write lock
  client->Send(0x01, RawTdsClient::SqlBatch("INSERT INTO T_P VALUES (2, 2, 2)"));
  client->Attention();
  // The reply the request gets (cut short before it began), then the
  // acknowledgement.
  EXPECT_EQ(Brief(Tokens(client->ReadReply().data)), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_EQ(Brief(Tokens(client->ReadReply().data)), std::vector<std::string>{"DONE 0x20 0"});
  ASSERT_FALSE(tx->Rollback());
  client->Send(0x01, RawTdsClient::SqlBatch("SELECT count(*) FROM T_P"));
  std::vector<Token> tokens = Tokens(client->ReadReply().data);
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].row, std::vector<std::string>{"0"});
}

// A request whose last packet carries IGNORE is dropped and answered with one
// DONE; the connection goes on.
TEST_F(WireTest, AnIgnoredRequestIsAnsweredWithOneDone) {
  auto client = loggedIn();
  std::string insert = "INSERT INTO T_P VALUES (1, 2, 3) /*" + std::string(300, '-') + "*/";
  client->Send(0x01, RawTdsClient::SqlBatch(insert), 128, 0x03);
  Reply r = client->ReadReply();
  EXPECT_EQ(Brief(Tokens(r.data)), std::vector<std::string>{"DONE 0x00 0"});
  client->Send(0x01, RawTdsClient::SqlBatch("SELECT count(*) FROM T_P"));
  std::vector<Token> tokens = Tokens(client->ReadReply().data);
  ASSERT_GE(tokens.size(), 2u);
  EXPECT_EQ(tokens[1].row, std::vector<std::string>{"0"});
}

// Transaction-manager requests as clients send them: names as B_VARBYTE
// (a length in bytes), nesting counted like BEGIN TRAN and COMMIT TRAN, save
// points, and the errors of SQL Server for a name that is neither the
// transaction's nor a save point's (6401, the transaction stays) and for a
// commit, rollback or save point without a transaction (3902, 3903, 628).
TEST_F(WireTest, TransactionRequestsNestAndTakeNames) {
  auto client = loggedIn();
  auto name = [](std::string_view text) {
    Bytes b;
    b.u8(static_cast<uint8_t>(2 * text.size())).ucs2(text);
    return b.str();
  };
  auto request = [&](uint16_t type, const std::string& payload) {
    client->Send(0x0E, RawTdsClient::TransactionRequest(type, payload));
    return Tokens(client->ReadReply().data);
  };
  auto tranCount = [&] {
    client->Send(0x01, RawTdsClient::SqlBatch("SELECT @@TRANCOUNT"));
    for (const Token& t : Tokens(client->ReadReply().data)) {
      if (t.type == kRow) return t.row.at(0);
    }
    return std::string("no row");
  };
  auto envChanges = [](const std::vector<Token>& tokens) {
    std::vector<int> types;
    for (const Token& t : tokens) {
      if (t.type == kEnvChange) types.push_back(static_cast<uint8_t>(t.body.at(0)));
    }
    return types;
  };
  auto stored = [&] {
    auto [t, err] = db::QueryAll(*shop_, "SELECT count(*) FROM T_P");
    EXPECT_FALSE(err) << err.Text();
    return t.rows.empty() ? -1 : std::get<int64_t>(t.rows[0][0]);
  };
  const std::string serializable = std::string(1, '\x04');
  const std::string noNewTransaction = std::string(1, '\x00');

  std::vector<Token> begun = request(5, serializable + name("outer_transaction"));
  EXPECT_EQ(Brief(begun), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_EQ(envChanges(begun), std::vector<int>{8});
  EXPECT_EQ(Brief(request(5, serializable + name("inner"))), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_EQ(tranCount(), "2");
  client->Send(0x01, RawTdsClient::SqlBatch("INSERT INTO T_P VALUES (1, 1, 1)"));
  client->ReadReply();

  std::vector<Token> saved = request(9, name("sp1"));
  EXPECT_EQ(Brief(saved), std::vector<std::string>{"DONE 0x00 0"});
  client->Send(0x01, RawTdsClient::SqlBatch("INSERT INTO T_P VALUES (2, 2, 2)"));
  client->ReadReply();
  EXPECT_EQ(Brief(request(8, name("inner") + noNewTransaction)),
            (std::vector<std::string>{"ERROR 6401", "DONE 0x02 0"}));
  EXPECT_EQ(tranCount(), "2");
  std::vector<Token> toSavePoint = request(8, name("sp1") + noNewTransaction);
  EXPECT_EQ(Brief(toSavePoint), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_TRUE(envChanges(toSavePoint).empty());
  EXPECT_EQ(tranCount(), "2");

  std::vector<Token> committed = request(7, name("inner") + noNewTransaction);
  EXPECT_EQ(Brief(committed), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_TRUE(envChanges(committed).empty());
  EXPECT_EQ(tranCount(), "1");
  EXPECT_EQ(stored(), 0);  // the outer transaction still holds it

  // Commit and begin the next one in the same request.
  committed = request(7, name("outer_transaction") + std::string(1, '\x01') + serializable + name("next"));
  EXPECT_EQ(Brief(committed), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_EQ(envChanges(committed), (std::vector<int>{9, 8}));
  EXPECT_EQ(stored(), 1);
  std::vector<Token> rolledBack = request(8, name("next") + noNewTransaction);
  EXPECT_EQ(envChanges(rolledBack), std::vector<int>{10});
  EXPECT_EQ(tranCount(), "0");

  EXPECT_EQ(Brief(request(7, name("") + noNewTransaction)), (std::vector<std::string>{"ERROR 3902", "DONE 0x02 0"}));
  EXPECT_EQ(Brief(request(8, name("") + noNewTransaction)), (std::vector<std::string>{"ERROR 3903", "DONE 0x02 0"}));
  EXPECT_EQ(Brief(request(9, name("sp"))), (std::vector<std::string>{"ERROR 628", "DONE 0x02 0"}));
  // A transaction TM began and no request has run in yet ends all the same.
  EXPECT_EQ(Brief(request(5, serializable + name("idle"))), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_EQ(Brief(request(7, name("") + noNewTransaction)), std::vector<std::string>{"DONE 0x00 0"});
  EXPECT_EQ(tranCount(), "0");
}

TEST_F(WireTest, NamedTransactionsAndSavePoints) {
  ASSERT_FALSE(shop_->Exec("CREATE TABLE T_N (F_ID int PRIMARY KEY)").err);
  for (const auto& c : testing::kNamedTransactionCases) {
    SCOPED_TRACE(c.batch);
    auto client = loggedIn();
    client->Send(0x01, RawTdsClient::SqlBatch(c.batch));
    int error = 0;
    for (const Token& t : Tokens(client->ReadReply().data)) {
      if (t.type == kError && error == 0) error = t.number;
    }
    EXPECT_EQ(error, c.error);
    client->Send(0x01, RawTdsClient::SqlBatch("SELECT F_ID FROM T_N ORDER BY F_ID SELECT @@TRANCOUNT"));
    std::vector<std::string> values;
    for (const Token& t : Tokens(client->ReadReply().data)) {
      if (t.type == kRow) values.push_back(t.row.at(0));
    }
    ASSERT_FALSE(values.empty());
    std::string keys;
    for (size_t k = 0; k + 1 < values.size(); ++k) keys += (k ? "," : "") + values[k];
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(values.back(), std::to_string(c.tranCount));
    client->Send(0x01, RawTdsClient::SqlBatch("IF @@TRANCOUNT > 0 ROLLBACK DELETE FROM T_N"));
    EXPECT_EQ(client->ReadReply().lastDoneStatus() & 0x02, 0);
  }
}

// LOGINACK names the TDS version the client asked for when the emulator
// speaks it, 7.4 for a later one; an earlier one is refused with a message
// that says why.
TEST_F(WireTest, LoginAckNamesTheVersionServed) {
  const std::pair<uint32_t, uint32_t> served[] = {
      {0x730A0003, 0x730A0003}, {0x730B0003, 0x730B0003}, {0x74000004, 0x74000004}, {0x75000005, 0x74000004}};
  for (const auto& [asked, answered] : served) {
    SCOPED_TRACE(asked);
    RawTdsClient client(server_->port());
    std::vector<Token> tokens = Tokens(client.Login("sa", "raw-pw", 4096, asked).data);
    auto ack = std::find_if(tokens.begin(), tokens.end(), [](const Token& t) { return t.type == 0xAD; });
    ASSERT_NE(ack, tokens.end());
    uint32_t version = 0;
    for (size_t k = 1; k <= 4; ++k) version = version << 8 | static_cast<uint8_t>(ack->body.at(k));
    EXPECT_EQ(version, answered);
  }
  RawTdsClient old(server_->port());
  std::vector<Token> refused = Tokens(old.Login("sa", "raw-pw", 4096, 0x72090002).data);
  ASSERT_EQ(Brief(refused), (std::vector<std::string>{"ERROR 18456", "DONE 0x02 0"}));
  std::string text;
  for (size_t k = 8; k + 1 < refused[0].body.size(); k += 2) text += refused[0].body[k];
  EXPECT_THAT(text,
              ::testing::HasSubstr("TDS version 0x72090002; the SQL Server emulator speaks TDS 7.3 and 7.4 only"));
}

// sp_executesql's declarations type its parameters: a selected parameter is a
// column of the declared type (the values convert to it), NULL or not.
TEST_F(WireTest, SelectedParametersHaveTheirDeclaredTypes) {
  auto client = loggedIn();
  Bytes rpc = rpcCall(10);
  nvarcharParam(rpc, "", "SELECT @i, @m, @g, @d, @n, @dec");
  nvarcharParam(rpc, "", "@i int, @m money, @g uniqueidentifier, @d datetime, @n nvarchar(40), @dec decimal(18,4)");
  intParam(rpc, "", 5);
  nvarcharParam(rpc, "", "-922337203685477.5808");
  nvarcharParam(rpc, "", "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  nvarcharParam(rpc, "", "1900-01-02 00:00:01");
  nvarcharParam(rpc, "", std::nullopt);
  nvarcharParam(rpc, "", "12345678901234.5678");
  client->Send(0x03, rpc.str());
  Reply r = client->ReadReply();
  tds_testing::ReplyTokens t = tds_testing::TokenReader(r.data).Read();
  ASSERT_TRUE(t.errors.empty()) << t.errors[0];
  ASSERT_EQ(t.results.size(), 1u);
  std::vector<std::tuple<int, int, int, int>> types;  // type, length, precision, scale
  for (const auto& c : t.results[0]) types.emplace_back(c.type, c.length, c.precision, c.scale);
  EXPECT_EQ(types, (std::vector<std::tuple<int, int, int, int>>{{0x26, 4, 0, 0},      // int
                                                                 {0x6E, 8, 0, 0},      // money
                                                                 {0x24, 16, 0, 0},     // uniqueidentifier
                                                                 {0x6F, 8, 0, 0},      // datetime
                                                                 {0xE7, 80, 0, 0},     // nvarchar(40)
                                                                 {0x6A, 9, 18, 4}}));  // decimal(18,4)
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0], (std::vector<tds_testing::WireValue>{"5", "-922337203685477.5808",
                                                            "FF19966F868B11D0B42D00C04FC964FF",
                                                            "010000002C010000", std::nullopt, "12345678901234.5678"}));
}

// SET @o = ... and SELECT @o = ... set OUTPUT parameters; the reply carries
// their values in RETURNVALUE tokens (in the order of the call's parameters,
// ordinals counted from 0), and an assigning SELECT sends no result set.
TEST_F(WireTest, OutputParametersComeBackAsReturnValues) {
  auto client = loggedIn();
  ASSERT_FALSE(shop_->Exec("INSERT INTO T_P VALUES (1, 2, 3), (4, 5, 6)").err);
  Bytes rpc = rpcCall("sp_executesql");
  nvarcharParam(rpc, "",
                "SET @o = @o * 6; SELECT @total = SUM(A) / 2.0 FROM T_P; SELECT @last = C FROM T_P ORDER BY C; "
                "SET @in = 0");
  nvarcharParam(rpc, "", "@o int OUTPUT, @total decimal(18,4) OUTPUT, @last nvarchar(10) OUTPUT, @in int");
  intParam(rpc, "@o", 7, true);
  nvarcharParam(rpc, "@total", std::nullopt, true);
  nvarcharParam(rpc, "@last", "unchanged", true);
  intParam(rpc, "@in", 1, true);  // by reference, but not declared OUTPUT: comes back as it went
  client->Send(0x03, rpc.str());
  Reply r = client->ReadReply();
  EXPECT_EQ(r.lastDoneToken(), kDoneProc);
  EXPECT_EQ(r.lastDoneStatus() & kDoneError, 0);
  tds_testing::ReplyTokens t = tds_testing::TokenReader(r.data).Read();
  EXPECT_TRUE(t.errors.empty());
  EXPECT_TRUE(t.results.empty());
  ASSERT_EQ(t.returnValues.size(), 4u);
  struct Want {
    uint16_t ordinal;
    const char* name;
    uint8_t type;
    tds_testing::WireValue value;
  };
  const Want want[] = {{2, "@o", 0x26, "42"},
                       {3, "@total", 0x6A, "2.5000"},
                       {4, "@last", 0xE7, "6"},
                       {5, "@in", 0x26, "1"}};
  for (size_t k = 0; k < 4; ++k) {
    const auto& got = t.returnValues[k];
    EXPECT_EQ(got.ordinal, want[k].ordinal) << want[k].name;
    EXPECT_EQ(got.name, want[k].name);
    EXPECT_EQ(got.type.type, want[k].type) << want[k].name;
    EXPECT_EQ(got.value, want[k].value) << want[k].name;
  }
  EXPECT_EQ(t.returnValues[1].type.precision, 18);
  EXPECT_EQ(t.returnValues[1].type.scale, 4);
}

// Single-byte text goes as SQL Server sends it: BIGVARCHAR, BIGCHAR, PLP
// BIGVARCHAR and TEXT (with its table name and text pointer) with the
// database collation, the values in its code page (936); national text as
// NVARCHAR and NTEXT. The login's ENVCHANGE carries the same collation.
TEST_F(WireTest, SingleByteTextCarriesTheCollationAndItsCodePage) {
  const char* setup =
      "CREATE TABLE T_CP (F_ID int NOT NULL PRIMARY KEY, F_VC varchar(10) NULL, F_NVC nvarchar(10) NULL, "
      "F_CH char(6) NULL, F_VMAX varchar(max) NULL, F_TX text NULL, F_NTX ntext NULL); "
      "INSERT INTO T_CP VALUES (1, N'中文😀', N'ok', N'中', N'中文', N'中文', N'ok'), "
      "(2, NULL, NULL, NULL, NULL, NULL, NULL)";
  ASSERT_FALSE(shop_->Exec(setup).err);
  const std::string chinese("\x04\x08\xD0\x00\x00", 5);  // Chinese_PRC_CI_AS
  RawTdsClient client(server_->port());
  std::vector<Token> login = Tokens(client.Login("sa", "raw-pw").data);
  auto collationChange = std::find_if(login.begin(), login.end(),
                                      [](const Token& t) { return t.type == kEnvChange && t.body.at(0) == 7; });
  ASSERT_NE(collationChange, login.end());
  EXPECT_EQ(collationChange->body.substr(1, 6), "\x05" + chinese);

  client.Send(0x01, RawTdsClient::SqlBatch("SELECT F_VC, F_NVC, F_CH, F_VMAX, F_TX, F_NTX FROM T_CP ORDER BY F_ID"));
  tds_testing::ReplyTokens t = tds_testing::TokenReader(client.ReadReply().data).Read();
  ASSERT_TRUE(t.errors.empty());
  ASSERT_EQ(t.results.size(), 1u);
  std::vector<std::pair<int, uint32_t>> types;
  for (const auto& c : t.results[0]) {
    types.emplace_back(c.type, c.length);
    EXPECT_EQ(c.collation, chinese);
  }
  EXPECT_EQ(types, (std::vector<std::pair<int, uint32_t>>{{0xA7, 10},             // varchar(10)
                                                          {0xE7, 20},             // nvarchar(10)
                                                          {0xAF, 6},              // char(6)
                                                          {0xA7, 0xFFFF},         // varchar(max)
                                                          {0x23, 0x7FFFFFFF},     // text
                                                          {0x63, 0x7FFFFFFE}}));  // ntext
  EXPECT_EQ(t.results[0][4].tableName, (std::vector<std::string>{"dbo", "T_CP"}));
  ASSERT_EQ(t.rows.size(), 2u);
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
  EXPECT_EQ(t.rows[0], (std::vector<tds_testing::WireValue>{gbk + "??", "ok", "\xD6\xD0    ", gbk, gbk, "ok"}));
  EXPECT_EQ(t.rows[1], std::vector<tds_testing::WireValue>(6, std::nullopt));
}

// A varchar parameter is read in the code page its collation names, whatever
// the database's.
TEST_F(WireTest, VarcharParametersAreReadInTheirCollationsCodePage) {
  ASSERT_FALSE(shop_->Exec("CREATE TABLE T_PV (F_ID int NOT NULL PRIMARY KEY, F_A nvarchar(9), F_B nvarchar(9))").err);
  auto client = loggedIn();
  Bytes rpc = rpcCall(10);
  nvarcharParam(rpc, "", "INSERT INTO T_PV VALUES (1, @a, @b)");
  nvarcharParam(rpc, "", "@a varchar(10), @b varchar(10)");
  // 中文 in Chinese_PRC_CI_AS, café in SQL_Latin1_General_CP1_CI_AS.
  varcharParam(rpc, "@a", std::string("\x04\x08\xD0\x00\x00", 5), "\xD6\xD0\xCE\xC4");
  varcharParam(rpc, "@b", std::string("\x09\x04\xD0\x00\x34", 5), "caf\xE9");
  client->Send(0x03, rpc.str());
  Reply r = client->ReadReply();
  EXPECT_EQ(r.lastDoneStatus() & kDoneError, 0);
  auto [rows, err] = db::QueryAll(*shop_, "SELECT F_A, F_B FROM T_PV");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(rows.rows, (std::vector<db::Row>{{db::Str("中文"), db::Str("café")}}));
}

}  // namespace
}  // namespace tenvo
