/*
 * Checks ClearLocalCheckOut, which reads the shop's InputDeleteCheckOutDays parameter and then
 * deletes old receptions, credit rows and bills, in that order. Later statements see what the
 * earlier ones left, so dates, upload marks and the links between the tables together decide which
 * rows survive. The second test makes one step fail at a time and counts what remains.
 */
#include "model/checkout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/receive.h"
#include "model/row_read.h"
#include "model_fixture.h"
#include "support/document_tables.h"

namespace tenvo::model {
namespace {

using testing::FailingDatabase;
using testing::ShopDbTest;
using ::testing::UnorderedElementsAre;

class CheckOutTest : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the tables would be created on a fixture that is not ready.
    if (HasFatalFailure()) return;
    run(tenvo::testing::kDocumentTables);
    run(tenvo::testing::kBookkeepingTables);
  }

  std::vector<std::string> ids(const std::string& table) {
    auto [t, err] = db::QueryAll(*shop, "select F_ID from " + table);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const db::Row& r : t.rows) out.push_back(textOf(r[0]));
    return out;
  }
};

// The clean-up keeps 30 days of the shop's uploaded bills. Days are counted
// back from the database's clock.
TEST_F(CheckOutTest, StartUpCleanUpDeletesOnlyOldUploadedBillsOfTheShop) {
  // With the shop-independent value of 1 day, the 10-day-old B_NEW would count as old, so its
  // survival shows that the shop's own 30 was used.
  run("insert into T_WORKERQUEUEPARAMETER (F_KEY, F_ID, F_VALUE, F_SHOPID) values "
      "('S01_Days', 'InputDeleteCheckOutDays', '30', 'S01'), ('Days', 'InputDeleteCheckOutDays', '1', NULL)");
  run("insert into T_CHECKOUT (F_ID, F_SHOPID, F_DATETIME, F_ISCHECKED) values "
      "('B_GO', 'S01', GETDATE() - 40, 1),"       // old, uploaded, its reception was re-billed from B_PRIOR
      "('B_PRIOR', 'S01', GETDATE() - 50, 1),"    // named as a reception's prior bill
      "('B_OLD', 'S01', GETDATE() - 40, 1),"      // old, uploaded, one plain reception
      "('B_NEW', 'S01', GETDATE() - 10, 1),"      // uploaded, not old
      "('B_WAIT', 'S01', GETDATE() - 40, 0),"     // not uploaded
      "('B_NULL', 'S01', GETDATE() - 40, NULL),"  // not uploaded
      "('B_BATCH', 'S01', GETDATE() - 40, 6),"    // in the batch being sent
      "('B_OTHER', 'S02', GETDATE() - 40, 1)");   // another shop's
  run("insert into T_RECEIVE (F_ID, F_CHECKOUTID, F_PRIORCHECKOUTID, F_DATETIME) values "
      "('R_GO', 'B_GO', 'B_PRIOR', GETDATE() - 41), ('R_PRIOR', 'B_PRIOR', NULL, GETDATE() - 51),"
      "('R_OLD', 'B_OLD', NULL, GETDATE() - 41), ('R_NEW', 'B_NEW', NULL, GETDATE() - 11),"
      "('R_WAIT', 'B_WAIT', NULL, GETDATE() - 41), ('R_BATCH', 'B_BATCH', NULL, GETDATE() - 41),"
      "('R_OTHER', 'B_OTHER', NULL, GETDATE() - 41), ('R_OPEN', NULL, NULL, GETDATE() - 41)");
  run("insert into T_CREDIT (F_ID, F_CHECKOUTID, F_CREDITDATE) values "
      "('C_OLD', 'B_OLD', GETDATE() - 40), ('C_RECENT', 'B_OLD', GETDATE() - 5), ('C_NEW', 'B_NEW', GETDATE() - 40),"
      "('C_WAIT', 'B_WAIT', GETDATE() - 40)");

  ASSERT_FALSE(ClearLocalCheckOut(*db, "S01"));
  // B_OLD stays although old and uploaded: its one reception went with the
  // first statement, and the last deletes only bills that an old reception
  // still names.
  EXPECT_THAT(ids("T_CHECKOUT"),
              UnorderedElementsAre("B_PRIOR", "B_OLD", "B_NEW", "B_WAIT", "B_NULL", "B_BATCH", "B_OTHER"));
  // R_OLD is the one reception removed. R_GO stays because it names a prior bill, and R_PRIOR
  // because its bill is the one named. As R_GO still names B_GO, the last statement can delete
  // that bill.
  EXPECT_THAT(ids("T_RECEIVE"),
              UnorderedElementsAre("R_GO", "R_PRIOR", "R_NEW", "R_WAIT", "R_BATCH", "R_OTHER", "R_OPEN"));
  // A credit row goes when both it and its bill are old: C_RECENT is 5 days old under a 40-day-old
  // bill, C_NEW is 40 days old under a 10-day-old one.
  EXPECT_THAT(ids("T_CREDIT"), UnorderedElementsAre("C_RECENT", "C_NEW", "C_WAIT"));
}

