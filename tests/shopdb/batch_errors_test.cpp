// A statement that fails inside a batch: which errors end only their
// statement and which end the batch, what SET XACT_ABORT ON changes, and
// what the db::Database adapter reports for such a batch.
#include <gmock/gmock.h>

#include "shopdb/emulator_fixture.h"
#include "support/batch_error_cases.h"
#include "support/rows_text.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

// Runs batches of several statements against a small table that starts each test with one row, key
// 1, and checks how far each batch got and what it left behind. The fixture tests condense a
// BatchResult into one short text per executed statement, then compare it with the rows and open
// transactions that remain. Ids reads through the connection it is given, so it also sees rows
// that connection has not committed. The last test stands outside the fixture: it opens its own
// scratch database and takes its table, batches and expected errors from a shared list of cases.
class BatchErrorTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // The narrow definition supplies the errors: a second key 1 gives 2627, a NULL name 515, the
    // six letters of 'longer' in nvarchar(5) 8152, and 'x' for the int column 245.
    Run("CREATE TABLE T_B (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(5) NOT NULL, F_N int NULL)");
    Run("INSERT INTO T_B VALUES (1, N'one', NULL)");
  }

  // Per statement of a batch: its rows affected ("-" for none) or "E" and
  // its error number.
  static std::vector<std::string> Outcomes(const BatchResult& r) {
    std::vector<std::string> out;
    for (const StatementResult& s : r.statements) {
      // The error is tested before the count, and a negative count means the statement reports
      // none, as BEGIN TRAN does. Statements that never ran have no entry, so {"1", "E245"} for a
      // batch of three shows that it stopped at the second.
      out.push_back(s.error              ? "E" + std::to_string(s.error.number)
                    : s.rowsAffected < 0 ? "-"
                                         : std::to_string(s.rowsAffected));
    }
    return out;
  }

  std::vector<int64_t> Ids(Connection& conn) {
    BatchResult r = conn.Execute("SELECT F_ID FROM T_B ORDER BY F_ID");
    std::vector<int64_t> ids;
    // ADD_FAILURE does not leave the function, so the early return is what keeps statements[0]
    // from being read when there is none.
    if (r.error || r.statements.empty()) {
      ADD_FAILURE() << r.error.message;
      return ids;
    }
    for (const db::Row& row : r.statements[0].resultSet.rows) ids.push_back(std::get<int64_t>(row[0]));
    return ids;
  }
};

TEST_F(BatchErrorTest, StatementErrorsEndTheirStatementAndOthersTheBatch) {
  struct Case {
    const char* batch;
    std::vector<std::string> outcomes;
    std::vector<int64_t> ids;  // what the batch's connection sees afterwards
    // Transactions still open after the batch: 1 where BEGIN TRAN ran and neither COMMIT nor a
    // rollback followed.
    int tranCount;
  };
  // Syntax is checked for the whole batch first, so error 102 is the sole outcome, while a missing
  // table (208) is found when its statement is reached, after row 2 went in. With XACT_ABORT ON, a
  // duplicate key inside BEGIN TRAN takes row 2 away again and leaves {1}; without BEGIN TRAN row
  // 2 was already committed by itself, which leaves {1, 2}.
  const Case cases[] = {
      // Statement-terminating: the batch goes on.
      {"INSERT INTO T_B VALUES (2, 'b', 0); INSERT INTO T_B VALUES (1, 'x', 0); INSERT INTO T_B VALUES (3, 'c', 0)",
       {"1", "E2627", "1"},
       {1, 2, 3},
       0},
      {"INSERT INTO T_B VALUES (2, NULL, 0) INSERT INTO T_B VALUES (3, 'c', 0)", {"E515", "1"}, {1, 3}, 0},
      {"INSERT INTO T_B VALUES (2, 'longer', 0); UPDATE T_B SET F_N = 5", {"E8152", "1"}, {1}, 0},
      {"COMMIT; INSERT INTO T_B VALUES (2, 'b', 0)", {"E3902", "1"}, {1, 2}, 0},
      {"BEGIN TRAN; INSERT INTO T_B VALUES (2, 'b', 0); INSERT INTO T_B VALUES (1, 'x', 0); "
       "INSERT INTO T_B VALUES (3, 'c', 0); COMMIT",
       {"-", "1", "E2627", "1", "-"},
       {1, 2, 3},
       0},
      // Batch-aborting: what ran stays, an open transaction stays open.
      {"INSERT INTO T_B VALUES (2, 'b', 0); INSERT INTO T_B VALUES (3, 'c', 'x'); INSERT INTO T_B VALUES (4, 'd', 0)",
       {"1", "E245"},
       {1, 2},
       0},
      {"BEGIN TRAN; INSERT INTO T_B VALUES (2, 'b', 0); UPDATE T_B SET F_N = 'x'; INSERT INTO T_B VALUES (4, 'd', 0)",
       {"-", "1", "E245"},
       {1, 2},
       1},
      {"INSERT INTO T_B VALUES (2, 'b', 0); SELECT * FROM T_NOWHERE; INSERT INTO T_B VALUES (3, 'c', 0)",
       {"1", "E208"},
       {1, 2},
       0},
      // A syntax error anywhere: nothing runs.
      {"INSERT INTO T_B VALUES (2, 'b', 0); SELEC 1", {"E102"}, {1}, 0},
      // XACT_ABORT ON: any run-time error ends the batch and rolls back.
      {"SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO T_B VALUES (2, 'b', 0); INSERT INTO T_B VALUES (1, 'x', 0); "
       "INSERT INTO T_B VALUES (3, 'c', 0); COMMIT",
       {"-", "-", "1", "E2627"},
       {1},
       0},
      {"SET XACT_ABORT ON; INSERT INTO T_B VALUES (2, 'b', 0); INSERT INTO T_B VALUES (1, 'x', 0); "
       "INSERT INTO T_B VALUES (3, 'c', 0)",
       {"-", "1", "E2627"},
       {1, 2},
       0},
      // ... but a compile error does not roll back.
      {"SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO T_B VALUES (2, 'b', 0); SELECT * FROM T_NOWHERE",
       {"-", "-", "1", "E208"},
       {1, 2},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.batch);
    // XACT_ABORT and an open transaction belong to the session, so a new connection per case keeps
    // them out of the next one.
    auto [conn, err] = db_->Connect();
    ASSERT_FALSE(err) << err.Text();
    BatchResult r = conn->Execute(c.batch);
    EXPECT_EQ(Outcomes(r), c.outcomes);
    ASSERT_TRUE(r.error);
    for (const StatementResult& s : r.statements) {
      if (s.error) {
        EXPECT_EQ(r.error.number, s.error.number) << "the batch's error is its first one";
        break;
      }
    }
    EXPECT_EQ(conn->TranCount(), c.tranCount);
    EXPECT_EQ(Ids(*conn), c.ids);
    conn.reset();  // rolls back what it left open
    // Row 1 must survive, because later cases need it for their duplicate key. F_N is cleared
    // because one case sets it to 5 there.
    Run("DELETE FROM T_B WHERE F_ID > 1; UPDATE T_B SET F_N = NULL");
  }
}

