// The ODBC backend against a real driver manager and driver where no SQL
// Server is at hand: SQLite's ODBC driver (Debian package libsqliteodbc).
// It exercises the statement, fetch, parameter, transaction and pool paths;
// the SQL Server type table itself is covered by odbc_types_test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/odbc_database.h"
#include "support/test_support.h"

namespace tenvo::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Returns the first of the usual install paths that exists, or an empty string, which makes SetUp
// skip the test instead of failing it.
std::string sqliteDriver() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so", "/usr/lib/aarch64-linux-gnu/odbc/libsqlite3odbc.so",
                        "/usr/lib/odbc/libsqlite3odbc.so", "/usr/local/lib/libsqlite3odbc.so"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

// Polls pred about once a millisecond for up to 30 seconds, so a test waits for another thread's
// progress without a fixed sleep. The last call after the deadline catches a condition that came
// true during the final sleep.
template <class Pred>
bool eventually(Pred pred) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Gives each test its own database file with an empty goods table. The member order matters: db is
// declared after dir, so it is destroyed first and its connections are closed before the scratch
// directory goes.
class OdbcDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string driver = sqliteDriver();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test sees a null
    // db on a machine without the driver.
    if (driver.empty()) GTEST_SKIP() << "SQLite ODBC driver (libsqliteodbc) not installed";
    connectionString = "Driver=" + driver + ";Database=" + (dir.path() / "shop.db").string() + ";Timeout=10000";
    db = open();
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->Exec("create table goods (id integer primary key, name varchar(200), price double, "
                          "photo blob, stocked bit, added datetime)")
                     .err);
  }

  // ASSERT macros need a void function, so a failure here is only recorded and the result may be
  // null; callers must check it. The move is explicit because a structured binding is not moved
  // implicitly on return.
  std::unique_ptr<OdbcDatabase> open() {
    auto [d, err] = OdbcDatabase::Open(connectionString);
    EXPECT_FALSE(err) << err.Text();
    return std::move(d);
  }

  // Takes an Executor so that the same count can run on the database or inside a transaction. A
  // failure returns -1, which no expected count equals. The where text is pasted into the SQL as
  // it stands.
  int64_t count(Executor& ex, const std::string& where = "1=1") {
    auto [t, err] = QueryAll(ex, "select count(*) from goods where " + where);
    EXPECT_FALSE(err) << err.Text();
    if (err || t.rows.size() != 1) return -1;
    return std::get<int64_t>(t.rows[0][0]);
  }

  testing::ScratchDir dir;
  std::string connectionString;
  std::unique_ptr<OdbcDatabase> db;
};

// SetUp has already run a create table by now, so an opened count of 1 also shows that the
// statement reused the connection made while opening.
TEST_F(OdbcDriverTest, OpeningLeavesTheCheckedConnectionIdle) {
  PoolStats s = db->Stats();
  EXPECT_EQ(s.opened, 1);
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
}

TEST_F(OdbcDriverTest, ParametersGoInAndValuesComeBackWithTheirKinds) {
  // The quotes and the question mark would break the statement, or count as a parameter marker, if
  // the value were pasted into the SQL. The emoji needs a surrogate pair in UTF-16.
  std::string name = "收银台 \xF0\x9F\x98\x80 'quoted' ?";
  std::string photo("\0\x01\xff\x7f", 4);
  auto [n, err] = db->Exec("insert into goods (id, name, price, photo, stocked, added) values (?, ?, ?, ?, ?, ?)",
                           {Int(7), Str(name), Value(2.5), Value(Bytes{photo}), Value(true),
                            Value(DateTime{{2019, 3, 5}, {14, 30, 1, 0}})});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  ASSERT_FALSE(db->Exec("insert into goods (id, name) values (?, ?)", {Int(8), Null()}).err);

  auto [t, qerr] = QueryAll(*db, "select id, name, price, photo, stocked, added from goods where id = ? or name = ?",
                            {Int(8), Str(name)});
  ASSERT_FALSE(qerr) << qerr.Text();
  EXPECT_THAT(t.columns, ::testing::ElementsAre("id", "name", "price", "photo", "stocked", "added"));
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (Row{Int(7), Str(name), Value(2.5), Value(Bytes{photo}), Value(true),
                            Value(DateTime{{2019, 3, 5}, {14, 30, 1, 0}})}));
  // Four of these columns were never named in the insert and one was bound as Null; both must read
  // back as Null, whatever the column's type.
  EXPECT_EQ(t.rows[1], (Row{Int(8), Null(), Null(), Null(), Null(), Null()}));
}

