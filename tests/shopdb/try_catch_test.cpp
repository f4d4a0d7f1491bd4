// TRY ... CATCH and THROW in process.
#include "shopdb/emulator_fixture.h"
#include "shopdb/try_catch_cases.h"
#include "support/rows_text.h"

namespace tenvo::shopdb {
namespace {

TEST_F(EmulatorTest, TryCatchHandlesRunTimeErrorsAsSqlServerDoes) {
  Run(shopdb_cases::kTryCatchSetup);
  for (const shopdb_cases::TryCatchCase& c : shopdb_cases::TryCatchCases()) {
    // All cases share one connection, and one of them sets NOCOUNT ON and then ends in an error,
    // so each starts from a reset session.
    Conn().ResetSession();
    BatchResult r = Conn().Execute(c.batch);
    EXPECT_EQ(r.error.number, c.error) << c.batch << "\n" << r.error.message;
    std::string rows;
    for (const StatementResult& s : r.statements) {
      // Statements without columns are passed over and a later result set replaces an earlier one;
      // a batch with none keeps the empty text its case expects.
      if (!s.resultSet.columns.empty()) rows = tenvo::testing::RowsText(s.resultSet.rows);
    }
    EXPECT_EQ(rows, c.rows) << c.batch;
  }
}

TEST_F(EmulatorTest, ThrowOutsideTryReachesTheClientWithItsNumberAndState) {
  // THROW takes no severity, so the 16 checked below is implied by the statement itself.
  BatchResult r = Conn().Execute("THROW 50010, N'Stock for item 7 is negative.', 5");
  EXPECT_EQ(r.error.number, 50010);
  EXPECT_EQ(r.error.severity, 16);
  EXPECT_EQ(r.error.state, 5);
  EXPECT_EQ(r.error.message, "Stock for item 7 is negative.");
}

}  // namespace
}  // namespace tenvo::shopdb
