#include "model/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model_fixture.h"
#include "support/document_tables.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using testing::FailingDatabase;
using testing::ShopDbTest;

class DocumentsTest : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (HasFatalFailure()) return;
    run(tenvo::testing::kDocumentTables);
    run(tenvo::testing::kExtraChildTables);
    run("insert into T_CHECKOUT (F_ID, F_SHOPID, F_CLIENTID, F_DATETIME, F_INTEGRAL, F_ISCHECKED) values "
        "('B1', 'S01', 'M1', '2019-03-05 14:30:00.120', 12.5, 0), ('B2', 'S01', '', '2019-03-06', 0, 0)");
    run("insert into T_CHECKOUTPAYMENT (F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_GATHERING) values "
        "('P1', 'B1', 'M1', N'储值卡', 30), ('P2', 'B1', 'M1', N'储值卡', 20.5), ('P3', 'B1', 'M1', N'现金', 100)");
    run("insert into T_CREDIT (F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_CREDITMONEY) values "
        "('C1', 'B1', 'M1', N'储值卡', 15), ('C2', 'B1', 'M1', N'现金', 99)");
    // R1 settled in B1: two lines, a package under the first, a worker on
    // the first line without bonus, no room. R'2: open and empty.
    run("insert into T_RECEIVE (F_ID, F_SHOPID, F_CHECKOUTID) values ('R1', 'S01', 'B1'), ('R''2', 'S01', NULL)");
    run("insert into T_CONSUME (F_ID, F_RECEIVEID, F_GOODSID, F_QTY) values "
        "('L1', 'R1', 'G1', 1), ('L2', 'R1', 'G2', 2.5)");
    run("insert into T_CONSUMEPACKAGE (F_ID, F_CONSUMEID, F_NAME) values ('K1', N'L1', N'套餐')");
    run("insert into T_CONSUMEWORKER (F_ID, F_CONSUMEID, F_RECEIVEID, F_WORKERID) values ('W1', 'L1', 'R1', 7)");
  }
};

// One line per group: table, parent link and what it holds.
std::vector<std::string> groups(const google::protobuf::RepeatedPtrField<basepb::TableSQLMsg>& items) {
  std::vector<std::string> out;
  for (const basepb::TableSQLMsg& g : items) {
    std::string line = g.tablename() + " " + g.fkcolname() + "=" + g.fkcolvalue() + ":";
    for (const basepb::BaseSqlMsg& r : g.baseitems()) {
      line += " " + (r.deletesql().empty() ? r.keyvalue() : "[" + r.deletesql() + "]");
    }
    out.push_back(line);
  }
  return out;
}