TEST_F(BatchErrorTest, RowCountAfterAFailedStatementIsZero) {
  // The first SELECT returns one row and so sets @@ROWCOUNT to 1 itself. The 0 read later
  // therefore comes from the failed insert and is not a leftover count.
  BatchResult r = Conn().Execute(
      "INSERT INTO T_B VALUES (2, 'b', 0), (3, 'c', 0); SELECT @@ROWCOUNT; INSERT INTO T_B VALUES (1, 'x', 0); "
      "SELECT @@ROWCOUNT, @@TRANCOUNT");
  ASSERT_EQ(Outcomes(r), (std::vector<std::string>{"2", "1", "E2627", "1"}));
  EXPECT_EQ(r.statements[1].resultSet.rows, (std::vector<db::Row>{{Value{int64_t{2}}}}));
  EXPECT_EQ(r.statements[3].resultSet.rows, (std::vector<db::Row>{{Value{int64_t{0}}, Value{int64_t{0}}}}));
}

// The adapter reports a batch with a failed statement as failed, with its
// first error, though the statements after it ran.
TEST_F(BatchErrorTest, TheAdapterReportsTheFirstErrorOfABatch) {
  auto [n, err] = db_->Exec(
      "INSERT INTO T_B VALUES (2, 'b', 0); INSERT INTO T_B VALUES (1, 'x', 0); INSERT INTO T_B VALUES (3, NULL, 0); "
      "INSERT INTO T_B VALUES (4, 'd', 0)");
  EXPECT_THAT(err.Text(), ::testing::StartsWith("mssql: Violation of PRIMARY KEY constraint"));
  // Rows 2 and 4 went in and count one each; the duplicate key and the NULL name add nothing.
  EXPECT_EQ(n, 2);
  auto [rows, qerr] = db_->Query("INSERT INTO T_B VALUES (1, 'x', 0); SELECT F_ID FROM T_B");
  // The SELECT after the failed insert does not rescue the call: an error anywhere before it
  // leaves the caller with a null row source.
  EXPECT_EQ(rows, nullptr);
  EXPECT_THAT(qerr.Text(), ::testing::HasSubstr("(2627)"));
  EXPECT_EQ(Select("SELECT F_ID FROM T_B ORDER BY F_ID").rows,
            (std::vector<db::Row>{{Value{int64_t{1}}}, {Value{int64_t{2}}}, {Value{int64_t{4}}}}));
}

TEST(BatchErrorCases, StopBeforeRunningOrEndTheirStatementWithTheirLine) {
  tenvo::testing::ScratchDir dir;
  auto [db, err] = ShopDatabase::Open((dir.path() / "shop.db").string());
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(db->Exec(tenvo::testing::kBatchErrorTable).err);
  ASSERT_FALSE(db->Exec(tenvo::testing::kBatchErrorRow).err);
  for (const tenvo::testing::BatchErrorCase& c : tenvo::testing::BatchErrorCases()) {
    SCOPED_TRACE(c.batch);
    auto [conn, cerr] = db->Connect();
    ASSERT_FALSE(cerr) << cerr.Text();
    BatchResult r = conn->Execute(c.batch);
    std::vector<int> errors;
    for (const StatementResult& s : r.statements) {
      if (s.error) errors.push_back(s.error.number);
    }
    // Collects the errors of all statements in order, whereas the message and line checked next
    // are those of the batch's own error.
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(r.error.message, c.message);
    EXPECT_EQ(r.error.line, c.line);
    // Closing the connection rolls back an open transaction, so the ids read next through the
    // database are those that were committed.
    conn.reset();
    auto [ids, qerr] = db::QueryAll(*db, "SELECT F_ID FROM T_E ORDER BY F_ID");
    ASSERT_FALSE(qerr) << qerr.Text();
    EXPECT_EQ(tenvo::testing::RowsText(ids.rows), c.ids);
    ASSERT_FALSE(db->Exec(tenvo::testing::kBatchErrorCleanUp).err);
  }
}

}  // namespace
}  // namespace tenvo::shopdb
