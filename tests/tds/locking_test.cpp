// Locks and change tracking's clean-up through shopdb-server, as the service
// meets them over ODBC: a reader waits for another connection's open write
// (READ_COMMITTED_SNAPSHOT is off by default) and fails with 1222 at its lock
// time-out; --advance-clock moves the clock the retention clean-up goes by.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/change_cleanup_cases.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "tds/raw_tds_client.h"

namespace tenvo {
namespace {

using ::testing::HasSubstr;
using testing::ScratchDir;
using testing::ShopDbServer;

constexpr const char* kPassword = "lock-pw";

std::unique_ptr<db::OdbcDatabase> Connect(ShopDbServer& server) {
  auto [odbc, err] = db::OdbcDatabase::Open(server.ConnectionString());
  EXPECT_FALSE(err) << err.Text() << "\n" << server.process().Stderr();
  return std::move(odbc);
}

int64_t Scalar(db::Executor& on, std::string_view sql) {
  auto [t, err] = db::QueryAll(on, sql);
  EXPECT_FALSE(err) << sql << "\n" << err.Text();
  if (t.rows.size() != 1) return -1;
  const db::Value& v = t.rows[0].at(0);
  return std::holds_alternative<bool>(v) ? int64_t{std::get<bool>(v)} : std::get<int64_t>(v);
}

TEST(LockingTest, ReadersWaitForOpenWritesUnlessSnapshotsAreOn) {
  ScratchDir dir;
  ShopDbServer server(dir.path() / "shop.db", "sa", kPassword);
  ASSERT_TRUE(server.ready()) << server.process().Stderr();
  auto writer = Connect(server);
  auto reader = Connect(server);
  ASSERT_TRUE(writer && reader);
  ASSERT_FALSE(writer->Exec("CREATE TABLE T_L (F_ID int NOT NULL PRIMARY KEY)").err);
  EXPECT_EQ(Scalar(*reader, "SELECT is_read_committed_snapshot_on FROM sys.databases WHERE name = DB_NAME()"), 0);

  auto [tx, err] = writer->Begin();
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(tx->Exec("INSERT INTO T_L VALUES (1)").err);
  auto [rows, busy] = db::QueryAll(*reader, "SET LOCK_TIMEOUT 100; SELECT count(*) FROM T_L");
  EXPECT_THAT(busy.Text(), HasSubstr("Lock request time out period exceeded"));
  EXPECT_THAT(busy.Text(), HasSubstr("1222"));
  // Without a time-out the reader waits for the commit and then sees the row.
  auto waiting =
      std::async(std::launch::async, [&] { return Scalar(*reader, "SET LOCK_TIMEOUT -1; SELECT count(*) FROM T_L"); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(waiting.get(), 1);

  ASSERT_FALSE(writer->Exec("ALTER DATABASE CURRENT SET READ_COMMITTED_SNAPSHOT ON").err);
  EXPECT_EQ(Scalar(*reader, "SELECT is_read_committed_snapshot_on FROM sys.databases WHERE name = DB_NAME()"), 1);
  auto [tx2, err2] = writer->Begin();
  ASSERT_FALSE(err2) << err2.Text();
  ASSERT_FALSE(tx2->Exec("INSERT INTO T_L VALUES (2)").err);
  EXPECT_EQ(Scalar(*reader, "SET LOCK_TIMEOUT 100; SELECT count(*) FROM T_L"), 1);  // the last committed rows
  ASSERT_FALSE(tx2->Rollback());
}

// A reader whose client has not fetched its rows yet holds the table: 32 MB of
// rows fill the socket's buffers, so the server is still sending them when
// the writer comes. Writes elsewhere go on; once the client has read
// everything the write goes through.
TEST(LockingTest, AWriterWaitsForAReaderWhoseClientIsSlowToFetch) {
  ScratchDir dir;
  {
    auto [db, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(
        db->RunScript("CREATE TABLE T_BIG (F_ID int NOT NULL PRIMARY KEY, F_TEXT nvarchar(4000))\n"
                      "CREATE TABLE T_ELSE (F_ID int NOT NULL PRIMARY KEY)"));
    ASSERT_FALSE(db->Exec("INSERT INTO T_BIG VALUES (0, ?)", {db::Str(std::string(4000, 'x'))}).err);
    for (int64_t n = 1; n < 4096; n *= 2) {
      ASSERT_FALSE(db->Exec("INSERT INTO T_BIG SELECT F_ID + ?, F_TEXT FROM T_BIG", {db::Int(n)}).err);
    }
  }
  ShopDbServer server(dir.path() / "shop.db", "sa", kPassword);
  ASSERT_TRUE(server.ready()) << server.process().Stderr();
  auto writer = Connect(server);
  ASSERT_TRUE(writer);
  tds_testing::RawTdsClient reader(server.port());
  ASSERT_EQ(reader.Login("sa", kPassword).lastDoneStatus() & 0x02, 0);
  reader.Send(0x01, tds_testing::RawTdsClient::SqlBatch("SELECT F_ID, F_TEXT FROM T_BIG"));

  Error held;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       !held && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    held = writer->Exec("SET LOCK_TIMEOUT 0; UPDATE T_BIG SET F_TEXT = F_TEXT WHERE F_ID = 0").err;
  }
  EXPECT_THAT(held.Text(), HasSubstr("Lock request time out period exceeded"));
  EXPECT_FALSE(writer->Exec("SET LOCK_TIMEOUT 0; INSERT INTO T_ELSE VALUES (1)").err);
  EXPECT_EQ(Scalar(*writer, "SET LOCK_TIMEOUT 0; SELECT count(*) FROM T_BIG"), 4096);  // readers share

  tds_testing::Reply all = reader.ReadReply();
  EXPECT_EQ(all.lastDoneStatus() & 0x02, 0);
  EXPECT_GT(all.data.size(), size_t{4096} * 8000);
  auto [n, err] = writer->Exec("SET LOCK_TIMEOUT 10000; UPDATE T_BIG SET F_TEXT = N'y' WHERE F_ID = 0");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
}

TEST(LockingTest, AdvanceClockRunsTheRetentionCleanUp) {
  for (const auto& c : testing::kCleanUpCases) {
    SCOPED_TRACE(std::string(c.options) + ", " + std::to_string(c.after) + " minutes after");
    ScratchDir dir;
    {
      auto [db, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
      ASSERT_FALSE(err) << err.Text();
      ASSERT_FALSE(testing::LoadCleanUpHistory(*db, c));
    }
    ShopDbServer server(dir.path() / "shop.db", "sa", kPassword, {}, {"--advance-clock", std::to_string(c.after)});
    ASSERT_TRUE(server.ready()) << server.process().Stderr();
    auto odbc = Connect(server);
    ASSERT_TRUE(odbc);
    EXPECT_EQ(Scalar(*odbc, "SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_X'))"), c.minValidX);
    EXPECT_EQ(Scalar(*odbc, "SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_Y'))"), c.minValidY);
    EXPECT_EQ(Scalar(*odbc, "SELECT count(*) FROM CHANGETABLE(CHANGES T_X, 0) AS CT"), c.changesLeftX);
    EXPECT_EQ(Scalar(*odbc, "SELECT count(*) FROM CHANGETABLE(CHANGES T_Y, 0) AS CT"), c.changesLeftY);
  }
}

}  // namespace
}  // namespace tenvo
