/*
 * Runs SyncLogs through the real client against the simulator and checks the request it recorded,
 * the rows in its central table and what is left in T_UPDATELOG. A call purges old rows, marks a
 * batch with F_IsUpload = 6, sends it, and deletes it once the server answers ok. One call sends
 * one batch, so draining the table takes several. sim.Reset() clears recorded calls and faults but
 * leaves the central rows in place.
 */
#include "service/log_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "model/updatelog.h"
#include "service/message_fields.h"
#include "sync_fixture.h"
#include "util/record_copy.h"

namespace tenvo::service {
namespace {

using tenvo::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kMethod = "/updatelog.UpdateLogService/Sync";

class LogUploadTest : public testing::SyncTest {
 protected:
  // n rows of the last days, keys K1..Kn.
  void addLogs(int n) {
    // One insert takes at most 500 rows, as SQL Server allows no more than 1000 in a VALUES list:
    // for n = 650 the statements carry K1 to K500 and K501 to K650.
    for (int at = 1; at <= n; at += 500) {
      std::string values;
      for (int i = at; i < at + 500 && i <= n; ++i) {
        // A comma goes before a row unless it opens the statement. Each third row (K3, K6, ...)
        // has NULL in F_IsUpload instead of 0, so both must count as not yet sent.
        values += std::string(i > at ? "," : "") + "('S01', 'T_ROOM', 'K" + std::to_string(i) +
                  "', N'开房', GETDATE() - 1, N'收银员', " + (i % 3 ? "0" : "NULL") + ")";
      }
      run("insert into T_UPDATELOG (F_SHOPID, F_TABLENAME, F_KEYID, F_OPERATION, F_DATETIME, F_USERNAME, F_IsUpload) "
          "values " +
          values);
    }
  }

  std::set<std::string> lastSentKeys() {
    nlohmann::json calls = sim.Calls(kMethod);
    std::set<std::string> keys;
    // back() on an empty array is undefined, so no call gives an empty set.
    if (calls.empty()) return keys;
    for (const nlohmann::json& r : calls.back()["requests"]) keys.insert(r["keyId"].get<std::string>());
    return keys;
  }

