// Batches with a failing statement, as the service runs them: the ODBC
// backend against the emulator's TDS endpoint. SQL Server runs the statements
// after most errors; the backend must read them all and still report the
// batch as failed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo::db {
namespace {

using tenvo::testing::ScratchDir;
using tenvo::testing::ShopDbServer;
using ::testing::HasSubstr;

class OdbcBatchErrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto [shop, err] = shopdb::ShopDatabase::Open((dir_.path() / "shop.db").string());
      ASSERT_FALSE(err) << err.Text();
      ASSERT_FALSE(shop->RunScript("CREATE TABLE T_B (F_ID int NOT NULL PRIMARY KEY)\nINSERT INTO T_B VALUES (1)"));
    }
    server_ = std::make_unique<ShopDbServer>(dir_.path() / "shop.db", "sa", "pw");
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    auto [odbc, err] = OdbcDatabase::Open(server_->ConnectionString());
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(odbc);
  }

  std::vector<Row> ids() {
    auto [t, err] = QueryAll(*db_, "SELECT F_ID FROM T_B ORDER BY F_ID");
    EXPECT_FALSE(err) << err.Text();
    return t.rows;
  }

  ScratchDir dir_;
  std::unique_ptr<ShopDbServer> server_;
  std::unique_ptr<OdbcDatabase> db_;
};

// INSERT ok; INSERT duplicate; INSERT ok: both good rows are stored and the
// batch reports the duplicate, however the driver delivers it (a later
// result, or the first one when the batch goes as one parameterized call or
// counts nothing).
TEST_F(OdbcBatchErrorTest, TheStatementsAfterAnErrorRunAndTheErrorIsReported) {
  struct Case {
    const char* sql;
    Params params;
    int64_t changed;  // -1: the driver's count is not asserted
  };
  const Case cases[] = {
      {"INSERT INTO T_B VALUES (2); INSERT INTO T_B VALUES (1); INSERT INTO T_B VALUES (3)", {}, 2},
      {"INSERT INTO T_B VALUES (?); INSERT INTO T_B VALUES (1); INSERT INTO T_B VALUES (?)", {Int(2), Int(3)}, -1},
      {"SET NOCOUNT ON; INSERT INTO T_B VALUES (2); INSERT INTO T_B VALUES (1); INSERT INTO T_B VALUES (3); "
       "SET NOCOUNT OFF",
       {},
       -1},
      {"INSERT INTO T_B VALUES (1); INSERT INTO T_B VALUES (2); INSERT INTO T_B VALUES (3)", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto [n, err] = db_->Exec(c.sql, c.params);
    EXPECT_THAT(err.Text(), HasSubstr("native error 2627"));
    if (c.changed >= 0) {
      EXPECT_EQ(n, c.changed);
    }
    EXPECT_EQ(ids(), (std::vector<Row>{{Int(1)}, {Int(2)}, {Int(3)}}));
    auto [d, derr] = db_->Exec("DELETE FROM T_B WHERE F_ID > 1");
    ASSERT_FALSE(derr) << derr.Text();
  }

  // Every error the driver delivers is reported, not only the first. (When
  // the first result of a batch is an error, unixODBC gives nothing after
  // it: the statements after it ran, and the first error is what is known.)
  auto [n, err] = db_->Exec("INSERT INTO T_B VALUES (4); INSERT INTO T_B VALUES (1); INSERT INTO T_B VALUES (4)");
  EXPECT_THAT(err.Text(), HasSubstr("The duplicate key value is (1)"));
  EXPECT_THAT(err.Text(), HasSubstr("The duplicate key value is (4)"));

  // A query whose batch has a failed statement before its result fails.
  auto [rows, qerr] = db_->Query("INSERT INTO T_B VALUES (5); INSERT INTO T_B VALUES (1); SELECT F_ID FROM T_B");
  EXPECT_EQ(rows, nullptr);
  EXPECT_THAT(qerr.Text(), HasSubstr("native error 2627"));
}

// With XACT_ABORT ON the error ends the batch and rolls back the transaction
// it ran in: nothing is stored and the connection is in no transaction.
TEST_F(OdbcBatchErrorTest, XactAbortRollsBackTheTransaction) {
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err) << err.Text();
  auto [n, xerr] =
      tx->Exec("SET XACT_ABORT ON; INSERT INTO T_B VALUES (2); INSERT INTO T_B VALUES (1); INSERT INTO T_B VALUES (3)");
  EXPECT_THAT(xerr.Text(), HasSubstr("native error 2627"));
  auto [t, qerr] = QueryAll(*tx, "SELECT @@TRANCOUNT");
  ASSERT_FALSE(qerr) << qerr.Text();
  EXPECT_EQ(t.rows, std::vector<Row>{{Int(0)}});
  ASSERT_FALSE(tx->Exec("SET XACT_ABORT OFF").err);
  // There is no transaction left to roll back; this only ends the object's.
  (void)tx->Rollback();
  EXPECT_EQ(ids(), std::vector<Row>{{Int(1)}});
}

}  // namespace
}  // namespace tenvo::db
