// Auto-number reconciliation, the shop-parameter check and the system value
// report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "service/autoid_sync.h"
#include "service/shop_parameters.h"
#include "sync_fixture.h"

namespace tenvo::service {
namespace {

using tenvo::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The full path is what the simulator records for a call, so it serves both to look calls up and
// to recognise one that is still running. Faults are given under a shorter piece of the same path.
constexpr const char* kAutoIdSync = "/autoidproto.AutoIdService/Sync";
constexpr const char* kInitWorkerPara = "/syn.base.table.SynBaseTableService/InitWorkerPara";

class BookkeepingSyncTest : public testing::SyncTest {
 protected:
  // "id=value" of each counter, by id.
  static std::vector<std::string> values(const AutoIds& counters) {
    // The result is sorted here, so the expected lists below do not depend on the order in which
    // the counters are held.
    std::vector<std::string> out;
    for (const model::SQLAutoID& c : counters) out.push_back(c.Id + "=" + std::to_string(c.Value));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Only S01's rows are read. S02 has an A1 of its own, which would otherwise appear as a second
  // A1 in the list.
  std::vector<std::string> localValues() {
    return local(
        "select F_ID + '=' + cast(F_VALUE as varchar(10)) from T_AUTOID where F_SHOPID = 'S01' "
        "order by F_ID");
  }
  // Counts what the simulator has recorded since the last sim.Reset(), so a test resets first when
  // it wants the calls of one step alone.
  size_t calls(const char* method) { return sim.Calls(method).size(); }
};

TEST_F(BookkeepingSyncTest, CountersAreReconciledBothWaysAndSaved) {
  run("insert into T_AUTOID (F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK, F_SHOPID) values "
      "('A1', 1, 10, 'F1', N'同步', 'S01'), ('A2', 1, 20, 'F2', N'同步', 'S01'), ('A3', 1, 30, 'F3', N'同步', 'S01'),"
      "('A4', 1, 40, 'F4', N'同步', 'S01'), ('A5', 1, 50, 'F5', N'同步', 'S01'), ('A9', 1, 90, 'F9', N'本地', 'S01'),"
      "('A1', 1, 11, 'F1', N'同步', 'S02')");
  // The server is ahead on A1 and knows A6, which the shop lacks.
  runCentral(
      "insert into SIM_AUTOID (F_TENANTID, F_SHOPID, F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK) values "
      "('T100', 'S01', 'A1', 1, 99, 'F1', N'同步'), ('T100', 'S01', 'A6', 3, 7, 'F6', N'同步')");

  LogCapture log;
  AutoIds copy = SyncAutoID({}, *db, "S01", *autoIds);
  nlohmann::json sent = sim.Calls(kAutoIdSync);
  ASSERT_EQ(sent.size(), 1u);
  // Seven rows are in the shop database, but A9, with the remark 本地, and the A1 of S02 stay out of
  // the request, which leaves A1 to A5.
  EXPECT_EQ(sent[0]["requestCount"], 5);
  EXPECT_EQ(sent[0]["requests"][0]["remark"], "同步");
  // The logged number matches the counters in the reconciled copy, A1 to A6. It is not the number
  // of values that moved: only A1 rose, from 10 to 99, and only A6 is new.
  EXPECT_THAT(log.text(), HasSubstr("------------同步autoId到服务器成功，本地修改数量：\t{\"数量\": 6}"));
  EXPECT_THAT(localValues(), ElementsAre("A1=99", "A2=20", "A3=30", "A4=40", "A5=50", "A6=7", "A9=90"));
  EXPECT_EQ(local("select F_FORMAT + '/' + F_REMARK + '/' + cast(F_TYPE as varchar(5)) from T_AUTOID "
                  "where F_ID = 'A6'"),
            std::vector<std::string>{"F6/同步/3"});
  // A9 stays in the shop table at 90 but is absent from the copy. The copy is handed to the next
  // run as the state to compare against.
  EXPECT_THAT(values(copy), ElementsAre("A1=99", "A2=20", "A3=30", "A4=40", "A5=50", "A6=7"));

  // Nothing changed, or only what is not compared: no call.
  sim.Reset();
  // Format and type change while the value stays 30, so the run below must find no difference.
  run("update T_AUTOID set F_FORMAT = 'X', F_TYPE = 5 where F_ID = 'A3'");
  EXPECT_EQ(values(SyncAutoID(copy, *db, "S01", *autoIds)), values(copy));
  EXPECT_EQ(calls(kAutoIdSync), 0u);

  // A value raised in the shop goes up; a failed call keeps the old copy, so
  // the next run tries again.
  run("update T_AUTOID set F_VALUE = 500 where F_ID = 'A2' and F_SHOPID = 'S01'");
  sim.Faults({{"AutoIdService/Sync", {{"code", "UNAVAILABLE"}, {"text", "maintenance"}}}});
  EXPECT_EQ(values(SyncAutoID(copy, *db, "S01", *autoIds)), values(copy));
  EXPECT_THAT(log.text(), HasSubstr("同步autoId到服务器失败:rpc error: code = Unavailable desc = maintenance"));
  // Reset lifts the fault as well as clearing the recorded calls. The copy still has A2 at 20
  // against 500 in the shop, and that difference makes the next run call the server.
  sim.Reset();
  copy = SyncAutoID(copy, *db, "S01", *autoIds);
  EXPECT_THAT(values(copy), ElementsAre("A1=99", "A2=500", "A3=30", "A4=40", "A5=50", "A6=7"));
  EXPECT_EQ(central("select F_VALUE from SIM_AUTOID where F_ID = 'A2'"), std::vector<std::string>{"500"});
}

// The point-of-sale program takes a number while the reconciliation's call
// is under way: the server's answer, older than that number, does not set the
// counter back, and the next run sends it.
TEST_F(BookkeepingSyncTest, ANumberTakenDuringTheCallIsKeptAndSentByTheNextRun) {
  run("insert into T_AUTOID (F_ID, F_TYPE, F_VALUE, F_FORMAT, F_REMARK, F_SHOPID) values "
      "('A1', 1, 10, 'F1', N'同步', 'S01')");
  // The delay of three seconds holds the call open long enough for the update below to land after
  // the counters were read and before the answer is applied.
  sim.Faults({{"AutoIdService/Sync", {{"delayMs", 3000}}}});
  AutoIds copy;
  // The thread writes to copy by reference, so the test must not read copy before join().
  std::thread job([&] { copy = SyncAutoID({}, *db, "S01", *autoIds); });
  bool underWay = false;
  // Polls every 10 ms for at most 60 seconds. The flag stays set once the call has been seen, even
  // if later entries in the list are other calls.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !underWay && std::chrono::steady_clock::now() < until;) {
    for (const nlohmann::json& call : sim.Running()) underWay = underWay || call["method"] == kAutoIdSync;
    if (!underWay) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This must not be an ASSERT: returning here would destroy a thread that has not been joined,
  // which ends the whole test program.
  EXPECT_TRUE(underWay) << "the call never started";
  run("update T_AUTOID set F_VALUE = 11 where F_ID = 'A1'");
  job.join();
  EXPECT_THAT(localValues(), ElementsAre("A1=11"));
  // The copy keeps the 10 the server answered with, not the shop's 11. If it took the 11, the next
  // run would see no difference and the number would never go up.
  EXPECT_THAT(values(copy), ElementsAre("A1=10"));

  sim.Reset();
  copy = SyncAutoID(copy, *db, "S01", *autoIds);
  EXPECT_EQ(calls(kAutoIdSync), 1u);
  EXPECT_EQ(central("select F_VALUE from SIM_AUTOID where F_ID = 'A1'"), std::vector<std::string>{"11"});
  EXPECT_THAT(values(copy), ElementsAre("A1=11"));
  EXPECT_EQ(values(SyncAutoID(copy, *db, "S01", *autoIds)), values(copy));
  // Still one call since the reset: the third run finds shop and copy both at 11 and sends
  // nothing.
  EXPECT_EQ(calls(kAutoIdSync), 1u);
}

TEST_F(BookkeepingSyncTest, ShopParametersAreInitialisedOnlyWhenTheShopHasFewer) {
  // The three rows without a shop id are the measure. A shop with two rows of its own is short,
  // one with three or four is not.
  run("insert into T_WORKERQUEUEPARAMETER (F_KEY, F_ID, F_VALUE, F_SHOPID) values "
      "('A', 'InputDeleteCheckOutDays', '90', NULL), ('B', 'MaxQueue', '20', NULL), ('C', 'Other', 'x', NULL)");
  struct Case {
    int shopRows;
    // Null leaves the simulator answering normally. A "message" alone changes the text of a
    // successful reply, while a "code" makes the call itself fail.
    nlohmann::json fault;
    bool called;
    std::string logged;  // "" for nothing logged
  } cases[] = {
      {2, nullptr, true, "初始化店内参数成功"},
      {2, {{"message", "busy"}}, true, ""},
      {2,
       {{"code", "UNAVAILABLE"}, {"text", "down"}},
       true,
       "初始化店内参数出错rpc error: code = Unavailable desc = down"},
      {3, nullptr, false, ""},
      {4, nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.shopRows) + " " + c.fault.dump());
    // Removes only the shop's own rows, so each case starts from none while the three rows with a
    // NULL shop id remain to be counted against.
    run("delete from T_WORKERQUEUEPARAMETER where F_SHOPID = 'S01'");
    for (int i = 0; i < c.shopRows; ++i) {
      run("insert into T_WORKERQUEUEPARAMETER (F_KEY, F_ID, F_SHOPID) values ('S01_" + std::to_string(i) + "', 'P" +
          std::to_string(i) + "', 'S01')");
    }
    // The reset has to come before the new fault is set, since it would lift that one too. It also
    // clears the fault and the calls of the previous case.
    sim.Reset();
    if (!c.fault.is_null()) sim.Faults({{"InitWorkerPara", c.fault}});
    LogCapture log;
    CheckWorkerPara(*db, "S01", *base);
    nlohmann::json made = sim.Calls(kInitWorkerPara);
    // Fatal on purpose, because made[0] is read below when a call is expected.
    ASSERT_EQ(made.size(), c.called ? 1u : 0u);
    if (c.called) {
      EXPECT_EQ(made[0]["requests"][0]["shopId"], "S01");
    }
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
    // The shop's rows are the server's to make.
    EXPECT_EQ(local("select F_KEY from T_WORKERQUEUEPARAMETER where F_SHOPID = 'S01'").size(),
              static_cast<size_t>(c.shopRows));
  }
}

// A reply with another text, here "OK", is neither an error nor logged as a success. Only a failed
// call is returned to the caller.
TEST_F(BookkeepingSyncTest, ASystemValueReportFailsOnlyWhenTheCallDoes) {
  struct Case {
    nlohmann::json fault;
    bool failed;
    std::string logged;
  } cases[] = {
      {nullptr, false, "设置系统参数成功"},
      {{{"message", "OK"}}, false, ""},
      {{{"code", "UNAVAILABLE"}, {"text", "down"}}, true, "设置系统参数出错rpc error: code = Unavailable desc = down"},
  };
  for (const Case& c : cases) {
    sim.Reset();
    if (!c.fault.is_null()) sim.Faults({{"UpdateSystemTableToServer", c.fault}});
    LogCapture log;
    Error err = UpdateSystemTableToServer("Version", "2.3.0", *base);
    // An Error converts to true when it holds a failure, so it is compared with the expected flag,
    // and its text is shown on a mismatch.
    EXPECT_EQ(static_cast<bool>(err), c.failed) << err.Text();
    if (c.logged.empty()) {
      EXPECT_EQ(log.text(), "");
    } else {
      EXPECT_THAT(log.text(), HasSubstr(c.logged));
    }
  }
  // The shop id is not an argument of the report, yet the central row is filed under S01. One row
  // is expected after all three calls, not one for each report.
  EXPECT_EQ(central("select F_VALUE from SIM_SYSTEM where F_ID = 'Version' and F_SHOPID = 'S01'"),
            std::vector<std::string>{"2.3.0"});
}

}  // namespace
}  // namespace tenvo::service
