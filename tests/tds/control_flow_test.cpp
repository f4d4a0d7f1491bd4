// Batches with local variables and control of flow through the service's
// ODBC backend and FreeTDS: what a client that decides per row on the
// server sends, in a transaction, with bound parameters beside DECLAREd
// variables, and with PRINT and RAISERROR messages on the way back.
#include <gtest/gtest.h>

#include "db/odbc_database.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "support/rows_text.h"

namespace tenvo {
namespace {

class TdsControlFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::ShopDbServer>(dir_.path() / "shop.db", "sa", "Flow-pw1");
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    auto [odbc, err] = db::OdbcDatabase::Open(server_->ConnectionString());
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(odbc);
    ASSERT_FALSE(db_->Exec("CREATE TABLE T_F (F_ID varchar(10) NOT NULL PRIMARY KEY, F_N int NULL)").err);
    ASSERT_FALSE(db_->Exec("INSERT INTO T_F VALUES ('a1', 1)").err);
  }

  std::string Rows(std::string_view sql) {
    auto [t, err] = db::QueryAll(*db_, sql);
    EXPECT_FALSE(err) << err.Text();
    return tenvo::testing::RowsText(t.rows);
  }

  testing::ScratchDir dir_;
  std::unique_ptr<testing::ShopDbServer> server_;
  std::unique_ptr<db::OdbcDatabase> db_;
};

// Per row: update when the key exists, else insert; the outcomes come back
// as the batch's one result. 'A1' finds the row 'a1' (case-insensitive).
TEST_F(TdsControlFlowTest, DecidesPerRowOnTheServerInATransaction) {
  const std::string batch =
      "SET XACT_ABORT ON\nSET NOCOUNT ON\nDECLARE @r varchar(max) = ''\n"
      "IF EXISTS (SELECT 1 FROM T_F WHERE F_ID = 'A1')\nBEGIN\nupdate T_F set F_N = 10 where F_ID = 'A1' -- note\n;\n"
      "SET @r = @r + 'U'\nEND\nELSE\nBEGIN\ninsert into T_F values ('A1', 10)\n;\nSET @r = @r + 'I'\nEND\n"
      "IF EXISTS (SELECT 1 FROM T_F WHERE F_ID = 'b2')\nBEGIN\nupdate T_F set F_N = 20 where F_ID = 'b2'\n;\n"
      "SET @r = @r + 'U'\nEND\nELSE\nBEGIN\ninsert into T_F values ('b2', ?)\n;\nSET @r = @r + 'I'\nEND\n"
      "PRINT 'done'\nSELECT @r AS outcome";
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err) << err.Text();
  {
    auto [t, qerr] = db::QueryAll(*tx, batch, {db::Int(20)});
    ASSERT_FALSE(qerr) << qerr.Text();
    ASSERT_EQ(t.columns, std::vector<std::string>{"outcome"});
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0][0], db::Value(db::Str("UI")));
  }
  ASSERT_FALSE(tx->Exec("SET XACT_ABORT OFF; SET NOCOUNT OFF").err);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Rows("SELECT F_ID, F_N FROM T_F ORDER BY F_ID"), "a1|10;b2|20");
}

// A failing statement in the middle ends the batch and rolls back what it
// did; the error reaches the client, and the connection goes on with its
// options put back.
TEST_F(TdsControlFlowTest, AFailureEndsTheBatchAndRollsBack) {
  const std::string batch =
      "SET XACT_ABORT ON\nSET NOCOUNT ON\nDECLARE @r varchar(max) = ''\n"
      "insert into T_F values ('c3', 3)\n;\nSET @r = @r + 'I'\n"
      "insert into T_F values ('A1', 4)\n;\nSET @r = @r + 'I'\n"
      "SELECT @r";
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err) << err.Text();
  auto [t, qerr] = db::QueryAll(*tx, batch);
  EXPECT_NE(qerr.Text().find("Violation of PRIMARY KEY"), std::string::npos) << qerr.Text();
  EXPECT_FALSE(tx->Exec("SET XACT_ABORT OFF; SET NOCOUNT OFF").err);
  // There is no transaction left to roll back; this only ends the object's.
  (void)tx->Rollback();
  EXPECT_EQ(Rows("SELECT F_ID FROM T_F ORDER BY F_ID"), "a1");
  // Statement errors end only their statement again, and counts come back.
  auto [n, eerr] = db_->Exec("insert into T_F values ('d4', 5); insert into T_F values ('a1', 5)");
  EXPECT_TRUE(eerr);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(Rows("SELECT F_ID FROM T_F ORDER BY F_ID"), "a1;d4");
}

TEST_F(TdsControlFlowTest, RaiserrorIsAnErrorAndPrintIsNot) {
  auto [n, err] = db_->Exec("PRINT 'just a note'; RAISERROR('not for %s', 10, 1, 'you'); UPDATE T_F SET F_N = 2");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  auto [n2, err2] = db_->Exec(
      "UPDATE T_F SET F_N = 3; RAISERROR('stock of %s is %d', 16, 1, 'a1', -3); UPDATE T_F SET F_N = F_N + 1");
  EXPECT_NE(err2.Text().find("stock of a1 is -3"), std::string::npos) << err2.Text();
  EXPECT_EQ(n2, 2);  // the batch went on
  EXPECT_EQ(Rows("SELECT F_N FROM T_F"), "4");
}

}  // namespace
}  // namespace tenvo
