/*
 * Runs SyncReceiveToServer end to end against the simulator. A run reads what Change Tracking
 * reports for T_RECEIVE since a stored watermark, sends deletions and the receptions that have no
 * bill yet, and deletes locally the receptions the server names in its reply. The watermark moves
 * on only when the run succeeds, so a failed run leaves its changes for the next one to send.
 */
#include "service/receive_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/changetracking.h"
#include "model/synbasetable.h"
#include "support/faulty_database.h"
#include "sync_fixture.h"

namespace tenvo::service {
namespace {

using tenvo::testing::FailingDatabase;
using tenvo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

constexpr const char* kMethod = "/syn.base.table.SynBaseTableService/SyncReceiveToServer";

class ReceiveUploadTest : public testing::SyncTest {
 protected:
  // Tracking goes on for the database before the table, as SQL Server demands, and before the rows
  // go in, so that the four inserts count as changes. None has a F_CHECKOUTID, so all four are
  // open.
  void SetUp() override {
    SyncTest::SetUp();
    // A failed ASSERT returns only from the base SetUp, so it is checked here before statements
    // run on a half-built fixture.
    if (HasFatalFailure()) return;
    run("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON");
    run("ALTER TABLE T_RECEIVE ENABLE CHANGE_TRACKING");
    run("insert into T_RECEIVE (F_ID, F_SHOPID, F_DATETIME) values ('R3', 'S01', '2024-05-01 09:00:00'), "
        "('R4', 'S01', '2024-05-01 10:00:00'), ('R7', 'S01', NULL), ('R8', 'S01', NULL)");
  }

