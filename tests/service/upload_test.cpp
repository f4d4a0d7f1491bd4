// Base-table upload end to end: the shop database (the emulator, in-process
// or through ODBC and its TDS endpoint), the real clients over TLS, and
// syncserver-sim applying what it receives to its central copy.
#include "service/basetable_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/config.h"
#include "db/odbc_database.h"
#include "model/changetracking.h"
#include "model/synbasetable.h"
#include "rpc/conn.h"
#include "shopdb/shopdb.h"
#include "support/every_type_table.h"
#include "support/faulty_database.h"
#include "support/shop_db_fixture.h"
#include "support/syncserver_sim.h"
#include "sync_fixture.h"
#include "util/identity.h"
#include "util/settings.h"

namespace tenvo::service {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tenvo::testing::BreakingDatabase;
using tenvo::testing::FailingDatabase;
using tenvo::testing::LogCapture;

constexpr const char* kSyncToServer = "/syn.base.table.SynBaseTableService/SyncToServer";
constexpr const char* kSyncAllToServer = "/syn.base.table.SynBaseTableService/SyncAllToServer";

class UploadTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    documentTables_ = false;
    SyncTest::SetUp();
    if (HasFatalFailure()) return;
    runCentral("CREATE TABLE T_ALL " + tenvo::testing::EveryTypeColumns());

    run("CREATE TABLE T_ALL " + tenvo::testing::EveryTypeColumns());
    run("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON");
    run("ALTER TABLE T_ALL ENABLE CHANGE_TRACKING");
    run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
        "F_ISGO) values ('T_ALL', 5, -1, 'F_ID', 'int', 2)");
    for (const db::Params& p : tenvo::testing::EveryTypeRows()) {
      auto [n, ierr] = shop->Exec(tenvo::testing::EveryTypeInsert("T_ALL"), p);
      ASSERT_FALSE(ierr) << ierr.Text();
    }
  }

  int64_t watermark(const std::string& table = "T_ALL") {
    auto [row, err] = model::SynBaseTable(db.get()).GetByTableName(table);
    EXPECT_FALSE(err) << err.Text();
    return row.SysChangeVersion;
  }

  int64_t centralCount(const std::string& table = "T_ALL") {
    auto [t, err] = db::QueryAll(*centralDb, "select count(*) from " + table);
    EXPECT_FALSE(err) << err.Text();
    return t.rows.empty() ? -1 : std::get<int64_t>(t.rows[0][0]);
  }

  // The version a whole-table upload leaves: the table's highest change,
  // and at least the oldest version its changes can still be read from.
  int64_t wholeTableMark() {
    return std::max(model::GetTableChangesMaxVersion(*db, "T_ALL").value,
                    model::GetCTMinValidVersion(*db, "T_ALL").value);
  }
};

TEST_F(UploadTest, InsertsUpdatesAndDeletesReachTheCentralCopy) {
  LogCapture log;
  SyncToServer(*db, true, *base);
  nlohmann::json calls = sim.Calls();
  ASSERT_EQ(calls.size(), 1u) << calls.dump(1);
  EXPECT_EQ(calls[0]["method"], kSyncAllToServer);
  EXPECT_EQ(calls[0]["requestCount"], 9);
  expectCentralHasShopRows("T_ALL");
  EXPECT_EQ(watermark(), wholeTableMark());
  EXPECT_THAT(log.text(), HasSubstr("-------同步基础表到服务器成功------\t{\"表名\": \"T_ALL\", \"数量\": 9}"));

  // Changes after the watermark travel with SyncToServer: the delete first.
  sim.Reset();
  run("insert into T_ALL (F_ID, F_NVARCHAR, F_DTO) values (10, N'新 ''row''', '2020-01-02 03:04:05.5 -08:00')");
  run("update T_ALL set F_FLOAT = 0.0000001, F_NCHAR = N'☃', F_GUID = NULL, F_VARBINARY = 0x00 where F_ID = 2");
  run("delete from T_ALL where F_ID = 3");
  SyncToServer(*db, false, *base);
  calls = sim.Calls();
  ASSERT_EQ(calls.size(), 1u) << calls.dump(1);
  EXPECT_EQ(calls[0]["method"], kSyncToServer);
  ASSERT_EQ(calls[0]["requests"].size(), 3u);
  EXPECT_EQ(calls[0]["requests"][0]["deleteSql"], "delete from T_ALL where F_ID = 3");
  expectCentralHasShopRows("T_ALL");
  EXPECT_EQ(watermark(), model::GetTableChangesMaxVersion(*db, "T_ALL").value);

  // Nothing new: no stream is opened, the watermark stays.
  sim.Reset();
  const int64_t mark = watermark();
  EXPECT_FALSE(SyncCheckToServer(*db, *base));
  SyncToServer(*db, false, *base);
  EXPECT_EQ(sim.Calls().size(), 0u);
  EXPECT_EQ(watermark(), mark);
}