  size_t localCount(const std::string& where = "1 = 1") {
    return local("select F_KEYID from T_UPDATELOG where " + where).size();
  }
};

TEST_F(LogUploadTest, RowsGoThreeHundredAtATimeAndAreDeletedAfterEachOk) {
  addLogs(650);
  // Purged before anything is sent, and never uploaded.
  run("insert into T_UPDATELOG (F_KEYID, F_TABLENAME, F_OPERATION, F_DATETIME) values "
      "('old', 'T_ROOM', N'开房', GETDATE() - 61)");
  LogCapture log;
  const size_t rounds[] = {300, 300, 50};
  size_t left = 650;
  std::set<std::string> all;
  for (size_t n : rounds) {
    sim.Reset();
    SyncLogs(*db, *logs);
    std::set<std::string> sent = lastSentKeys();
    EXPECT_EQ(sent.size(), n);
    // The batches are 300 + 300 + 50, so the union reaches 650 only if no key is sent twice.
    all.insert(sent.begin(), sent.end());
    left -= n;
    // After the first round 651 rows less 300 sent and 1 purged leave 350, so the purge belongs to
    // that round; then 50 and 0 remain.
    EXPECT_EQ(localCount(), left);
    EXPECT_THAT(log.text(),
                HasSubstr("------------同步日志到服务器成功，数量：\t{\"数量\": " + std::to_string(n) + "}"));
  }
  EXPECT_THAT(log.text(), HasSubstr("清空两个月前非会员日志数据！\t{\"数量\": 1}"));
  EXPECT_EQ(all.size(), 650u);
  EXPECT_EQ(all.count("old"), 0u);
  EXPECT_EQ(central("select F_KEYID from SIM_UPDATELOG").size(), 650u);

  sim.Reset();
  SyncLogs(*db, *logs);
  EXPECT_EQ(sim.Calls().size(), 0u);
}

TEST_F(LogUploadTest, AFailedBatchStaysWholeAndNothingNewIsMarked) {
  addLogs(400);
  // Three answers that are not success: OK, since the compare with ok minds case; an empty
  // message, where the newline pins that nothing follows the colon; and a call that ends in a gRPC
  // status.
  struct Fault {
    nlohmann::json fault;
    std::string logged;
  } faults[] = {
      {{{"message", "OK"}}, "同步日志到服务器失败，返回值不为ok:OK"},
      {{{"message", ""}}, "同步日志到服务器失败，返回值不为ok:\n"},
      {{{"code", "UNAVAILABLE"}, {"text", "stream broken"}}, "rpc error: code = Unavailable desc = stream broken"},
  };
  std::set<std::string> batch;
  for (const Fault& f : faults) {
    sim.Faults({{"UpdateLogService/Sync", f.fault}});
    LogCapture log;
    SyncLogs(*db, *logs);
    EXPECT_THAT(log.text(), HasSubstr(f.logged));
    EXPECT_THAT(log.text(), Not(HasSubstr("同步日志到服务器成功")));
    if (batch.empty()) batch = lastSentKeys();
    EXPECT_EQ(batch.size(), 300u);
    EXPECT_EQ(lastSentKeys(), batch);
    EXPECT_EQ(localCount(), 400u);
    // Marking again on a retry would take the other 100 rows too and give 400 here.
    EXPECT_EQ(localCount("F_IsUpload = 6"), 300u);
  }

  sim.Reset();
  SyncLogs(*db, *logs);
  EXPECT_EQ(lastSentKeys(), batch);
  EXPECT_EQ(localCount(), 100u);
  EXPECT_EQ(localCount("F_IsUpload = 6"), 0u);
}

// What travels of a row: every column under its message field, the date as
// RFC 3339 text, NULL as empty text and the zero time. (The purge spares the
// old row: its operation is a re-billing.)
TEST_F(LogUploadTest, ARowBecomesItsMessageFieldByField) {
  // The values of the full row differ from one another, so two swapped columns would show.
  run("insert into T_UPDATELOG (F_SHOPID, F_TABLENAME, F_KEYID, F_OPERATION, F_DATETIME, F_USERNAME, "
      "F_TRANSMITGROUP, F_REMARK, F_RECEIVEID, F_CHECKOUTID, F_HANDBRANDID, F_CONSUMEID, F_CONSUMEWORKERID, "
      "F_ROOMID, F_WORKERID, F_IsUpload, F_PLATFORMTYPE, F_OLDROOMID, F_OLDRECEIVEID) values "
      "('S01', 'T_ROOM', 'full', N'换房改单', '2024-05-02 08:15:30.250', N'收银员', 'G1', N'备注''s', 'R1', 'B1', "
      "'H1', 'L1', 'W1', '101', 'E7', 0, 'POS', '100', 'R0'), "
      "(NULL, NULL, 'bare', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL)");
  SyncLogs(*db, *logs);
  nlohmann::json calls = sim.Calls(kMethod);
  ASSERT_EQ(calls.size(), 1u);
  std::map<std::string, nlohmann::json> byKey;
  for (const nlohmann::json& r : calls[0]["requests"]) byKey[r["keyId"].get<std::string>()] = r;
  ASSERT_EQ(byKey.size(), 2u) << calls.dump(1);
  // The whole object is compared, so a missing or extra field fails as well. The row was stored
  // with 0 and travels with 6, the mark set before sending; .250 loses its trailing zero.
  EXPECT_EQ(byKey["full"], (nlohmann::json{
                               {"shopId", "S01"},
                               {"dbTableName", "T_ROOM"},
                               {"keyId", "full"},
                               {"operation", "换房改单"},
                               {"dateTime", "2024-05-02T08:15:30.25Z"},
                               {"userName", "收银员"},
                               {"transmitGroup", "G1"},
                               {"remark", "备注's"},
                               {"receiveId", "R1"},
                               {"checkOutId", "B1"},
                               {"handBrandId", "H1"},
                               {"consumeId", "L1"},
                               {"consumeWorkerId", "W1"},
                               {"roomId", "101"},
                               {"workerId", "E7"},
                               {"isUpload", 6},
                               {"platformType", "POS"},
                               {"oldRoomId", "100"},
                               {"oldReceiveId", "R0"},
                           }));
  const nlohmann::json& bare = byKey["bare"];
  EXPECT_EQ(bare["dateTime"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(bare["shopId"], "");
  EXPECT_EQ(bare["isUpload"], 6);
}

}  // namespace
}  // namespace tenvo::service
