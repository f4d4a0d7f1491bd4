// The operation log, auto-number and shop-parameter tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/autoid.h"
#include "model/row_read.h"
#include "model/updatelog.h"
#include "model/workerqueueparameter.h"
#include "model_fixture.h"
#include "support/document_tables.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using testing::ShopDbTest;
using ::testing::UnorderedElementsAre;

class BookkeepingTest : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (HasFatalFailure()) return;
    run(tenvo::testing::kBookkeepingTables);
  }

  std::vector<std::string> logKeys() {
    auto [t, err] = db::QueryAll(*shop, "select F_KEYID from T_UPDATELOG");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const db::Row& r : t.rows) out.push_back(textOf(r[0]));
    return out;
  }
};

TEST_F(BookkeepingTest, ThePurgeKeepsRecentMemberAndReBillingEntries) {
  run("insert into T_UPDATELOG (F_KEYID, F_TABLENAME, F_OPERATION, F_DATETIME, F_IsUpload) values "
      "('old', 'T_ROOM', N'开房', GETDATE() - 61, NULL),"
      "('old sent', 'T_ROOM', N'开房', GETDATE() - 61, 6),"
      "('client', 'T_CLIENT', N'充值', GETDATE() - 61, 0),"
      "('supplement', 'T_SUPPLEMENT', N'补单', GETDATE() - 61, 0),"
      "('rebill', 'T_CHECKOUT', N'结账改单', GETDATE() - 90, 0),"
      "('delete', 'T_CHECKOUT', N'删单确认', GETDATE() - 90, 0),"
      "('recent', 'T_ROOM', N'开房', GETDATE() - 59, 0),"
      "('undated', 'T_ROOM', N'开房', NULL, 0)");
  EXPECT_EQ(SQLUpdateLog(db.get()).ClearAllNotClientData(), 2);
  EXPECT_THAT(logKeys(), UnorderedElementsAre("client", "supplement", "rebill", "delete", "recent", "undated"));

  // 2000 at a time until a statement deletes nothing.
  for (int part = 0; part < 9; ++part) {
    std::string values;
    for (int i = 0; i < 500; ++i) values += std::string(i ? "," : "") + "('p', 'T_ROOM', N'开房', GETDATE() - 70, 0)";
    run("insert into T_UPDATELOG (F_KEYID, F_TABLENAME, F_OPERATION, F_DATETIME, F_IsUpload) values " + values);
  }
  EXPECT_EQ(SQLUpdateLog(db.get()).ClearAllNotClientData(), 4500);
  EXPECT_EQ(logKeys().size(), 6u);
}

TEST_F(BookkeepingTest, SaveListUpdatesTheShopsCounterOrInsertsIt) {
  run("insert into T_AUTOID (F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK, F_SHOPID) values "
      "('BILL', 1, 10, 'B{0}', N'同步', 'S01'), ('BILL', 1, 70, 'B{0}', N'同步', 'S02')");
  SQLAutoID model(db.get());
  SQLAutoID bill;
  bill.Id = "BILL";
  bill.AutoIdType = 9;
  bill.Value = 42;
  bill.Format = "ignored";
  bill.ShopId = "S01";
  SQLAutoID card;
  card.Id = "CARD";
  card.AutoIdType = 2;
  card.Value = 5;
  card.Format = "C{0}";
  card.Remark = "同步";
  card.ShopId = "S01";
  ASSERT_FALSE(model.SaveList({bill, card}));

  auto [synced, err] = model.GetNeedSyncByShop("S01");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(synced.size(), 2u);
  const SQLAutoID& first = synced[0].Id == "BILL" ? synced[0] : synced[1];
  const SQLAutoID& second = synced[0].Id == "BILL" ? synced[1] : synced[0];
  // Only the value of an existing counter changes.
  EXPECT_EQ(first.Value, 42);
  EXPECT_EQ(first.AutoIdType, 1);
  EXPECT_EQ(first.Format, "B{0}");
  EXPECT_EQ(second, card);
  EXPECT_EQ(db::QueryAll(*shop, "select F_VALUE from T_AUTOID where F_SHOPID = 'S02'").value.rows[0][0],
            db::Value(int64_t{70}));

  EXPECT_EQ(SQLAutoID().SaveList({card}).Text(), "批量保存autoId表出错，数据连接为空！");
}

TEST_F(BookkeepingTest, ShopParametersAreCountedAndReadPerShop) {
  run("insert into T_WORKERQUEUEPARAMETER (F_KEY, F_ID, F_VALUE, F_SHOPID) values "
      "('A', 'InputDeleteCheckOutDays', '90', NULL), ('B', 'MaxQueue', '20', NULL), ('C', 'Other', 'x', NULL),"
      "('S01_A', 'InputDeleteCheckOutDays', '30', 'S01'), ('n', 'MaxQueue', '1', 'null')");
  SQLWorkerQueueParameter params(db.get());
  struct Case {
    const char* shop;
    int64_t count;
  } cases[] = {{"NULL", 3}, {"null", 1}, {"S01", 1}, {"S02", 0}};
  for (const Case& c : cases) {
    auto [n, err] = params.GetCountByShop(c.shop);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, c.count) << c.shop;
  }
  EXPECT_EQ(params.GetValueByIDShop("InputDeleteCheckOutDays", "S01").value, "30");
  // The shop-independent row does not stand in for the shop's own.
  auto [value, err] = params.GetValueByIDShop("MaxQueue", "S01");
  EXPECT_TRUE(err.IsNotFound()) << err.Text();
  EXPECT_EQ(value, "");
}

}  // namespace
}  // namespace tenvo::model
