// The operation log, auto-number and shop-parameter tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/session_settings.h"
#include "model/apply.h"
#include "model/autoid.h"
#include "model/row_read.h"
#include "model/updatelog.h"
#include "model/workerqueueparameter.h"
#include "model_fixture.h"
#include "support/document_tables.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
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

TEST_F(BookkeepingTest, SaveListRaisesTheShopsCounterOrInsertsIt) {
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

  // A counter the shop has moved past the server's value keeps its own: the
  // numbers up to it are taken.
  SQLAutoID behind = bill;
  behind.Value = 60;
  behind.ShopId = "S02";
  ASSERT_FALSE(model.SaveList({behind}));
  EXPECT_EQ(db::QueryAll(*shop, "select F_VALUE from T_AUTOID where F_SHOPID = 'S02'").value.rows[0][0],
            db::Value(int64_t{70}));
  EXPECT_EQ(db::QueryAll(*shop, "select count(*) from T_AUTOID where F_ID = 'BILL'").value.rows[0][0],
            db::Value(int64_t{2}));

  EXPECT_EQ(SQLAutoID().SaveList({card}).Text(), "批量保存autoId表出错，数据连接为空！");
}

// A download's batch whose session options (NOCOUNT and XACT_ABORT ON)
// cannot be set back: its connection is logged and closed, never handed to
// the next job. Pooled with NOCOUNT ON it would report no rows for the
// counter save's update, which would then add a second counter row.
TEST_F(BookkeepingTest, AConnectionWhoseSessionCannotBeRestoredIsClosedNotPooled) {
  // Many shops' counter tables have no key to refuse the second row.
  run("DROP TABLE T_AUTOID");
  run("CREATE TABLE T_AUTOID (F_ID varchar(50) NOT NULL, F_TYPE int NULL, F_VALUE int NULL, F_FORMAT varchar(50) "
      "NULL, F_REMARK nvarchar(50) NULL, F_SHOPID varchar(20) NOT NULL)");
  run("insert into T_AUTOID (F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK, F_SHOPID) values "
      "('BILL', 1, 10, 'B{0}', N'同步', 'S01')");
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
      "F_ISGO) values ('T_GOODS', 1, 3, 'F_ID', 'string', 1)");
  basepb::BaseSqlMsg goods;
  goods.set_tablename("T_GOODS");
  goods.set_keycolname("F_ID");
  goods.set_keycoltype("string");
  goods.set_keyvalue("'G1'");
  goods.set_insertsql("insert into T_GOODS (F_ID, F_NAME) values ('G1', N'one')");
  goods.set_updatesql("update T_GOODS set F_NAME = N'one' where F_ID = 'G1'");
  goods.set_maxverion(7);

  tenvo::testing::TxStatementFailingDatabase failing(*db, "NOCOUNT OFF");
  tenvo::testing::LogCapture log;
  auto [summary, err] = UpdateInsertLocalDb(failing, {goods}, false);
  ASSERT_FALSE(err) << err.Text();
  // The chunk was rolled back and applied again one record at a time.
  EXPECT_EQ(summary, "同步基础表[T_GOODS]成功，本地数据[0], 新增[1], 删除[0]");
  ASSERT_EQ(failing.failedOn.size(), 1u);
  EXPECT_THAT(log.text(), HasSubstr(std::string(db::kRestoreFailedText) +
                                    tenvo::testing::TxStatementFailingDatabase::kFailed));

  // The next job gets a connection with the options off: its update counts.
  SQLAutoID bill;
  bill.Id = "BILL";
  bill.AutoIdType = 1;
  bill.Value = 42;
  bill.Remark = "同步";
  bill.ShopId = "S01";
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(SQLAutoID(db.get()).SaveList({bill}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  auto [rows, qerr] = db::QueryAll(*shop, "select F_VALUE from T_AUTOID where F_ID = 'BILL'");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_EQ(rows.rows.size(), 1u);
  EXPECT_EQ(rows.rows[0][0], db::Value(int64_t{42}));

  // Every connection the pool hands out now is another one.
  std::vector<std::unique_ptr<db::Connection>> held;
  for (int i = 0; i < 5; ++i) {
    auto [conn, herr] = db->Hold();
    ASSERT_FALSE(herr) << herr.Text();
    auto [t, serr] = db::QueryAll(*conn, "select @@SPID");
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_NE(db::AsText(t.rows.at(0).at(0)), failing.failedOn[0]);
    held.push_back(std::move(conn));
  }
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
