/*
 * Uploads 120 seeded bills to the simulated server in batches and checks the marks left in the
 * shop after each call. F_ISCHECKED carries the progress: 0 or NULL is waiting, 6 is taken into a
 * batch but not yet accepted, 1 is accepted. The single test runs as a sequence in which each
 * stage starts from the marks the one before it left, so its steps cannot be reordered. At each
 * stage the shop's marks are held against the ids the simulator received, and at the end the
 * central tables are compared with the shop's.
 */
#include "service/checkout_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/faulty_database.h"
#include "sync_fixture.h"

namespace tenvo::service {
namespace {

using tenvo::testing::FailingDatabase;
using tenvo::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMethod = "/syn.base.table.SynBaseTableService/SyncCheckOutToServer";

class CheckOutUploadTest : public testing::SyncTest {
 protected:
  // 120 bills, B001 to B120, each with a payment; every tenth has a credit
  // and a reception with a consumption line.
  void addBills() {
    // One value list per table is filled in the same loop, so each table needs a single insert and
    // the ids of parents and children agree.
    std::string bills;
    std::string payments;
    std::string credits;
    std::string receptions;
    std::string lines;
    for (int i = 1; i <= 120; ++i) {
      char id[8];
      std::snprintf(id, sizeof id, "B%03d", i);
      const std::string b = id;
      const std::string sep = i > 1 ? "," : "";
      // Bill 10 becomes B010, client M3, 2024-05-02, 10.5 and NULL. Odd bills get 0 instead, so
      // both forms of an unmarked bill are covered, and the dates repeat every nine bills, so date
      // order differs from id order.
      bills += sep + "('" + b + "', 'S01', 'M" + std::to_string(i % 7) + "', '2024-05-0" + std::to_string(1 + i % 9) +
               " 10:00:00', " + std::to_string(i) + ".5, " + (i % 2 ? "0" : "NULL") + ")";
      payments += sep + "('P" + b + "', '" + b + "', 'M1', N'储值卡', " + std::to_string(i) + ")";
      if (i % 10 == 0) {
        // The first row of these lists comes at i = 10, not 1, so they need their own test for the
        // leading comma.
        const std::string more = i > 10 ? "," : "";
        credits += more + "('C" + b + "', '" + b + "', 'M1', N'储值卡', 5, '2024-05-01')";
        receptions += more + "('R" + b + "', 'S01', '" + b + "', NULL, '2024-05-01 09:00:00')";
        // The line refers to the reception, not the bill, so the upload has to go through
        // T_RECEIVE to find it.
        lines += more + "('L" + b + "', 'R" + b + "', 'G1', 1.5)";
      }
    }
    run("insert into T_CHECKOUT (F_ID, F_SHOPID, F_CLIENTID, F_DATETIME, F_INTEGRAL, F_ISCHECKED) values " + bills);
    run("insert into T_CHECKOUTPAYMENT (F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_GATHERING) values " + payments);
    run("insert into T_CREDIT (F_ID, F_CHECKOUTID, F_CLIENTID, F_TYPE, F_CREDITMONEY, F_CREDITDATE) values " + credits);
    run("insert into T_RECEIVE (F_ID, F_SHOPID, F_CHECKOUTID, F_PRIORCHECKOUTID, F_DATETIME) values " + receptions);
    run("insert into T_CONSUME (F_ID, F_RECEIVEID, F_GOODSID, F_QTY) values " + lines);
  }

  std::vector<std::string> inState(const std::string& state) {
    return local(
        "select F_ID from T_CHECKOUT where " +
        (state == "unmarked" ? std::string("F_ISCHECKED = 0 or F_ISCHECKED is null") : "F_ISCHECKED = " + state) +
        " order by F_ID");
  }