TEST_F(CheckOutTest, StartUpCleanUpStopsAtTheFirstFailure) {
  struct Case {
    const char* days;  // the shop's parameter; nullptr: only the shop-independent row
    const char* needle;
    std::string error;
    // Earlier deletes are not undone by a later failure: when the credit delete fails, the
    // reception is already gone, which leaves 0 receptions and 1 credit row.
    size_t receptionsLeft;
    size_t creditsLeft;
  } cases[] = {
      {nullptr, "", "店内参数中没有此项：InputDeleteCheckOutDays，店号：S01", 1, 1},
      {"abc", "", "店内参数值清空帐单天数出错：abc", 1, 1},
      {"30", "Delete From T_Receive", "清空历史数据接待单出错， injected failure on Delete From T_Receive", 1, 1},
      {"30", "Delete From t_credit", "清空挂账数据接待单出错， injected failure on Delete From t_credit", 0, 1},
      {"30", "Delete From T_CheckOut", "清空账单数据接待单出错， injected failure on Delete From T_CheckOut", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    run("delete from T_WORKERQUEUEPARAMETER; delete from T_CHECKOUT; delete from T_RECEIVE; delete from T_CREDIT");
    // Present in every case, so the first one shows that this row does not stand in for the shop's
    // missing one.
    run("insert into T_WORKERQUEUEPARAMETER (F_KEY, F_ID, F_VALUE, F_SHOPID) values "
        "('Days', 'InputDeleteCheckOutDays', '30', NULL)");
    if (c.days) {
      run(std::string("insert into T_WORKERQUEUEPARAMETER (F_KEY, F_ID, F_VALUE, F_SHOPID) values "
                      "('S01_Days', 'InputDeleteCheckOutDays', '") +
          c.days + "', 'S01')");
    }
    run("insert into T_CHECKOUT (F_ID, F_SHOPID, F_DATETIME, F_ISCHECKED) values ('B1', 'S01', GETDATE() - 40, 1)");
    run("insert into T_RECEIVE (F_ID, F_CHECKOUTID, F_DATETIME) values ('R1', 'B1', GETDATE() - 40)");
    run("insert into T_CREDIT (F_ID, F_CHECKOUTID, F_CREDITDATE) values ('C1', 'B1', GETDATE() - 40)");

    // An empty needle would match every statement, so the cases that fail on the parameter itself
    // get a text that none contains.
    FailingDatabase failing(*db, *c.needle ? c.needle : "no statement has this");
    Error err = ClearLocalCheckOut(failing, "S01");
    EXPECT_EQ(err.Text(), c.error);
    // A missing parameter is told apart by its kind; the unreadable value abc is an error of
    // another kind.
    EXPECT_EQ(err.IsNotFound(), c.days == nullptr);
    EXPECT_EQ(ids("T_RECEIVE").size(), c.receptionsLeft);
    EXPECT_EQ(ids("T_CREDIT").size(), c.creditsLeft);
    // The bill is left each time: its delete is either not reached or is the statement that fails.
    EXPECT_EQ(ids("T_CHECKOUT").size(), 1u);
  }
}

}  // namespace
}  // namespace tenvo::model
