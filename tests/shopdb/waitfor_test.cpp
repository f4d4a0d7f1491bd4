// WAITFOR DELAY and WAITFOR TIME: the time strings SQL Server takes (and error
// 148 for the others), the batch and its transaction going on after the
// wait, and a cancel ending the wait at once.
#include <chrono>
#include <ctime>

#include "shopdb/emulator_fixture.h"
#include "support/rows_text.h"

namespace tenvo::shopdb {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class WaitforTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Run("CREATE TABLE T_W (F_ID int NOT NULL PRIMARY KEY)");
  }

  int64_t Rows() { return std::get<int64_t>(Scalar("SELECT count(*) FROM T_W")); }
};

// The local time of day `ahead` from now, as WAITFOR TIME takes it.
std::string ClockIn(milliseconds ahead) {
  auto at = std::chrono::system_clock::now() + ahead;
  std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  auto ms = std::chrono::duration_cast<milliseconds>(at.time_since_epoch()).count() % 1000;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(ms));
  return buf;
}

// A wait never ends early, and what follows it in the batch runs after it:
// in the same transaction when one is open.
TEST_F(WaitforTest, WaitsAtLeastTheTimeGivenThenTheBatchGoesOn) {
  struct Case {
    std::string batch;
    int atLeastMs;
    const char* last;  // the batch's last result set
  };
  const Case cases[] = {
      {"WAITFOR DELAY '00:00:00.300'; SELECT 'after'", 300, "after"},
      {"WAITFOR DELAY '0:0:0.25' SELECT 'after'", 250, "after"},
      {"WAITFOR DELAY '00:00:00:200'; SELECT 'after'", 200, "after"},  // thousandths after a colon
      {"WAITFOR DELAY N' 00:00 '; SELECT 'after'", 0, "after"},
      {"WAITFOR DELAY '1900-01-01 00:00:00.2'; SELECT 'after'", 200, "after"},
      {"DECLARE @d varchar(20) = '00:00:00.200'; WAITFOR DELAY @d; SELECT 'after'", 200, "after"},
      {"DECLARE @d datetime = '00:00:00.200'; WAITFOR DELAY @d; SELECT 'after'", 200, "after"},
      {"DECLARE @d varchar(20); WAITFOR DELAY @d; SELECT 'after'", 0, "after"},  // NULL: no wait
      {"IF 1 = 1 WAITFOR DELAY '00:00:00.100' ELSE SELECT 'else'; SELECT 'after'", 100, "after"},
      {"BEGIN TRAN INSERT INTO T_W VALUES (1) WAITFOR DELAY '00:00:00.200' INSERT INTO T_W VALUES (2) "
       "SELECT @@TRANCOUNT, count(*) FROM T_W COMMIT",
       200, "1|2"},
      {"WAITFOR TIME '{in 400 ms}'; SELECT 'after'", 300, "after"},
  };
  for (Case c : cases) {
    // The clock time is read as the case starts, not when the table was made.
    if (size_t at = c.batch.find("{in 400 ms}"); at != std::string::npos) {
      c.batch.replace(at, 11, ClockIn(milliseconds(400)));
    }
    auto start = steady_clock::now();
    BatchResult r = Conn().Execute(c.batch);
    auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
    ASSERT_FALSE(r.error) << c.batch << "\n" << r.error.message;
    EXPECT_GE(took.count(), c.atLeastMs) << c.batch;
    std::string last = "-";
    for (const StatementResult& s : r.statements) {
      if (s.hasResultSet) last = tenvo::testing::RowsText(s.resultSet.rows);
    }
    EXPECT_EQ(last, c.last) << c.batch;
    EXPECT_EQ(Conn().TranCount(), 0) << c.batch;
  }
  EXPECT_EQ(Rows(), 2);
}

// A time string that names no time of day is error 148 when the batch is
// read, so nothing of the batch runs; in a variable it fails where the wait
// would start. WAITFOR takes a string or a variable, no expression.
TEST_F(WaitforTest, RefusesWhatIsNoTimeOfDay) {
  struct Case {
    const char* batch;
    int number;
    int severity;
    int64_t rows;  // T_W's rows afterwards: 1 when the INSERT before the WAITFOR ran
  };
  const Case cases[] = {
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY 'soon'", 148, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY '24:00:00'", 148, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY '00:60'", 148, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY '00:00:60'", 148, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY '5'", 148, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY '2024-05-01 00:00:01'", 148, 15, 0},  // a date
      {"INSERT INTO T_W VALUES (1); WAITFOR TIME '25:00'", 148, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY 5", 102, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY '00:00:01' + '0'", 102, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY", 102, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR '00:00:01'", 102, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR DELAY @d", 137, 15, 0},
      {"INSERT INTO T_W VALUES (1); WAITFOR (RECEIVE * FROM q)", msg::kUnsupported, 16, 0},
      {"INSERT INTO T_W VALUES (1); DECLARE @d varchar(10) = 'soon'; WAITFOR DELAY @d", 148, 16, 1},
  };
  for (const Case& c : cases) {
    Run("DELETE FROM T_W");
    BatchResult r = Conn().Execute(c.batch);
    EXPECT_EQ(r.error.number, c.number) << c.batch << "\n" << r.error.message;
    EXPECT_EQ(r.error.severity, c.severity) << c.batch;
    EXPECT_EQ(Rows(), c.rows) << c.batch;
  }
  EXPECT_EQ(Fail("WAITFOR DELAY '1:2:3:4:5'").message,
            "Incorrect time syntax in time string '1:2:3:4:5' used with WAITFOR.");
}

// A cancel (the client's ATTENTION) stops the wait at once, as it stops any
// statement: nothing after it runs, and the open transaction stays open
// unless XACT_ABORT is on. The wait is long enough that, ignored, the second
// INSERT would run and show.
TEST_F(WaitforTest, ACancelEndsTheWait) {
  for (bool xactAbort : {false, true}) {
    SCOPED_TRACE(xactAbort ? "XACT_ABORT ON" : "XACT_ABORT OFF");
    Run("DELETE FROM T_W");
    bool waiting = false, cancel = false;
    Connection& conn = Conn();
    conn.SetCancelCheck([&] { return cancel; });
    // The client "sends" its ATTENTION once the wait has begun.
    conn.SetClientWait([&](milliseconds) { waiting = cancel = true; });
    BatchResult r = conn.Execute(std::string(xactAbort ? "SET XACT_ABORT ON " : "") +
                                 "BEGIN TRAN INSERT INTO T_W VALUES (1) WAITFOR DELAY '00:00:30' "
                                 "INSERT INTO T_W VALUES (2)");
    conn.SetCancelCheck(nullptr);
    conn.SetClientWait(nullptr);
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.error) << r.error.message;
    EXPECT_EQ(conn.TranCount(), xactAbort ? 0 : 1);
    BatchResult seen = conn.Execute("SELECT F_ID FROM T_W ORDER BY F_ID");
    EXPECT_EQ(tenvo::testing::RowsText(seen.statements.at(0).resultSet.rows), xactAbort ? "" : "1");
    conn.Execute("IF @@TRANCOUNT > 0 ROLLBACK; SET XACT_ABORT OFF");
  }
}

}  // namespace
}  // namespace tenvo::shopdb
