// The emulator's TDS endpoint reached the way the service reaches the shop's
// SQL Server: db::OdbcDatabase with the service's FreeTDS connection string.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/config.h"
#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScratchDir;
using testing::ShopDbServer;

// FreeTDS 1.3 reads a braced connection-string value up to the first "};"
// and does not undo a doubled "}", so a password here must not hold "}".
constexpr const char* kPassword = "Tds;Pa55 word!";

// The fraction is in nanoseconds whatever the column's precision, so .123 s is written 123000000
// and .007 s is 7000000.
db::DateTime At(int y, int mo, int d, int h, int mi, int s, int32_t nanos = 0) {
  return db::DateTime{db::Date{y, mo, d}, db::Time{h, mi, s, nanos}};
}

// Each test gets a scratch directory, a server process and a client connection of its own, so
// table names and row counts never depend on another test.
class EndpointTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use db_ without checking
  // it again.
  void SetUp() override {
    server_ = std::make_unique<ShopDbServer>(dir_.path() / "shop.db", "sa", kPassword);
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    db_ = open();
    ASSERT_NE(db_, nullptr);
  }

  // ASSERT macros need a void function, so a failed open is recorded with EXPECT and a null
  // pointer may come back: callers check for it before use. The std::move is needed because a
  // structured binding is not moved implicitly and a unique_ptr cannot be copied.
  std::unique_ptr<db::OdbcDatabase> open() {
    auto [odbc, err] = db::OdbcDatabase::Open(server_->ConnectionString());
    EXPECT_FALSE(err) << err.Text() << "\n" << server_->process().Stderr();
    return std::move(odbc);
  }

  // Takes any Executor, so the same helper serves the database and an open transaction. An error
  // fails the test without ending it, and the count returned is for the caller to compare.
  int64_t Run(db::Executor& on, std::string_view sql, const db::Params& params = {}) {
    auto [n, err] = on.Exec(sql, params);
    EXPECT_FALSE(err) << sql << "\n" << err.Text() << server_->process().Stderr();
    return n;
  }
  // Work that belongs to a transaction has to go through the overload above with *tx; this one
  // always uses db_.
  int64_t Run(std::string_view sql, const db::Params& params = {}) { return Run(*db_, sql, params); }

  // After an error the test goes on with whatever table came back, so check rows.size() before
  // indexing into it.
  db::Table Select(db::Executor& on, std::string_view sql, const db::Params& params = {}) {
    auto [t, err] = db::QueryAll(on, sql, params);
    EXPECT_FALSE(err) << sql << "\n" << err.Text();
    return t;
  }
  db::Table Select(std::string_view sql, const db::Params& params = {}) { return Select(*db_, sql, params); }

  // The table name is pasted into the SQL because a parameter can stand only for a value. -1 is an
  // answer no real count gives, so a failed query cannot pass for an empty table.
  int64_t Count(db::Executor& on, std::string_view table) {
    db::Table t = Select(on, "SELECT count(*) FROM " + std::string(table));
    return t.rows.size() == 1 ? std::get<int64_t>(t.rows[0][0]) : -1;
  }

  // Members are destroyed in reverse order: the connection closes first, then the server goes, and
  // the directory holding its file goes last. Keep this order when adding members.
  ScratchDir dir_;
  std::unique_ptr<ShopDbServer> server_;
  std::unique_ptr<db::OdbcDatabase> db_;
};