// A registry row added without a watermark (NULL) is a table that has to go
// whole: the start-up full pass picks it up as it picks up -1, and so do the
// periodic passes; each leaves the watermark at a number.
TEST_F(UploadTest, AWatermarkLeftNullUploadsTheWholeTable) {
  struct Case {
    const char* pass;
    void (*run)(db::Database&, rpc::SynBaseTableServiceClient&);
  } cases[] = {
      {"start-up full pass", [](db::Database& d, rpc::SynBaseTableServiceClient& c) { SyncToServer(d, true, c); }},
      {"quick pass", [](db::Database& d, rpc::SynBaseTableServiceClient& c) { SyncToServer(d, false, c); }},
      {"check pass", [](db::Database& d, rpc::SynBaseTableServiceClient& c) { (void)SyncCheckToServer(d, c); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    run("update T_SYN_BASETABLE set SYS_CHANGE_VERSION = NULL where F_TABLENAME = 'T_ALL'");
    sim.Reset();
    c.run(*db, *base);
    nlohmann::json calls = sim.Calls();
    ASSERT_EQ(calls.size(), 1u) << calls.dump(1);
    EXPECT_EQ(calls[0]["method"], kSyncAllToServer);
    EXPECT_EQ(calls[0]["requestCount"], 9);
    expectCentralHasShopRows("T_ALL");
    EXPECT_EQ(local("select SYS_CHANGE_VERSION from T_SYN_BASETABLE where F_TABLENAME = 'T_ALL'"),
              std::vector<std::string>{std::to_string(wholeTableMark())});
  }
}

TEST_F(UploadTest, TheWatermarkMovesOnlyOnOk) {
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  struct Case {
    const char* what;
    nlohmann::json fault;  // for SyncToServer; null: the server is down
    std::string logged;
  };
  const Case cases[] = {
      {"OK", {{"message", "OK"}}, "同步基础表到服务器失败，返回值不为ok: OK  表名: T_ALL"},
      {"empty reply", {{"message", ""}}, "同步基础表到服务器失败，返回值不为ok:   表名: T_ALL"},
      {"broken stream", {{"code", "UNAVAILABLE"}, {"text", "stream broken"}},
       "同步表到服务器时返回值出错\t{\"错误\": \"rpc error: code = Unavailable desc = stream broken\"}"},
      {"dead server", nullptr, "同步表到服务器时返回值出错\t{\"错误\": \"rpc error: code = Unavailable"},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run("update T_ALL set F_INT = " + std::to_string(++n) + " where F_ID = 1");
    run("delete from T_ALL where F_ID = " + std::to_string(n - 100 + 4));
    const int64_t mark = watermark();
    sim.Reset();
    if (c.fault.is_null()) {
      sim.process().Kill();
    } else {
      sim.Faults({{"SyncToServer", c.fault}});
    }
    LogCapture log;
    Error err = SyncCheckToServer(*db, *base);
    EXPECT_TRUE(err);
    EXPECT_THAT(log.text(), HasSubstr(c.logged));
    EXPECT_EQ(watermark(), mark);
    nlohmann::json failed = c.fault.is_null() ? nlohmann::json::array() : sim.Calls(kSyncToServer);

    // The next pass sends the same changes again.
    if (c.fault.is_null()) {
      startServer();
      ASSERT_FALSE(HasFatalFailure());
    }
    sim.Reset();
    ASSERT_FALSE(SyncCheckToServer(*db, *base));
    nlohmann::json again = sim.Calls(kSyncToServer);
    ASSERT_EQ(again.size(), 1u);
    if (!failed.empty()) {
      EXPECT_EQ(again[0]["requests"], failed[0]["requests"]);
    }
    EXPECT_EQ(again[0]["requests"].size(), 2u);
    EXPECT_GT(watermark(), mark);
    expectCentralHasShopRows("T_ALL");
  }
}

TEST_F(UploadTest, AReadFailureAfterRecordsWentOutCancelsTheCall) {
  for (int at = 100; at < 800; at += 100) {
    std::string values;
    for (int i = at; i < at + 100; ++i) values += (i > at ? ",(" : "(") + std::to_string(i) + ", N'row')";
    run("insert into T_ALL (F_ID, F_NVARCHAR) values " + values);
  }

  // The first page (500 rows) goes out; the second breaks off.
  BreakingDatabase broken(*db, "* from T_ALL where F_ID >=", 100);
  LogCapture log;
  basepb::UpdateTableMsg whole;
  whole.set_tablename("T_ALL");
  whole.set_keycolname("F_ID");
  whole.set_keycoltype("int");
  whole.set_curverion(-1);
  Error err = SyncBaseTableToServer(broken, whole, *base);
  EXPECT_EQ(err.Text(), std::string("生成更新和新增脚本时出错: 表：T_ALL  错误: 生成新增和修改语句出错") +
                            BreakingDatabase::kBroken);
  EXPECT_THAT(log.text(), HasSubstr("生成更新和新增脚本时出错: 表：T_ALL  错误: 生成更新和新增脚本时出错: 表：T_ALL"));
  EXPECT_THAT(log.text(), Not(HasSubstr("同步基础表到服务器成功")));
  EXPECT_EQ(watermark(), -1);
  // The server saw a cancelled call, never the end of the records, and kept
  // none of them.
  for (const nlohmann::json& call : sim.Calls()) {
    EXPECT_EQ(call["status"]["code"], 1) << call["status"].dump();  // CANCELLED
  }
  EXPECT_EQ(centralCount(), 0);

  ASSERT_FALSE(SyncBaseTableToServer(*db, whole, *base));
  expectCentralHasShopRows("T_ALL");
}

// The point-of-sale program writes to a table while the whole table is on
// its way to a server that is slow to read: the upload's sends block behind
// gRPC flow control meanwhile, and no select of the table may be open then
// (SQL Server keeps the rows of a select locked until its client has taken
// them; the emulator's TDS endpoint holds the table so).
TEST_F(UploadTest, AWriterIsNotHeldUpWhileTheServerIsSlowToRead) {
  if (!emulator) GTEST_SKIP() << "the hold of a select's rows lives in the TDS endpoint, reached through ODBC";
  constexpr int kRows = 2000;  // far more than the flow-control window and the socket buffers hold
  const std::string columns = "(F_ID int NOT NULL PRIMARY KEY, F_TEXT nvarchar(2000) NULL)";
  run("CREATE TABLE T_BIG " + columns);
  runCentral("CREATE TABLE T_BIG " + columns);
  run("ALTER TABLE T_BIG ENABLE CHANGE_TRACKING");
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
      "F_ISGO) values ('T_BIG', 1, -1, 'F_ID', 'int', 2)");
  const std::string text(1000, 'x');
  for (int at = 0; at < kRows; at += 100) {
    std::string values;
    for (int i = at; i < at + 100; ++i) values += (i > at ? ",(" : "(") + std::to_string(i) + ", N'" + text + "')";
    run("insert into T_BIG (F_ID, F_TEXT) values " + values);
  }
  // The shop's server with small socket buffers, so that a reply its client
  // does not fetch stalls after a few packets; the upload and the
  // point-of-sale program's writer are two of its clients.
  tenvo::testing::ShopDbServer slow(dir.path() / "shop.db", "sa", "p;wd-" + std::to_string(::getpid()), {},
                                    {"--send-buffer", "16384"});
  ASSERT_TRUE(slow.ready()) << slow.process().Stderr();
  auto [shopDb, serr] = db::OdbcDatabase::Open(slow.ConnectionString());
  ASSERT_FALSE(serr) << serr.Text();
  auto [point, perr] = db::OdbcDatabase::Open(slow.ConnectionString());
  ASSERT_FALSE(perr) << perr.Text();

  // A server that stops reading after ten records, with a window that does
  // not grow to megabytes meanwhile.
  sim.process().Kill();
  startServer({"--fixed-window"});
  ASSERT_FALSE(HasFatalFailure());
  sim.Faults({{"SyncAllToServer", {{"stallAfter", 10}, {"delayMs", 4000}}}});
  Error uploaded;
  const basepb::UpdateTableMsg whole = TransferMsg(model::SynBaseTable(shopDb.get()).GetByTableName("T_BIG").value);
  std::thread upload([&] { uploaded = SyncBaseTableToServer(*shopDb, whole, *base); });
  bool stalled = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !stalled && std::chrono::steady_clock::now() < until;) {
    for (const nlohmann::json& call : sim.Running()) {
      stalled = stalled || (call["method"] == kSyncAllToServer && call["stalled"] == true);
    }
    if (!stalled) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stalled) << "the upload never reached the stall";
  if (stalled) {
    auto [n, werr] = point->Exec("SET LOCK_TIMEOUT 1000; update T_BIG set F_TEXT = N'changed' where F_ID = " +
                                 std::to_string(kRows - 1));
    EXPECT_FALSE(werr) << werr.Text();
  }
  upload.join();
  ASSERT_FALSE(uploaded) << uploaded.Text();
  EXPECT_EQ(centralCount("T_BIG"), kRows);

  // The change made meanwhile travels with the next pass, whichever value
  // went whole.
  sim.Faults({{"SyncAllToServer", nlohmann::json::object()}});
  ASSERT_FALSE(SyncCheckToServer(*shopDb, *base));
  expectCentralHasShopRows("T_BIG");
  EXPECT_EQ(central("select F_TEXT from T_BIG where F_ID = " + std::to_string(kRows - 1)),
            std::vector<std::string>{"changed"});
}

