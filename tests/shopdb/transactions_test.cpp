// Transactions: db::Tx and T-SQL BEGIN/COMMIT/ROLLBACK, what other
// connections on the same file see, and waiting for SQLite's write lock.
#include <chrono>
#include <future>
#include <thread>

#include "shopdb/emulator_fixture.h"
#include "support/named_transaction_cases.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

class TransactionTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Run("CREATE TABLE T_ACC (F_ID varchar(10) PRIMARY KEY, F_AMOUNT money NOT NULL)");
    Run("INSERT INTO T_ACC VALUES ('a', 10)");
  }

  // A second, independent handle on the same file: another process's view.
  std::unique_ptr<ShopDatabase> Other(const Options& options = {}) {
    auto [db, err] = ShopDatabase::Open(Path(), options);
    EXPECT_FALSE(err) << err.Text();
    return std::move(db);
  }

  static int64_t Count(ShopDatabase& db) {
    auto [t, err] = db::QueryAll(db, "SELECT count(*) FROM T_ACC");
    EXPECT_FALSE(err) << err.Text();
    return std::get<int64_t>(t.rows.at(0).at(0));
  }
};

TEST_F(TransactionTest, UnderSnapshotsOtherConnectionsSeeCommittedWorkOnlyAfterCommit) {
  Run("ALTER DATABASE CURRENT SET READ_COMMITTED_SNAPSHOT ON");
  auto other = Other();
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err) << err.Text();
  auto [n, e1] = tx->Exec("INSERT INTO T_ACC VALUES (?, ?)", {db::Str("b"), db::Decimal{"2.5"}});
  ASSERT_FALSE(e1) << e1.Text();
  auto [rows, e2] = db::QueryAll(*tx, "SELECT count(*) FROM T_ACC");
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(rows.rows[0][0], Value{int64_t{2}});  // the transaction sees its own work
  EXPECT_EQ(Count(*other), 1);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Count(*other), 2);
  EXPECT_TRUE(tx->Commit());  // ended
}

TEST_F(TransactionTest, RollbackAndAbandonedTransactionsLeaveNoTrace) {
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx->Exec("DELETE FROM T_ACC", {}).err);
    ASSERT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(Count(*db_), 1);
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err);
    ASSERT_FALSE(tx->Exec("DELETE FROM T_ACC", {}).err);
  }  // destroyed without Commit
  EXPECT_EQ(Count(*db_), 1);
  // A batch that leaves its transaction open is rolled back when its
  // connection goes back to the pool.
  Run("BEGIN TRAN; DELETE FROM T_ACC");
  EXPECT_EQ(Count(*Other()), 1);
  EXPECT_EQ(Count(*db_), 1);
}

TEST_F(TransactionTest, TsqlTransactionsNestByTranCountSeenUnderSnapshots) {
  Run("ALTER DATABASE CURRENT SET READ_COMMITTED_SNAPSHOT ON");
  BatchResult r = Conn().Execute(
      "BEGIN TRAN; INSERT INTO T_ACC VALUES ('b', 1); BEGIN TRANSACTION inner_tx; "
      "INSERT INTO T_ACC VALUES ('c', 1); COMMIT TRAN inner_tx; SELECT @@TRANCOUNT");
  ASSERT_FALSE(r.error) << r.error.message;
  EXPECT_EQ(r.statements.back().resultSet.rows[0][0], Value{int64_t{1}});
  EXPECT_EQ(Count(*Other()), 1);  // the inner COMMIT commits nothing
  r = Conn().Execute("ROLLBACK");
  ASSERT_FALSE(r.error) << r.error.message;
  EXPECT_EQ(Count(*db_), 1);
  EXPECT_EQ(Conn().TranCount(), 0);
  EXPECT_EQ(Fail("ROLLBACK TRANSACTION").number, 3903);
  // A failing statement inside a transaction undoes only itself.
  r = Conn().Execute("BEGIN TRAN INSERT INTO T_ACC VALUES ('d', 1) INSERT INTO T_ACC VALUES ('a', 1)");
  EXPECT_EQ(r.error.number, 2627);
  EXPECT_EQ(Conn().TranCount(), 1);
  ASSERT_FALSE(Conn().Execute("COMMIT").error);
  EXPECT_EQ(Count(*db_), 2);
}