TEST_F(EndpointTest, LoginNeedsTheUserAndPassword) {
  struct Case {
    const char* user;
    const char* password;
  };
  // A wrong password, an unknown user with the right password, and an empty password. All three
  // must get the same message, which names only the user.
  const Case refused[] = {{"sa", "Wr0ng;secret"}, {"intruder", kPassword}, {"sa", ""}};
  for (const Case& c : refused) {
    db::DbSettings s;
    s.Server = "127.0.0.1";
    s.Port = server_->port();
    s.DbName = "KOVASDBLocal";
    s.User = c.user;
    s.Password = c.password;
    auto [odbc, err] = db::OdbcDatabase::Open(db::ConnectionString(s, "FreeTDS").value, db::OdbcOptions{{}, 5});
    EXPECT_EQ(odbc, nullptr);
    EXPECT_THAT(err.Text(), HasSubstr("Login failed for user '" + std::string(c.user) + "'."));
    EXPECT_THAT(err.Text(), HasSubstr("native error 18456"));
    // Every string contains the empty one, so for the case without a password this check would
    // fail whatever the message says.
    if (*c.password) {
      EXPECT_THAT(err.Text(), Not(HasSubstr(c.password)));
    }
  }
  // Checked after the loop, so the server's output covers every refused login: neither the wrong
  // password nor the real one may appear in it.
  EXPECT_THAT(server_->process().Stderr(), Not(HasSubstr("Wr0ng")));
  EXPECT_THAT(server_->process().Stderr(), Not(HasSubstr(kPassword)));
  // The file holds one database: a login naming another is refused.
  auto [other, err] = db::OdbcDatabase::Open(server_->ConnectionString("SomeOtherName"), db::OdbcOptions{{}, 5});
  EXPECT_EQ(other, nullptr);
  EXPECT_THAT(err.Text(), HasSubstr("native error 4060"));
}