TEST_F(UploadTest, ChangesLostToCleanUpSendTheWholeTable) {
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  const int64_t mark = watermark();
  run("update T_ALL set F_NVARCHAR = N'改' where F_ID = 1");
  run("delete from T_ALL where F_ID = 2");
  run("insert into T_ALL (F_ID, F_BIT) values (11, 1)");
  const int64_t top = model::GetTableChangesMaxVersion(*db, "T_ALL").value;
  ASSERT_GT(top, mark);
  // Retention clean-up forgets every change the watermark has not seen.
  ASSERT_FALSE(shop->ForgetChanges("T_ALL", top));

  sim.Reset();
  LogCapture log;
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  EXPECT_THAT(log.text(), HasSubstr("变更跟踪数据已被清理，整表上传：T_ALL"));
  nlohmann::json calls = sim.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], kSyncAllToServer);
  expectCentralHasShopRows("T_ALL");
  EXPECT_EQ(watermark(), top);

  // In step again: the next pass has nothing to send.
  sim.Reset();
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  EXPECT_EQ(sim.Calls().size(), 0u);
}

// On SQL Server the clean-up raises every tracked table's minimum valid
// version as the retention period passes, changed or not: a quiet table's
// check passes keep its watermark up with the database, so it is not sent
// whole every retention period.
TEST_F(UploadTest, AQuietTableIsNotSentWholeAfterTheRetentionPeriod) {
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  run("CREATE TABLE T_BUSY (F_ID int NOT NULL PRIMARY KEY, F_N int NULL)");
  run("ALTER TABLE T_BUSY ENABLE CHANGE_TRACKING");
  for (int period = 1; period <= 2; ++period) {
    SCOPED_TRACE("retention period " + std::to_string(period));
    // Another table changes; T_ALL does not.
    run("insert into T_BUSY (F_ID, F_N) values (" + std::to_string(period) + ", 1)");
    sim.Reset();
    ASSERT_FALSE(SyncCheckToServer(*db, *base));
    EXPECT_EQ(sim.Calls().size(), 0u);
    EXPECT_EQ(watermark(), model::GetCTCurrentVersion(*db).value);
    ASSERT_FALSE(shop->AdvanceClock(std::chrono::hours(49)));  // past the two days' retention
    ASSERT_GE(watermark(), model::GetCTMinValidVersion(*db, "T_ALL").value);

    sim.Reset();
    LogCapture log;
    ASSERT_FALSE(SyncCheckToServer(*db, *base));
    EXPECT_THAT(log.text(), Not(HasSubstr("变更跟踪数据已被清理")));
    EXPECT_EQ(sim.Calls().size(), 0u);
  }
  // A change after the quiet periods still travels, as a change.
  run("update T_ALL set F_NVARCHAR = N'改' where F_ID = 1");
  sim.Reset();
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  nlohmann::json calls = sim.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], kSyncToServer);
}