TEST_F(TransactionTest, WritersWaitForTheLockAndTimeOutWith1222) {
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err);
  ASSERT_FALSE(tx->Exec("UPDATE T_ACC SET F_AMOUNT = 20", {}).err);
  Options impatient;
  impatient.lockTimeoutMs = 100;
  auto other = Other(impatient);
  auto [n, busy] = other->Exec("UPDATE T_ACC SET F_AMOUNT = 30");
  EXPECT_EQ(busy.Text(), "mssql: Lock request time out period exceeded. (1222)");

  auto patient = Other();  // waits up to the default lock timeout
  auto waiting =
      std::async(std::launch::async, [&] { return patient->Exec("UPDATE T_ACC SET F_AMOUNT = F_AMOUNT + 1"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_FALSE(tx->Commit());
  auto [changed, e] = waiting.get();
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(Scalar("SELECT F_AMOUNT FROM T_ACC"), Value{db::Decimal{"21.0000"}});
}

// READ_COMMITTED_SNAPSHOT OFF, SQL Server's default and the emulator's:
// statements of other connections that name a table an open transaction
// wrote wait for it (up to their lock time-out); other tables, and the
// transaction itself, do not.
TEST_F(TransactionTest, ByDefaultReadersWaitForOpenWrites) {
  Run("CREATE TABLE T_OTHER (F_ID int PRIMARY KEY)");
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err);
  auto [n, e] = tx->Exec("INSERT INTO T_ACC VALUES ('b', 1)");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(std::get<int64_t>(db::QueryAll(*tx, "SELECT count(*) FROM T_ACC").value.rows.at(0).at(0)), 2);

  Options impatient;
  impatient.lockTimeoutMs = 100;
  auto other = Other(impatient);
  for (const char* sql : {"SELECT count(*) FROM T_ACC", "SELECT 1 FROM T_OTHER o JOIN T_ACC a ON 1 = 1",
                          "SET LOCK_TIMEOUT 50; SELECT F_ID FROM T_ACC WHERE F_ID = 'a'"}) {
    auto [rows, busy] = db::QueryAll(*other, sql);
    EXPECT_EQ(busy.Text(), "mssql: Lock request time out period exceeded. (1222)") << sql;
  }
  EXPECT_FALSE(db::QueryAll(*other, "SELECT count(*) FROM T_OTHER").err);

  // With no time-out (SET LOCK_TIMEOUT -1) only the client's cancel ends the
  // wait: the check is asked before the statement and then on every round of
  // the wait, and says yes on its third call, inside the wait.
  auto [waiter, openErr] = Connection::Open(Path());
  ASSERT_FALSE(openErr) << openErr.Text();
  ASSERT_FALSE(waiter->Execute("SET LOCK_TIMEOUT -1").error);
  int asked = 0;
  waiter->SetCancelCheck([&] { return ++asked >= 3; });
  BatchResult cancelled = waiter->Execute("SELECT count(*) FROM T_ACC");
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_TRUE(cancelled.statements.empty() || !cancelled.statements.back().hasResultSet);
  waiter->SetCancelCheck(nullptr);

  auto patient = Other();
  auto waiting = std::async(std::launch::async, [&] { return Count(*patient); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(waiting.get(), 2);

  // Back ON: the last committed rows, at once.
  Run("ALTER DATABASE CURRENT SET READ_COMMITTED_SNAPSHOT ON");
  auto [tx2, err2] = db_->Begin();
  ASSERT_FALSE(err2);
  ASSERT_FALSE(tx2->Exec("DELETE FROM T_ACC").err);
  EXPECT_EQ(Count(*other), 2);
  ASSERT_FALSE(tx2->Rollback());
}

TEST_F(TransactionTest, NamedTransactionsAndSavePoints) {
  Run("CREATE TABLE T_N (F_ID int PRIMARY KEY)");
  for (const auto& c : testing::kNamedTransactionCases) {
    SCOPED_TRACE(c.batch);
    auto [conn, err] = Connection::Open(Path());
    ASSERT_FALSE(err) << err.Text();
    BatchResult r = conn->Execute(c.batch);
    EXPECT_EQ(r.error.number, c.error) << r.error.message;
    r = conn->Execute("SELECT F_ID FROM T_N ORDER BY F_ID SELECT @@TRANCOUNT");
    ASSERT_FALSE(r.error) << r.error.message;
    std::string keys;
    for (const db::Row& row : r.statements.at(0).resultSet.rows) {
      keys += (keys.empty() ? "" : ",") + std::to_string(std::get<int64_t>(row.at(0)));
    }
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(r.statements.at(1).resultSet.rows.at(0).at(0), Value{int64_t{c.tranCount}});
    ASSERT_FALSE(conn->Execute("IF @@TRANCOUNT > 0 ROLLBACK DELETE FROM T_N").error);
  }
  EXPECT_EQ(Fail("ROLLBACK TRAN nothing").message,
            "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.");
  BatchResult r = Conn().Execute("BEGIN TRAN ROLLBACK TRAN missing");
  EXPECT_EQ(r.error.message, "Cannot roll back missing. No transaction or savepoint of that name was found.");
  EXPECT_EQ(r.error.severity, 16);
  ASSERT_FALSE(Conn().Execute("ROLLBACK").error);
}

}  // namespace
}  // namespace tenvo::shopdb