// Every column type the shop database uses, bound as the service binds
// parameters and read back with the kinds the service expects, NULL included.
TEST_F(EndpointTest, ValuesRoundTripWithTheirKinds) {
  const std::string longText(5000, 'x');
  std::string longUnicode;
  // The character takes three bytes in UTF-8 and two in UTF-16, so this is 9000 bytes here and
  // 6000 as nvarchar data.
  for (int i = 0; i < 3000; ++i) longUnicode += "中";
  std::string longBytes;
  // The cast keeps the low eight bits. As 7 is odd, each run of 256 steps gives every byte value
  // once, zero included: i = 37 gives 259, which is stored as 3.
  for (int i = 0; i < 10000; ++i) longBytes += static_cast<char>(i * 7);
  // `out` differs from `in` where the column type reshapes the value: money has four decimals
  // (12.5 becomes 12.5000), nchar and binary pad to their length, and smalldatetime rounds to the
  // minute, so 23:59:40 becomes midnight of the next day.
  struct Case {
    const char* type;
    db::Value in;
    db::Value out;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show. Byte strings with zeros give their length, since a plain literal would end at the
  // first zero. Of the offsets, in minutes, 01:30 at +480 is 17:30 UTC the day before, and 22:00
  // on 31 December at -330 is 03:30 UTC on 1 January.
  const Case cases[] = {
      {"bit", true, true},
      {"tinyint", db::Int(255), db::Int(255)},
      {"smallint", db::Int(-32768), db::Int(-32768)},
      {"int", db::Int(-2147483647 - 1), db::Int(-2147483647 - 1)},
      {"bigint", db::Int(9007199254740993), db::Int(9007199254740993)},
      {"real", 1.5, 1.5},
      {"float", -2.0625e-10, -2.0625e-10},
      {"money", db::Decimal{"12.5"}, db::Decimal{"12.5000"}},
      {"money", db::Decimal{"-92233720368.5477"}, db::Decimal{"-92233720368.5477"}},
      {"smallmoney", db::Decimal{"-3.25"}, db::Decimal{"-3.2500"}},
      {"decimal(18,2)", db::Decimal{"12345678.91"}, db::Decimal{"12345678.91"}},
      {"numeric(20,10)", db::Decimal{"-98765.4321012345"}, db::Decimal{"-98765.4321012345"}},
      {"decimal(5,0)", db::Int(-12345), db::Decimal{"-12345"}},
      {"varchar(40)", db::Str("plain text"), db::Str("plain text")},
      // varchar holds what the database's code page (936) can: '?' for the rest.
      {"varchar(40)", db::Str("门店 ¥ café"), db::Str("门店 ? café")},
      {"nvarchar(40)", db::Str("héllo 中文 😀"), db::Str("héllo 中文 😀")},
      {"nvarchar(40)", db::Str(""), db::Str("")},
      {"nchar(4)", db::Str("ab"), db::Str("ab  ")},
      {"nvarchar(max)", db::Str(longUnicode), db::Str(longUnicode)},
      {"varchar(max)", db::Str(longText), db::Str(longText)},
      {"ntext", db::Str("notes ✓"), db::Str("notes ✓")},
      {"text", db::Str("text"), db::Str("text")},
      {"datetime", At(2019, 3, 5, 14, 30, 0, 123000000), At(2019, 3, 5, 14, 30, 0, 123000000)},
      {"datetime", At(1753, 1, 1, 23, 59, 59, 997000000), At(1753, 1, 1, 23, 59, 59, 997000000)},
      {"smalldatetime", At(2019, 3, 5, 23, 59, 40), At(2019, 3, 6, 0, 0, 0)},
      {"datetime2(7)", At(2019, 3, 5, 14, 30, 0, 123456700), At(2019, 3, 5, 14, 30, 0, 123456700)},
      {"datetime2(3)", At(1900, 1, 1, 0, 0, 0, 123456700), At(1900, 1, 1, 0, 0, 0, 123000000)},
      {"date", db::Date{2019, 3, 5}, db::Date{2019, 3, 5}},
      {"date", db::Date{9999, 12, 31}, db::Date{9999, 12, 31}},
      {"time(7)", db::Time{14, 30, 0, 123456700}, db::Time{14, 30, 0, 123456700}},
      {"time(0)", db::Time{23, 59, 59, 0}, db::Time{23, 59, 59, 0}},
      // The wire holds UTC: these cross midnight both ways.
      {"datetimeoffset(7)", db::DateTimeOffset{At(2019, 3, 5, 1, 30, 0, 123456700), 480},
       db::DateTimeOffset{At(2019, 3, 5, 1, 30, 0, 123456700), 480}},
      {"datetimeoffset(3)", db::DateTimeOffset{At(2019, 12, 31, 22, 0, 0), -330},
       db::DateTimeOffset{At(2019, 12, 31, 22, 0, 0), -330}},
      {"varbinary(16)", db::Bytes{std::string("\x00\x01\xFF", 3)}, db::Bytes{std::string("\x00\x01\xFF", 3)}},
      {"varbinary(max)", db::Bytes{longBytes}, db::Bytes{longBytes}},
      {"binary(4)", db::Bytes{"\x01\x02"}, db::Bytes{std::string("\x01\x02\x00\x00", 4)}},
      {"uniqueidentifier", db::Str("6f9619ff-8b86-d011-b42d-00c04fc964ff"),
       db::Bytes{"6F9619FF-8B86-D011-B42D-00C04FC964FF"}},
  };
  int k = 0;
  for (const Case& c : cases) {
    // A table per case, T_V1, T_V2 and so on, because the type of F_V changes each time.
    const std::string table = "T_V" + std::to_string(++k);
    SCOPED_TRACE(std::string(c.type) + " " + db::Describe(c.in));
    Run("CREATE TABLE " + table + " (F_ID int NOT NULL PRIMARY KEY, F_V " + c.type + " NULL)");
    // One statement binds the value in row 1 and NULL in row 2, so the count must be 2 and ORDER
    // BY F_ID puts the value first.
    EXPECT_EQ(
        Run("INSERT INTO " + table + " (F_ID, F_V) VALUES (?, ?), (?, ?)", {db::Int(1), c.in, db::Int(2), db::Null()}),
        2);
    db::Table t = Select("SELECT F_V FROM " + table + " ORDER BY F_ID");
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.rows[0][0], c.out) << db::Describe(t.rows[0][0]);
    EXPECT_TRUE(db::IsNull(t.rows[1][0])) << db::Describe(t.rows[1][0]);
    // A parameter is a value in a WHERE clause as well (long text does not
    // compare, and the service reads a uniqueidentifier as text bytes).
    const std::string type = c.type;
    if (type.find("max") == std::string::npos && type.find("text") == std::string::npos && type != "uniqueidentifier") {
      // Binds `out`, the value the column really holds: the smalldatetime row is 2019-03-06 00:00,
      // which the 23:59:40 that went in would not match.
      EXPECT_EQ(Select("SELECT F_ID FROM " + table + " WHERE F_V = ?", {c.out}).rows.size(), 1u);
    }
  }
}

