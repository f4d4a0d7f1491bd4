/*
 * Checks that SQLReceive::DeleteByIDs deletes exactly the receptions named in a list of SQL
 * literals, and deletes nothing when the list is refused. The fixture adds the document tables to
 * the shop database; the tests fill T_RECEIVE, delete through db and read the remaining ids back
 * through shop.
 */
#include "model/receive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/row_read.h"
#include "model_fixture.h"
#include "support/document_tables.h"

namespace tenvo::model {
namespace {

using testing::ShopDbTest;
using ::testing::UnorderedElementsAreArray;

class ReceiveTest : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (HasFatalFailure()) return;
    run(tenvo::testing::kDocumentTables);
  }

  // The select has no order, so callers compare without regard to it.
  std::vector<std::string> receptions() {
    auto [t, err] = db::QueryAll(*shop, "select F_ID from T_RECEIVE");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const db::Row& r : t.rows) out.push_back(textOf(r[0]));
    return out;
  }
};

TEST_F(ReceiveTest, DeleteByIDsDeletesTheListedReceptionsOrNothing) {
  struct Case {
    const char* ids;
    std::vector<std::string> left;  // of R1, R'2, 3, 中1, R5
    bool refused;
  } cases[] = {
      {"'R1'", {"R'2", "3", "中1", "R5"}, false},
      {" 'R1' , N'R''2',3, N'中1' ", {"R5"}, false},
      {"'R9'", {"R1", "R'2", "3", "中1", "R5"}, false},
      {"'a') or 1=1 --", {"R1", "R'2", "3", "中1", "R5"}, true},
      {"'R1') or ('1'='1", {"R1", "R'2", "3", "中1", "R5"}, true},
      {"'R1', R5", {"R1", "R'2", "3", "中1", "R5"}, true},
  };
  for (const Case& c : cases) {
    // Deletions of the case before would otherwise carry over, as the cases share one table.
    run("delete from T_RECEIVE");
    run("insert into T_RECEIVE (F_ID) values ('R1'), ('R''2'), ('3'), (N'中1'), ('R5')");
    Error err = SQLReceive(db.get()).DeleteByIDs(c.ids);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.ids << ": " << err.Text();
    EXPECT_THAT(receptions(), UnorderedElementsAreArray(c.left)) << c.ids;
  }
}

// SQL Server takes at most 2100 parameters in one statement.
TEST_F(ReceiveTest, DeleteByIDsTakesAListOfAnyLength) {
  std::string list;
  for (int at = 0; at < 2500; at += 500) {
    std::string values;
    for (int i = at; i < at + 500; ++i) {
      values += (i > at ? ",('R" : "('R") + std::to_string(i) + "')";
      // Even numbers alone go into the list: 1250 of the ids R0 to R2499 are to be deleted and the
      // 1250 odd ones kept.
      if (i % 2 == 0) list += (list.empty() ? "'R" : ",'R") + std::to_string(i) + "'";
    }
    run("insert into T_RECEIVE (F_ID) values " + values);
  }
  ASSERT_FALSE(SQLReceive(db.get()).DeleteByIDs(list));
  std::vector<std::string> left = receptions();
  EXPECT_EQ(left.size(), 1250u);
  // Dropping the leading R leaves the number: R17 gives 17, which is odd, so it was not in the
  // list.
  for (const std::string& id : left) EXPECT_EQ(std::stoi(id.substr(1)) % 2, 1) << id;
}

}  // namespace
}  // namespace tenvo::model