TEST_F(UploadTest, PassesTrimDisposeAndReadOnlyWhatChanged) {
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  sim.Reset();
  run("insert into T_DISPOSE (F_ID, F_MONTH) values ('old', GETDATE() - 70), ('new', GETDATE())");
  auto disposed = [&] { return db::QueryAll(*shop, "select F_ID from T_DISPOSE").value.rows.size(); };

  // The check pass does not trim.
  ASSERT_FALSE(SyncCheckToServer(*db, *base));
  EXPECT_EQ(disposed(), 2u);

  // The database has not moved past the highest watermark: no table is read.
  ASSERT_FALSE(model::SynBaseTable(db.get()).SetMaxVersion("T_ALL", model::GetCTCurrentVersion(*db).value));
  FailingDatabase noTables(*db, "change_tracking_tables");
  LogCapture log;
  SyncToServer(noTables, false, *base);
  EXPECT_THAT(log.text(), HasSubstr("清空两个月前的排班数据：1"));
  EXPECT_THAT(log.text(), Not(HasSubstr("取需要更新的表名出错")));
  EXPECT_EQ(disposed(), 1u);

  // A registry that cannot be read ends the quick pass with a log line.
  run("update T_ALL set F_INT = 1 where F_ID = 1");
  FailingDatabase noRegistry(*db, "select max(");
  SyncToServer(noRegistry, false, *base);
  EXPECT_THAT(log.text(),
              HasSubstr("检测是否需要更新基础信息到服务端，取本地最大变更号出错:injected failure on select max("));
  EXPECT_EQ(sim.Calls().size(), 0u);
}

}  // namespace
}  // namespace tenvo::service