TEST_F(EndpointTest, ExpressionsTakeTheEmulatorsTypes) {
  Run("CREATE TABLE T_E (F_ID int NOT NULL PRIMARY KEY, F_PRICE money NULL, F_AT datetime NULL, F_RV timestamp, "
      "F_XML xml NULL)");
  // F_RV is left out of the column list because the server itself fills a timestamp column.
  Run("INSERT INTO T_E (F_ID, F_PRICE, F_AT, F_XML) VALUES (1, 2.5, '2019-03-05 10:00:00', N'<a/>'), "
      "(2, 7.25, '2020-01-02 03:04:05.007', NULL)");
  db::Table t = Select(
      "SELECT count(*), max(F_PRICE), max(F_AT), sum(F_ID), N'文字', CAST(1.5 AS decimal(5,2)), "
      "GETDATE(), ? FROM T_E",
      {db::Decimal{"0.125"}});
  ASSERT_EQ(t.rows.size(), 1u);
  const db::Row& r = t.rows[0];
  EXPECT_EQ(r[0], db::Value(db::Int(2)));
  EXPECT_EQ(r[1], db::Value(db::Decimal{"7.2500"}));
  EXPECT_EQ(r[2], db::Value(At(2020, 1, 2, 3, 4, 5, 7000000)));
  EXPECT_EQ(r[3], db::Value(db::Int(3)));
  EXPECT_EQ(r[4], db::Value(db::Str("文字")));
  EXPECT_EQ(r[5], db::Value(db::Decimal{"1.50"}));
  // The clock's value cannot be known beforehand, so only its kind is checked.
  EXPECT_TRUE(std::holds_alternative<db::DateTime>(r[6])) << db::Describe(r[6]);
  // Compared as text, so the test fixes the digits of the bare parameter but not the kind it comes
  // back as.
  EXPECT_EQ(db::AsText(r[7]), "0.125");
  // An expression without an alias has an empty column name.
  EXPECT_EQ(t.columns[0], "");

  // A rowversion is eight bytes; xml is text.
  t = Select("SELECT F_RV, F_XML FROM T_E WHERE F_ID = 1");
  ASSERT_EQ(t.rows.size(), 1u);
  // Fatal, because std::get on the next line would throw if the value were of another kind.
  ASSERT_TRUE(std::holds_alternative<db::Bytes>(t.rows[0][0])) << db::Describe(t.rows[0][0]);
  EXPECT_EQ(std::get<db::Bytes>(t.rows[0][0]).value.size(), 8u);
  EXPECT_EQ(t.rows[0][1], db::Value(db::Str("<a/>")));

  // The ends of the date range. (FreeTDS 1.3 computes dates before the year
  // 100 wrongly when it binds them, so these are literals.)
  t = Select(
      "SELECT CAST('0001-01-01' AS date), CAST('0001-01-01 00:00:00.0000001' AS datetime2(7)), "
      "CAST('9999-12-31 23:59:59.9999999' AS datetime2(7)), "
      "CAST('0001-01-01 00:30:00 -01:00' AS datetimeoffset(0))");
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0][0], db::Value(db::Date{1, 1, 1}));
  // 100 ns is the smallest step of datetime2(7).
  EXPECT_EQ(t.rows[0][1], db::Value(At(1, 1, 1, 0, 0, 0, 100)));
  EXPECT_EQ(t.rows[0][2], db::Value(At(9999, 12, 31, 23, 59, 59, 999999900)));
  // The value holds local time and an offset in minutes. 00:30 at -01:00 is 01:30 UTC, still in
  // year 1; at +01:00 the UTC time would fall before the first date the type allows.
  EXPECT_EQ(t.rows[0][3], db::Value(db::DateTimeOffset{At(1, 1, 1, 0, 30, 0), -60}));
}