TEST_F(OdbcDriverTest, LongValuesAreReadWhole) {
  std::string text;
  // Mixes characters of four, three and one UTF-8 bytes, so that the places where a long value is
  // split fall at varying points of a character. SQLite does not enforce the 200 of varchar(200).
  for (int i = 0; i < 30000; ++i) text += i % 7 == 0 ? "\xF0\x9F\x98\x80" : i % 2 ? "店" : "a";
  std::string photo;
  // As 31 is odd, the products run through all 256 byte values, zero included, so a reader that
  // stops at a NUL is caught.
  for (int i = 0; i < 100000; ++i) photo += static_cast<char>(i * 31);
  ASSERT_FALSE(db->Exec("insert into goods (id, name, photo) values (1, ?, ?)", {Str(text), Value(Bytes{photo})}).err);

  auto [t, err] = QueryAll(*db, "select name, photo from goods");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(t.rows.size(), 1u);
  // Compared with EXPECT_TRUE so that a mismatch prints the size and not tens of thousands of
  // characters.
  EXPECT_TRUE(t.rows[0][0] == Str(text)) << "text of " << text.size() << " bytes came back different";
  EXPECT_TRUE(t.rows[0][1] == Value(Bytes{photo})) << "bytes came back different";
}

TEST_F(OdbcDriverTest, ExecCountsChangedRows) {
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(db->Exec("insert into goods (id) values (?)", {Int(i)}).err);
  struct Case {
    const char* sql;
    int64_t rows;
  };
  const Case cases[] = {
      {"update goods set price = 1", 3},
      {"update goods set price = 2 where id > 1", 2},
      {"delete from goods where id = 99", 0},
      {"create table other (x integer)", 0},
  };
  // The cases run in order on the same three rows. The second matches ids 2 and 3, and a statement
  // that changes no rows, such as create table, must report 0.
  for (const Case& c : cases) {
    auto [n, err] = db->Exec(c.sql);
    EXPECT_FALSE(err) << c.sql << ": " << err.Text();
    EXPECT_EQ(n, c.rows) << c.sql;
  }
}

TEST_F(OdbcDriverTest, StatementErrorsCarryDiagnosticsAndKeepTheConnection) {
  auto [n, err] = db->Exec("insert into nowhere values (1)");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Text(), HasSubstr("no such table"));
  EXPECT_THAT(err.Text(), HasSubstr("SQLSTATE"));

  auto [rows, qerr] = db->Query("select * from nowhere");
  EXPECT_TRUE(qerr);
  EXPECT_EQ(rows, nullptr);

  PoolStats s = db->Stats();
  EXPECT_EQ(s.brokenClosed, 0);
  EXPECT_EQ(s.opened, 1) << "a statement error is no reason to reconnect";
  EXPECT_EQ(count(*db), 0);
}