TEST_F(DocumentsTest, ABillCarriesItsCardSumsChildRowsAndReceptions) {
  auto [bill, err] = GetCheckOutMsg(*db, "B1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(bill.id(), "B1");
  EXPECT_EQ(bill.clientid(), "M1");
  EXPECT_FLOAT_EQ(bill.money(), 50.5f);
  EXPECT_FLOAT_EQ(bill.creditmoney(), 15);
  EXPECT_FLOAT_EQ(bill.integral(), 12.5f);
  EXPECT_EQ(bill.datetime(), "2019-03-05T14:30:00.12Z");
  EXPECT_EQ(bill.sqlmsg().keyvalue(), "'B1'");
  EXPECT_EQ(bill.sqlmsg().insertsql(),
            "insert into T_CHECKOUT (F_ID,F_SHOPID,F_CLIENTID,F_DATETIME,F_INTEGRAL,F_ISCHECKED) "
            "values('B1','S01','M1','2019-03-05 14:30:00.12',12.500000,0)");
  // Bill children by priority, without parent link; a child table whose
  // link column names no document is left out.
  EXPECT_THAT(groups(bill.tableitems()), ElementsAre("T_CHECKOUTPAYMENT =: 'P1' 'P2' 'P3'", "T_CREDIT =: 'C1' 'C2'"));
  ASSERT_EQ(bill.receiveitems_size(), 1);
  EXPECT_EQ(bill.receiveitems(0).id(), "R1");
  EXPECT_EQ(bill.receiveitems(0).checkoutid(), "B1");

  // Without a member no sum is read; without children no group is added.
  FailingDatabase noSums(*db, "sum(");
  auto [plain, perr] = GetCheckOutMsg(noSums, "B2");
  ASSERT_FALSE(perr) << perr.Text();
  EXPECT_EQ(plain.money(), 0);
  EXPECT_EQ(plain.creditmoney(), 0);
  EXPECT_EQ(plain.datetime(), "2019-03-06T00:00:00Z");
  EXPECT_EQ(plain.tableitems_size(), 0);
  EXPECT_EQ(plain.receiveitems_size(), 0);

  // A bill that is gone gives an empty message.
  auto [gone, gerr] = GetCheckOutMsg(*db, "B9");
  EXPECT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(gone.ByteSizeLong(), 0u);
}

TEST_F(DocumentsTest, AReceptionGroupsEveryChildSetAndDeletesTheEmptyOnes) {
  auto [r1, err] = GetReceiveMsg(*db, "R1");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(r1.sqlmsg().keyvalue(), "'R1'");
  EXPECT_THAT(
      groups(r1.tableitems()),
      ElementsAre("T_CONSUME F_RECEIVEID=R1: 'L1' 'L2'", "T_CONSUMEPACKAGE F_CONSUMEID=L1: 'K1'",
                  "T_CONSUMEPACKAGE F_CONSUMEID=L2: [Delete From T_CONSUMEPACKAGE where F_CONSUMEID = N'L2']",
                  "T_CONSUMEWORKER F_RECEIVEID=R1: 'W1'",
                  "T_WORKERBONUS F_CONSUMEWORKERID=W1: [Delete From T_WORKERBONUS where F_CONSUMEWORKERID = 'W1']",
                  "T_RECEIVEROOM F_RECEIVEID=R1: [Delete From T_RECEIVEROOM where F_RECEIVEID = 'R1']"));
  // Delete-only records carry nothing but the table and the statement.
  const basepb::BaseSqlMsg& del = r1.tableitems(2).baseitems(0);
  EXPECT_EQ(del.tablename(), "T_CONSUMEPACKAGE");
  EXPECT_EQ(del.keyvalue() + del.keycolname() + del.keycoltype() + del.insertsql() + del.updatesql(), "");

  // An id with a quote is bound where it is compared and written by the
  // literal writer where it travels.
  auto [r2, err2] = GetReceiveMsg(*db, "R'2");
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(r2.id(), "R'2");
  EXPECT_EQ(r2.checkoutid(), "");
  EXPECT_EQ(r2.sqlmsg().keyvalue(), "'R''2'");
  EXPECT_THAT(groups(r2.tableitems()),
              ElementsAre("T_CONSUME F_RECEIVEID=R'2: [Delete From T_Consume where F_RECEIVEID = 'R''2']",
                          "T_CONSUMEWORKER F_RECEIVEID=R'2: [Delete From T_CONSUMEWORKER where F_RECEIVEID = 'R''2']",
                          "T_RECEIVEROOM F_RECEIVEID=R'2: [Delete From T_RECEIVEROOM where F_RECEIVEID = 'R''2']"));

  auto [gone, gerr] = GetReceiveMsg(*db, "R9");
  EXPECT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(gone.ByteSizeLong(), 0u);
}

TEST_F(DocumentsTest, FailuresStopTheAssemblyWithWhatWasBuilt) {
  struct Case {
    const char* needle;
    std::string error;
    int groupsBuilt;
  } cases[] = {
      {"from T_CONSUME where F_RECEIVEID = ?", "GetReceiveMsg：sqlConsume.GetByReceiveID出错：injected failure on ", 0},
      {"from T_CONSUMEWORKER where F_RECEIVEID = ?",
       "GetReceiveMsg：sqlConsumeWorker.GetByReceiveID出错：injected failure on ", 3},
      {"T_RECEIVEROOM", "injected failure on ", 5},
  };
  // The context keeps the error's kind: a line that reads as a bad row is
  // still one for the caller.
  for (const Case& c : cases) {
    for (Error (*make)(std::string) : {&Error::New, &Error::BadRow}) {
      FailingDatabase failing(*db, c.needle, make);
      auto [msg, err] = GetReceiveMsg(failing, "R1");
      EXPECT_EQ(err.Text(), c.error + c.needle);
      EXPECT_EQ(err.kind(), make("").kind()) << c.needle;
      EXPECT_EQ(msg.id(), "R1") << c.needle;
      EXPECT_EQ(msg.tableitems_size(), c.groupsBuilt) << c.needle;
    }
  }
  // A reception that fails inside its bill fails the bill.
  FailingDatabase failing(*db, "T_RECEIVEROOM");
  auto [bill, err] = GetCheckOutMsg(failing, "B1");
  EXPECT_EQ(err.Text(), "injected failure on T_RECEIVEROOM");
  EXPECT_EQ(bill.tableitems_size(), 2);
  EXPECT_EQ(bill.receiveitems_size(), 0);
}

}  // namespace
}  // namespace tenvo::model