TEST_F(EndpointTest, LongRequestsAndLargeResultsSpanManyPackets) {
  Run("CREATE TABLE T_L (F_ID int NOT NULL PRIMARY KEY, F_TEXT nvarchar(200) NULL)");
  // A statement of some 40 packets, and a parameter of 15.
  std::string insert = "INSERT INTO T_L VALUES ";
  for (int i = 1; i <= 2000; ++i) {
    // The filler letter changes with the row ('b' for row 1, 'l' for 999, 'y' for 2000), so text
    // that slipped between rows at a packet boundary would show.
    insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", N'row " + std::to_string(i) + " " +
              std::string(60, 'a' + i % 26) + "')";
  }
  // Makes sure the statement stays long enough to need many packets if its text is ever changed.
  ASSERT_GT(insert.size(), 100000u);
  EXPECT_EQ(Run(insert), 2000);
  const std::string big(30000, 'z');
  // The whole 30000 characters travel to the server, and LEFT cuts them there to the 200 that the
  // column holds.
  EXPECT_EQ(Run("UPDATE T_L SET F_TEXT = LEFT(?, 200) WHERE F_ID = ?", {db::Str(big), db::Int(7)}), 1);

  db::Table t = Select("SELECT F_ID, F_TEXT FROM T_L ORDER BY F_ID");
  ASSERT_EQ(t.rows.size(), 2000u);
  // First, middle and last row. The ids run from 1 without gaps, so row i is at index i - 1.
  for (int i : {1, 999, 2000}) {
    EXPECT_EQ(t.rows[static_cast<size_t>(i - 1)][0], db::Value(db::Int(i)));
    EXPECT_EQ(t.rows[static_cast<size_t>(i - 1)][1],
              db::Value(db::Str("row " + std::to_string(i) + " " + std::string(60, 'a' + i % 26))));
  }
  EXPECT_EQ(t.rows[6][1], db::Value(db::Str(std::string(200, 'z'))));
}

TEST_F(EndpointTest, TransactionsCommitRollBackAndIsolate) {
  Run("CREATE TABLE T_T (F_ID int NOT NULL PRIMARY KEY)");
  // A second database object has connections of its own, so it sees the transactions of db_ from
  // outside.
  std::unique_ptr<db::OdbcDatabase> other = open();
  ASSERT_NE(other, nullptr);

  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err) << err.Text();
    Run(*tx, "INSERT INTO T_T VALUES (?)", {db::Int(1)});
    EXPECT_EQ(Count(*tx, "T_T"), 1);
    // Not before the commit: by default (READ_COMMITTED_SNAPSHOT OFF) a reader waits for the open write.
    auto [rows, busy] = db::QueryAll(*other, "SET LOCK_TIMEOUT 0; SELECT count(*) FROM T_T");
    // With LOCK_TIMEOUT 0 the reader fails at once. Without it this thread would wait for a lock
    // that only its own later Commit releases, and the test would hang.
    EXPECT_NE(busy.Text().find("Lock request time out period exceeded"), std::string::npos) << busy.Text();
    ASSERT_FALSE(tx->Commit()) << "commit";
  }
  EXPECT_EQ(Count(*other, "T_T"), 1);
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err) << err.Text();
    Run(*tx, "INSERT INTO T_T VALUES (?)", {db::Int(2)});
    ASSERT_FALSE(tx->Rollback());
  }
  {
    auto [tx, err] = db_->Begin();
    ASSERT_FALSE(err) << err.Text();
    Run(*tx, "INSERT INTO T_T VALUES (?)", {db::Int(3)});
    // A failing statement leaves the transaction open and usable.
    EXPECT_TRUE(tx->Exec("INSERT INTO T_T VALUES (1)").err);
    Run(*tx, "INSERT INTO T_T VALUES (?)", {db::Int(4)});
  }  // destroyed without a commit
  // Only the committed 1 is left: 2 was rolled back, and 3 and 4 went when their transaction
  // object was destroyed.
  EXPECT_EQ(Select(*other, "SELECT F_ID FROM T_T ORDER BY F_ID").rows, std::vector<db::Row>{{db::Int(1)}});

  // The connections went back to the pool in autocommit: writes are seen at once.
  Run("INSERT INTO T_T VALUES (5)");
  EXPECT_EQ(Count(*other, "T_T"), 2);
  {
    // The same the other way round: `other` writes and db_ must see the result once it is
    // committed.
    auto [tx, err] = other->Begin();
    ASSERT_FALSE(err) << err.Text();
    Run(*tx, "DELETE FROM T_T WHERE F_ID = 1");
    ASSERT_FALSE(tx->Commit());
  }
  EXPECT_EQ(Select("SELECT F_ID FROM T_T").rows, std::vector<db::Row>{{db::Int(5)}});
}