TEST_F(OdbcDriverTest, TransactionsCommitRollBackAndLeaveAutocommitBehind) {
  {
    // Each transaction lives in its own block, so its connection is back in the pool before the
    // next count on db. That is what lets the later check expect a single opened connection.
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(tx->Exec("insert into goods (id) values (1)").err);
    EXPECT_EQ(count(*tx), 1);
    EXPECT_FALSE(tx->Rollback());
    EXPECT_TRUE(tx->Commit()) << "a finished transaction refuses to commit";
  }
  EXPECT_EQ(count(*db), 0);
  {
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(tx->Exec("insert into goods (id) values (2)").err);
  }  // destroyed without Commit
  EXPECT_EQ(count(*db), 0);
  {
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(tx->Exec("insert into goods (id) values (3)").err);
    EXPECT_FALSE(tx->Commit());
    EXPECT_TRUE(tx->Exec("insert into goods (id) values (4)").err);
  }
  // Only id 3 survives: 1 was rolled back, 2 was dropped with its transaction, and 4 was refused
  // after the commit.
  EXPECT_EQ(count(*db), 1);

  // The transaction's connection went back idle; a statement on it must be
  // committed at once, which another connection can see.
  ASSERT_EQ(db->Stats().opened, 1);
  ASSERT_FALSE(db->Exec("insert into goods (id) values (5)").err);
  // A second database object on the same file has its own connection. Had autocommit stayed off,
  // id 5 would be pending on the first connection and this count would be 0.
  auto other = open();
  ASSERT_TRUE(other);
  EXPECT_EQ(count(*other, "id = 5"), 1);
}

TEST_F(OdbcDriverTest, ANewStatementInATransactionClosesAnOpenResult) {
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(db->Exec("insert into goods (id) values (?)", {Int(i)}).err);
  auto [tx, err] = db->Begin();
  ASSERT_FALSE(err) << err.Text();
  auto [rows, qerr] = tx->Query("select id from goods order by id");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(rows->Current()[0], Int(1));

  ASSERT_FALSE(tx->Exec("delete from goods where id = 3").err);
  // Next returning false normally means the end of the rows, so Err must be set here; otherwise
  // the caller would take one row of three for the whole result.
  EXPECT_FALSE(rows->Next());
  EXPECT_TRUE(rows->Err());
  EXPECT_FALSE(tx->Commit());
  EXPECT_EQ(count(*db), 2);
}

TEST_F(OdbcDriverTest, AtMostFiveStatementsRunAndTheSixthWaits) {
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(db->Exec("insert into goods (id) values (?)", {Int(i)}).err);
  // A result not read to its end holds its connection.
  std::vector<std::unique_ptr<Rows>> open;
  // One Next on a three-row table leaves rows unread, which keeps all five connections in use.
  for (int i = 0; i < 5; ++i) {
    auto [rows, err] = db->Query("select id from goods");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(rows->Next());
    open.push_back(std::move(rows));
  }
  EXPECT_EQ(db->Stats().open, 5);

  std::atomic<bool> done{false};
  std::thread sixth([&] {
    EXPECT_EQ(count(*db), 3);
    done = true;
  });
  // Waiting until the pool counts a waiter proves that the sixth query has really reached the
  // pool; checking done at once could pass merely because the thread had not started.
  ASSERT_TRUE(eventually([&] { return db->Stats().waiting == 1; }));
  EXPECT_FALSE(done.load());
  // Destroying one unread result frees the connection the sixth query is waiting for.
  open.pop_back();
  sixth.join();
  EXPECT_TRUE(done.load());

  // Reading a result to its end gives the connection back before the result
  // object goes away.
  while (open.front()->Next()) {
  }
  EXPECT_FALSE(open.front()->Err());
  // Of the five results one was destroyed and one read to its end, and the sixth query has
  // finished, so 3 remain in use.
  EXPECT_EQ(db->Stats().inUse, 3);
  open.clear();
  PoolStats s = db->Stats();
  // The pool keeps one idle connection and closes the other four, while opened is a running total
  // and stays at 5.
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.opened, 5);
}

TEST_F(OdbcDriverTest, ManyThreadsShareTheDatabase) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Ids are t * 100 + i with i below 25, so threads never collide: thread 2 writes 200 to
        // 224. Failures are counted in an atomic and checked after the joins.
        if (db->Exec("insert into goods (id, name) values (?, ?)", {Int(t * 100 + i), Str("x")}).err) ++failures;
        auto [rows, err] = db->Query("select count(*) from goods where id = ?", {Int(t * 100 + i)});
        if (err || !rows->Next() || rows->Current()[0] != Int(1)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count(*db), 200);
  EXPECT_LE(db->Stats().opened - db->Stats().closed, 5);
}

}  // namespace
}  // namespace tenvo::db