  // The bill ids of the last call, in the order sent.
  std::vector<std::string> lastSent() {
    nlohmann::json calls = sim.Calls(kMethod);
    std::vector<std::string> ids;
    // back() on an empty array is undefined, so the case without calls returns early.
    if (calls.empty()) return ids;
    for (const nlohmann::json& r : calls.back()["requests"]) ids.push_back(r["id"]);
    return ids;
  }
};

TEST_F(CheckOutUploadTest, BillsGoFiftyAtATimeAndAreMarkedOnlyOnOk) {
  addBills();
  LogCapture log;
  ASSERT_FALSE(SyncCheckOutToServer(*db, *base));
  EXPECT_EQ(lastSent().size(), 50u);
  // inState orders by id, so the sent ids are sorted before comparing. Equality shows that the
  // bills sent, and no others, were marked 1.
  EXPECT_EQ(inState("1"), [&] {
    std::vector<std::string> sent = lastSent();
    std::sort(sent.begin(), sent.end());
    return sent;
  }());
  EXPECT_THAT(log.text(), HasSubstr("-------同步结帐表到服务器成功------\t{\"数量\": 50}"));
  EXPECT_EQ(local("select SYS_CHANGE_VERSION from T_SYN_BASETABLE where F_TABLENAME = 'T_CHECKOUT' and "
                  "F_LASTDATETIME is not null"),
            std::vector<std::string>{"0"});

  // A bill that cannot be assembled holds its batch back: nothing is sent.
  sim.Reset();
  {
    // Fails the statements containing this text and leaves the others to the real database, so the
    // bills can still be picked and marked before assembly stops.
    FailingDatabase noPayments(*db, "from T_CHECKOUTPAYMENT where");
    Error err = SyncCheckOutToServer(noPayments, *base);
    EXPECT_EQ(err.Text(), "生成结账脚本出错！injected failure on from T_CHECKOUTPAYMENT where");
    EXPECT_THAT(log.text(), HasSubstr("生成结账脚本出错！injected failure on"));
    EXPECT_EQ(sim.Calls().size(), 0u);
  }
  // The failed run leaves its 50 bills at 6. They are the reference for the retries below.
  const std::vector<std::string> batch = inState("6");
  ASSERT_EQ(batch.size(), 50u);

  // Replies other than "ok": the batch stays, and goes again whole, before
  // any new bill is marked.
  struct Fault {
    nlohmann::json fault;
    std::string logged;
  } faults[] = {
      {{{"message", "OK"}}, "同步账单到服务器失败，返回值不为ok: OK "},
      {{{"message", "ok "}}, "同步账单到服务器失败，返回值不为ok: ok  "},
      {{{"code", "UNAVAILABLE"}, {"text", "maintenance"}},
       "同步结帐表到服务器时返回值出错\t{\"错误\": \"rpc error: code = Unavailable desc = maintenance\"}"},
  };
  // Calls are not reset between the faults, which is harmless because lastSent reads only the
  // latest one.
  for (const Fault& f : faults) {
    sim.Faults({{"SyncCheckOutToServer", f.fault}});
    EXPECT_TRUE(SyncCheckOutToServer(*db, *base));
    EXPECT_THAT(log.text(), HasSubstr(f.logged));
    std::vector<std::string> sent = lastSent();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, batch);
    EXPECT_EQ(inState("6"), batch);
    // The count stays at the 50 of the first upload, so no failed reply has marked a bill as
    // accepted.
    EXPECT_EQ(inState("1").size(), 50u);
  }

  sim.Reset();
  ASSERT_FALSE(SyncCheckOutToServer(*db, *base));
  std::vector<std::string> sent = lastSent();
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, batch);
  // The retried batch moves from 6 to 1: 50 from the first call and 50 now. That leaves 20 for the
  // last, short batch.
  EXPECT_EQ(inState("1").size(), 100u);

  ASSERT_FALSE(SyncCheckOutToServer(*db, *base));
  EXPECT_EQ(lastSent().size(), 20u);
  EXPECT_EQ(inState("1").size(), 120u);

  // With the recorded calls cleared, the zero below shows that a run without waiting bills
  // succeeds without contacting the server.
  sim.Reset();
  ASSERT_FALSE(SyncCheckOutToServer(*db, *base));
  EXPECT_EQ(sim.Calls().size(), 0u);
  EXPECT_THAT(log.text(), Not(HasSubstr("设置账单完成标识时出错")));

  // The central copy holds every bill once, with its child rows and its
  // receptions with theirs.
  expectCentralHasShopRows("T_CHECKOUT", "F_ID, F_SHOPID, F_CLIENTID, F_DATETIME, F_INTEGRAL");
  // These tables are compared without a column list. T_CHECKOUT names its columns above and leaves
  // out F_ISCHECKED, which the upload itself changes in the shop.
  for (const char* table : {"T_CHECKOUTPAYMENT", "T_CREDIT", "T_RECEIVE", "T_CONSUME"}) {
    expectCentralHasShopRows(table);
  }
}

}  // namespace
}  // namespace tenvo::service