TEST_F(EndpointTest, ServerErrorsKeepTheirNumbers) {
  Run("CREATE TABLE T_K (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(10) NOT NULL)");
  Run("INSERT INTO T_K VALUES (1, N'one')");
  struct Case {
    const char* sql;
    db::Params params;
    int number;
    const char* text;
  };
  // The second row's NULL is a bound parameter, so the NOT NULL check is also reached by way of a
  // parameter. 50000 is the number that comes with the emulator's own refusal of a statement.
  const Case cases[] = {
      {"INSERT INTO T_K VALUES (?, ?)", {db::Int(1), db::Str("again")}, 2627, "Violation of PRIMARY KEY constraint"},
      {"SELECT * FROM T_NOWHERE", {}, 208, "Invalid object name 'T_NOWHERE'."},
      {"SELECT F_NOPE FROM T_K", {}, 207, "Invalid column name 'F_NOPE'."},
      {"SELEC 1", {}, 102, "Incorrect syntax near"},
      {"INSERT INTO T_K VALUES (?, ?)",
       {db::Int(2), db::Null()},
       515,
       "Cannot insert the value NULL into column 'F_NAME'"},
      {"MERGE T_K USING T_K AS s ON 1 = 1 WHEN MATCHED THEN DELETE;",
       {},
       50000,
       "Unsupported by the SQL Server emulator"},
  };
  for (const Case& c : cases) {
    auto [n, err] = db_->Exec(c.sql, c.params);
    // Fatal, so a statement that wrongly succeeds ends the test here and does not also fail on its
    // empty message.
    ASSERT_TRUE(err) << c.sql;
    EXPECT_THAT(err.Text(), HasSubstr(c.text)) << c.sql;
    EXPECT_THAT(err.Text(), HasSubstr("native error " + std::to_string(c.number))) << c.sql;
  }
  // Errors end the statement, not the connection; and a query's error shows
  // as well when it comes after its rows, in a batch or a parameterized call.
  EXPECT_EQ(Count(*db_, "T_K"), 1);
  for (const db::Params& params : {db::Params{}, db::Params{db::Int(1)}}) {
    std::string sql = params.empty() ? "SELECT F_ID FROM T_K; SELECT * FROM T_NOWHERE"
                                     : "SELECT F_ID FROM T_K WHERE F_ID = ?; SELECT * FROM T_NOWHERE";
    // Query itself succeeds because the first SELECT has rows. The second statement's error is
    // known only once Next has returned false, so callers must look at Err() after the loop or
    // they take a failed batch for a complete one.
    auto [rows, qerr] = db_->Query(sql, params);
    ASSERT_FALSE(qerr) << qerr.Text();
    int seen = 0;
    while (rows->Next()) ++seen;
    EXPECT_EQ(seen, 1) << sql;
    EXPECT_THAT(rows->Err().Text(), HasSubstr("native error 208")) << sql;
  }
}

// A result the caller stops reading is cancelled when its connection runs the
// next statement: FreeTDS sends an ATTENTION and waits for its acknowledgement.
TEST_F(EndpointTest, AnAbandonedResultIsCancelled) {
  Run("CREATE TABLE T_A (F_ID int NOT NULL PRIMARY KEY, F_TEXT nvarchar(200) NULL)");
  std::string insert = "INSERT INTO T_A VALUES ";
  // 3000 rows of 150 characters, 300 bytes each in UTF-16, come to some 900 KB, so much of the
  // result is still to come after the first row is read.
  for (int i = 1; i <= 3000; ++i)
    insert += (i > 1 ? ", (" : "(") + std::to_string(i) + ", N'" + std::string(150, 'q') + "')";
  Run(insert);
  auto [tx, err] = db_->Begin();
  ASSERT_FALSE(err) << err.Text();
  auto [rows, qerr] = tx->Query("SELECT F_ID, F_TEXT FROM T_A ORDER BY F_ID");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_TRUE(rows->Next());
  // Goes through the same transaction and so the same connection, which is what forces the open
  // result to give way.
  EXPECT_EQ(Run(*tx, "UPDATE T_A SET F_TEXT = N'x' WHERE F_ID = 1"), 1);
  // The old result ends with an error, not as if it had run out of rows, so a reader can tell a
  // cut-off result from a finished one.
  EXPECT_FALSE(rows->Next());
  EXPECT_THAT(rows->Err().Text(), HasSubstr("closed"));
  ASSERT_FALSE(tx->Commit());
  EXPECT_EQ(Select("SELECT F_TEXT FROM T_A WHERE F_ID = 1").rows, std::vector<db::Row>{{db::Str("x")}});
}

}  // namespace
}  // namespace tenvo
