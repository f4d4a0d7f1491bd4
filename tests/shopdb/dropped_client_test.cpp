// A client of shopdb-server that goes away inside a transaction, as a killed
// process does: its connection closes between requests or while its batch
// waits in WAITFOR. The session ends there and then, its transaction is
// rolled back and its tables are free for the next connection, which comes
// through ODBC and FreeTDS as the service does. And an ATTENTION during
// WAITFOR cancels the batch, leaving the session and its transaction.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/rows_text.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "tds/raw_tds_client.h"

namespace tenvo {
namespace {

using ::testing::HasSubstr;
using tds_testing::RawTdsClient;
using tds_testing::Reply;
using testing::ScratchDir;
using testing::ShopDbServer;

constexpr uint8_t kSqlBatch = 0x01;
constexpr uint16_t kDoneError = 0x02, kDoneAttention = 0x20;

class DroppedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto [shop, err] = shopdb::ShopDatabase::Open((dir_.path() / "shop.db").string());
      ASSERT_FALSE(err) << err.Text();
      // Readers wait for other transactions' writes, as on SQL Server by
      // default: how the tests see that the dropping client holds T_W.
      ASSERT_FALSE(shop->RunScript("CREATE TABLE T_W (F_ID int NOT NULL PRIMARY KEY)\n"
                                   "INSERT INTO T_W VALUES (1)\n"
                                   "ALTER DATABASE CURRENT SET READ_COMMITTED_SNAPSHOT OFF"));
    }
    server_ = std::make_unique<ShopDbServer>(dir_.path() / "shop.db", "sa", "drop-pw");
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    auto [odbc, err] = db::OdbcDatabase::Open(server_->ConnectionString());
    ASSERT_FALSE(err) << err.Text() << "\n" << server_->process().Stderr();
    next_ = std::move(odbc);
  }

  std::unique_ptr<RawTdsClient> loggedIn() {
    auto c = std::make_unique<RawTdsClient>(server_->port());
    Reply r = c->Login("sa", "drop-pw");
    EXPECT_EQ(r.lastDoneStatus() & kDoneError, 0) << "login refused";
    return c;
  }

  // Waits until another session holds T_W: a read that may not wait for it
  // fails with a lock time-out.
  bool heldByAnother() {
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      auto [t, err] = db::QueryAll(*next_, "SET LOCK_TIMEOUT 0; SELECT count(*) FROM T_W");
      if (err) return err.Text().find("native error 1222") != std::string::npos;
    }
    return false;
  }

  // T_W's keys as the next connection reads them, waiting up to a minute for
  // whatever holds the table: far less than the dropped client's WAITFOR.
  std::string keys() {
    auto [t, err] = db::QueryAll(*next_, "SET LOCK_TIMEOUT 60000; SELECT F_ID FROM T_W ORDER BY F_ID");
    EXPECT_FALSE(err) << err.Text() << "\n" << server_->process().Stderr();
    return tenvo::testing::RowsText(t.rows);
  }

  ScratchDir dir_;
  std::unique_ptr<ShopDbServer> server_;
  std::unique_ptr<db::OdbcDatabase> next_;
};

TEST_F(DroppedClientTest, ItsTransactionIsRolledBackAndItsTablesReleased) {
  struct Case {
    const char* name;
    const char* batch;
    bool waitsForReply;  // the connection closes after the reply, between requests
  };
  const Case cases[] = {
      {"between requests", "BEGIN TRAN; INSERT INTO T_W VALUES (2); UPDATE T_W SET F_ID = 10 WHERE F_ID = 1", true},
      {"during WAITFOR",
       "BEGIN TRAN; INSERT INTO T_W VALUES (2); UPDATE T_W SET F_ID = 10 WHERE F_ID = 1; "
       "WAITFOR DELAY '01:00:00'; COMMIT",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto client = loggedIn();
      client->Send(kSqlBatch, RawTdsClient::SqlBatch(c.batch));
      if (c.waitsForReply) {
        EXPECT_EQ(client->ReadReply().lastDoneStatus() & kDoneError, 0);
      }
      ASSERT_TRUE(heldByAnother()) << server_->process().Stderr();
    }  // the connection closes, as a killed client's does
    ASSERT_EQ(keys(), "1");
    auto [n, err] = next_->Exec("SET LOCK_TIMEOUT 60000; INSERT INTO T_W VALUES (2); DELETE FROM T_W WHERE F_ID = 2");
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, 2);
  }
  EXPECT_THAT(server_->process().Stderr(), HasSubstr("ended inside a transaction; it is rolled back"));
}

// The ATTENTION ends the wait (of half a minute: ignored, the reply would
// hold the INSERT after it); the transaction stays open with what ran
// before the WAITFOR, as SQL Server leaves it without XACT_ABORT.
TEST_F(DroppedClientTest, AnAttentionDuringWaitforCancelsTheBatchOnly) {
  auto client = loggedIn();
  client->Send(kSqlBatch, RawTdsClient::SqlBatch("BEGIN TRAN; INSERT INTO T_W VALUES (2); "
                                                 "WAITFOR DELAY '00:00:30'; INSERT INTO T_W VALUES (3)"));
  ASSERT_TRUE(heldByAnother()) << server_->process().Stderr();
  client->Attention();
  // The reply to the request, cut short before it began, then the
  // acknowledgement.
  Reply cut = client->ReadReply();
  EXPECT_EQ(cut.data.size(), 13u);
  EXPECT_EQ(client->ReadReply().lastDoneStatus(), kDoneAttention);
  client->Send(kSqlBatch, RawTdsClient::SqlBatch("SELECT @@TRANCOUNT, count(*) FROM T_W"));
  std::vector<tds_testing::Token> tokens = tds_testing::Tokens(client->ReadReply().data);
  std::vector<std::string> row;
  for (const auto& t : tokens) {
    if (t.type == 0xD1) row = t.row;
  }
  EXPECT_EQ(row, (std::vector<std::string>{"1", "2"}));
  client->Send(kSqlBatch, RawTdsClient::SqlBatch("ROLLBACK"));
  EXPECT_EQ(client->ReadReply().lastDoneStatus() & kDoneError, 0);
  EXPECT_EQ(keys(), "1");
}

}  // namespace
}  // namespace tenvo