  int64_t watermark() { return model::SynBaseTable(db.get()).GetByTableName("T_RECEIVE").value.SysChangeVersion; }
  int64_t changed() { return model::GetTableChangesMaxVersion(*db, "T_RECEIVE").value; }
  nlohmann::json lastCall() {
    nlohmann::json calls = sim.Calls(kMethod);
    return calls.empty() ? nlohmann::json() : calls.back();
  }
  std::vector<std::string> sentIDs() {
    std::vector<std::string> ids;
    // Held in a variable because a range-for directly over lastCall()["requests"] would refer into
    // a destroyed temporary. With no call recorded the value is null and the lookup throws.
    const nlohmann::json call = lastCall();
    for (const nlohmann::json& r : call["requests"]) ids.push_back(r["id"]);
    return ids;
  }
};

TEST_F(ReceiveUploadTest, OpenReceptionsTravelSettledOnesStayAndDeletionsAreGuarded) {
  // The registry's full-transfer mark reads as version 0: every reception.
  LogCapture log;
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  EXPECT_THAT(sentIDs(), UnorderedElementsAre("R3", "R4", "R7", "R8"));
  EXPECT_EQ(watermark(), changed());
  expectCentralHasShopRows("T_RECEIVE");

  // Four changes, four outcomes: R1 is new and brings its child rows, R2 already has bill B1 and
  // stays, R3 is deleted and R4 is updated.
  run("insert into T_RECEIVE (F_ID, F_SHOPID, F_DATETIME) values ('R1', 'S01', '2024-05-02 08:00:00')");
  run("insert into T_CONSUME (F_ID, F_RECEIVEID, F_GOODSID, F_QTY) values ('L1', 'R1', 'G1', 2)");
  run("insert into T_CONSUMEWORKER (F_ID, F_CONSUMEID, F_RECEIVEID, F_WORKERID) values ('W1', 'L1', 'R1', 7)");
  run("insert into T_RECEIVE (F_ID, F_SHOPID, F_CHECKOUTID) values ('R2', 'S01', 'B1')");
  run("delete from T_RECEIVE where F_ID = 'R3'");
  run("update T_RECEIVE set F_DATETIME = '2024-05-02 11:00:00' where F_ID = 'R4'");
  sim.Reset();
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  EXPECT_THAT(sentIDs(), UnorderedElementsAre("R1", "R3", "R4"));
  const nlohmann::json call = lastCall();
  for (const nlohmann::json& r : call["requests"]) {
    if (r["id"] != "R3") continue;
    // The row is gone locally, so only a delete can be sent, and its condition keeps the central
    // row if that one has a bill by then.
    EXPECT_EQ(r["sqlMsg"]["deleteSql"],
              "delete from T_RECEIVE where F_ID = 'R3' and (F_CHECKOUTID is null or F_CHECKOUTID='')");
    EXPECT_EQ(r["sqlMsg"]["insertSql"], "");
    EXPECT_EQ(r["checkOutID"], "");
    EXPECT_EQ(r["tableItems"].size(), 0u);
  }
  EXPECT_THAT(log.text(), HasSubstr("-------同步接待单到服务器成功------\t{\"数量\": 3}"));
  EXPECT_EQ(watermark(), changed());
  EXPECT_THAT(central("select F_ID from T_RECEIVE order by F_ID"), ElementsAre("R1", "R4", "R7", "R8"));
  expectCentralHasShopRows("T_CONSUME");
  expectCentralHasShopRows("T_CONSUMEWORKER");
  // The condition rides along in the table name, which is pasted after "from"; R2 exists in the
  // shop alone and would upset the row count.
  expectCentralHasShopRows("T_RECEIVE where F_ID <> 'R2'");

  // Nothing changed: the call is still made, for the receptions the server
  // may name, and no success is logged.
  sim.Reset();
  LogCapture quiet;
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  EXPECT_EQ(lastCall()["requestCount"], 0);
  EXPECT_THAT(quiet.text(), Not(HasSubstr("同步接待单到服务器成功")));
}

// Change Tracking's clean-up raises T_RECEIVE's minimum valid version as the
// retention period passes. A quiet table keeps its watermark up with the
// database and is not sent again; when the clean-up has forgotten changes
// the watermark had not seen, every open reception goes, with the error line.
TEST_F(ReceiveUploadTest, ChangesLostToCleanUpSendEveryOpenReceptionAndAQuietTableStaysQuiet) {
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  run("CREATE TABLE T_BUSY (F_ID int NOT NULL PRIMARY KEY)");
  run("ALTER TABLE T_BUSY ENABLE CHANGE_TRACKING");
  run("insert into T_BUSY (F_ID) values (1)");
  sim.Reset();
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  EXPECT_EQ(lastCall()["requestCount"], 0);
  ASSERT_FALSE(shop->AdvanceClock(std::chrono::hours(49)));  // past the two days' retention
  {
    sim.Reset();
    LogCapture quiet;
    ASSERT_FALSE(SyncReceiveToServer(*db, *base));
    EXPECT_EQ(lastCall()["requestCount"], 0);
    EXPECT_THAT(quiet.text(), Not(HasSubstr("变更跟踪数据已被清理")));
  }

  run("update T_RECEIVE set F_DATETIME = '2024-05-03 09:00:00' where F_ID = 'R7'");
  run("insert into T_RECEIVE (F_ID, F_SHOPID, F_CHECKOUTID) values ('R9', 'S01', 'B2')");
  ASSERT_FALSE(shop->AdvanceClock(std::chrono::hours(49)));
  // R7's change and R9's insert were never sent and are now past retention. Without this gap the
  // next run would be an ordinary one.
  ASSERT_LT(watermark(), model::GetCTMinValidVersion(*db, "T_RECEIVE").value);
  {
    sim.Reset();
    LogCapture lost;
    ASSERT_FALSE(SyncReceiveToServer(*db, *base));
    EXPECT_THAT(lost.text(), HasSubstr("变更跟踪数据已被清理，整表上传：T_RECEIVE"));
    EXPECT_THAT(sentIDs(), UnorderedElementsAre("R3", "R4", "R7", "R8"));
    // Below the minimum, the next run would again count as lost and resend every open reception.
    EXPECT_GE(watermark(), model::GetCTMinValidVersion(*db, "T_RECEIVE").value);
  }
  // In step again.
  sim.Reset();
  LogCapture again;
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  EXPECT_EQ(lastCall()["requestCount"], 0);
  EXPECT_THAT(again.text(), Not(HasSubstr("变更跟踪数据已被清理")));
}

TEST_F(ReceiveUploadTest, TheServersDeleteListIsDeletedWhateverItsMessageUnlessItIsNotAList) {
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  run("update T_RECEIVE set F_DATETIME = GETDATE() where F_ID = 'R4'");
  const int64_t mark = watermark();

  LogCapture log;
  sim.Faults({{"SyncReceiveToServer", {{"message", "busy"}, {"deleteIDs", "'R7', N'R8'"}}}});
  Error err = SyncReceiveToServer(*db, *base);
  EXPECT_EQ(err.Text(), "同步接待单到服务器失败，返回值不为ok: busy ");
  // Deleted although the message was busy; N'...' literals are accepted beside plain ones.
  EXPECT_THAT(local("select F_ID from T_RECEIVE order by F_ID"), ElementsAre("R3", "R4"));
  EXPECT_EQ(watermark(), mark);

  // Inside a delete's in (...) this text would close the list and match every row. It is refused
  // as not being a list of literals, and the run fails even though the message is ok.
  const char* hostile = "'a') or 1=1 --";
  sim.Faults({{"SyncReceiveToServer", {{"message", "ok"}, {"deleteIDs", hostile}}}});
  err = SyncReceiveToServer(*db, *base);
  EXPECT_TRUE(err);
  EXPECT_THAT(log.text(), HasSubstr(std::string("删除本地接待单出错\t{\"单号\": \"") + hostile +
                                    "\", \"错误\": \"不是以逗号分隔的SQL字面量列表"));
  EXPECT_THAT(local("select F_ID from T_RECEIVE order by F_ID"), ElementsAre("R3", "R4"));
  EXPECT_EQ(watermark(), mark);

  // The same changes go again once the server is content.
  sim.Reset();
  ASSERT_FALSE(SyncReceiveToServer(*db, *base));
  // R4's update is still unsent, and the local deletion of R7 and R8 is itself a tracked change.
  EXPECT_THAT(sentIDs(), UnorderedElementsAre("R4", "R7", "R8"));
  EXPECT_EQ(watermark(), changed());
}

TEST_F(ReceiveUploadTest, AnUnusableDeleteListIsLoggedOnceAnHourAndCutShort) {
  const std::string longList = "'a') or 1=1 --" + std::string(5000, 'x');
  sim.Faults({{"SyncReceiveToServer", {{"message", "ok"}, {"deleteIDs", longList}}}});
  LogCapture log;
  for (int run = 0; run < 3; ++run) EXPECT_TRUE(SyncReceiveToServer(*db, *base));
  const std::string text = log.text();
  size_t lines = 0;
  for (size_t at = text.find("删除本地接待单出错"); at != std::string::npos; at = text.find("删除本地接待单出错", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_THAT(text, HasSubstr("xxx…（共 5014 字节）"));
  EXPECT_THAT(text, Not(HasSubstr(std::string(300, 'x'))));

  // Another list is a line of its own.
  sim.Faults({{"SyncReceiveToServer", {{"message", "ok"}, {"deleteIDs", "'b') --"}}}});
  // The hourly limit goes by the list's text, so a new one is logged at once.
  EXPECT_TRUE(SyncReceiveToServer(*db, *base));
  EXPECT_THAT(log.text(), HasSubstr("\"单号\": \"'b') --\""));
}

TEST_F(ReceiveUploadTest, AReadFailureSendsNothingAndKeepsTheWatermark) {
  // The needles fail two reads of the change table, the reception's own row and a child table in
  // turn. The last two texts stop at R because the test does not fix which reception is read
  // first.
  struct Case {
    const char* needle;
    std::string logged;
  } cases[] = {
      {"CHANGETABLE(CHANGES T_RECEIVE, 0)",
       "生成更新和新增接待单脚本时出错: 表：T_RECEIVE  错误: injected failure on CHANGETABLE(CHANGES T_RECEIVE, 0)"},
      {"CHANGETABLE(CHANGES T_RECEIVE, ?)",
       "检测是否需要更新接待单信息到服务端，根据当前变更号，取出变更记录:injected failure on "},
      {"from T_RECEIVE where F_Id = ?", "同步接待单表时取账单出错: 单号：R"},
      {"from T_CONSUME where", "同步接待单表时取账单出错: 单号：R"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FailingDatabase failing(*db, c.needle);
    EXPECT_TRUE(SyncReceiveToServer(failing, *base)) << c.needle;
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
    EXPECT_EQ(sim.Calls().size(), 0u) << c.needle;
    // watermark() reads through the healthy db. It is still -1, the mark for a full transfer, so
    // each case starts from the same state.
    EXPECT_EQ(watermark(), -1) << c.needle;
  }
}

}  // namespace
}  // namespace tenvo::service
