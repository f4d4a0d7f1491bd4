// How deep a batch may nest: deeper parentheses, CASE, subqueries, BEGIN,
// IF, signs or NOTs than the emulator can take end the batch with SQL
// Server's error 191 (before SQLite is asked, and without overflowing the
// stack); long flat lists and nesting within the limit run.
#include "shopdb/emulator_fixture.h"
#include "support/nesting_cases.h"

namespace tenvo::shopdb {
namespace {

class NestingTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Run("CREATE TABLE T (F_ID int NOT NULL PRIMARY KEY)\nINSERT INTO T VALUES (1)");
  }
};

TEST_F(NestingTest, DeepBatchesAreRefusedWith191AndWithinTheLimitTheyRun) {
  for (const auto& c : tenvo::testing::NestingCases()) {
    BatchResult r = Conn().Execute(c.batch);
    if (c.value.empty()) {
      EXPECT_EQ(r.error.number, 191) << c.what << ": " << r.error.message;
      EXPECT_EQ(r.error.severity, 15) << c.what;
      EXPECT_EQ(r.error.message,
                "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up into smaller "
                "queries.")
          << c.what;
      // Refused as it compiles: no statement of the batch ran.
      EXPECT_EQ(r.statements.size(), 1u) << c.what;
      continue;
    }
    ASSERT_FALSE(r.error) << c.what << ": " << r.error.message;
    ASSERT_FALSE(r.statements.empty()) << c.what;
    const ResultSet& rs = r.statements.back().resultSet;
    ASSERT_FALSE(rs.rows.empty()) << c.what;
    EXPECT_EQ(db::AsText(rs.rows[0][0]), c.value) << c.what;
  }
  // The connection serves on after them.
  EXPECT_EQ(std::get<int64_t>(Scalar("SELECT F_ID FROM T")), 1);
}

// Where the translated statement still nests deeper than SQLite parses (a
// long chain of operators that each become a call), the answer is 191 too,
// not SQLite's message.
TEST_F(NestingTest, SqlitesOwnDepthLimitsAnswerAs191) {
  const std::string cases[] = {
      "SELECT 0" + tenvo::testing::Repeat(" + 1", 60),
      "SELECT F_ID FROM T WHERE F_ID = 0" + tenvo::testing::Repeat(" AND F_ID = 1", 1200),
  };
  for (const std::string& sql : cases) {
    SqlError e = Fail(sql);
    EXPECT_EQ(e.number, 191) << sql.substr(0, 40) << ": " << e.message;
    EXPECT_EQ(e.severity, 15);
  }
}

}  // namespace
}  // namespace tenvo::shopdb
