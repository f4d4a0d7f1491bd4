// Values read back with the kind their declared SQL Server type gives, and
// are converted on the way in as SQL Server converts them.
#include <cmath>
#include <ctime>

#include "shopdb/emulator_fixture.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

// Fills the nested structs by position and neither rounds nor checks, so callers pass the value as
// the column would store it. The last argument counts nanoseconds: 120000000 is .12 s.
db::DateTime At(int y, int mo, int d, int h, int mi, int s, int nanos = 0) {
  return db::DateTime{db::Date{y, mo, d}, db::Time{h, mi, s, nanos}};
}

// One round trip: type and literal are pasted into the SQL as they stand, so a string literal must
// bring its own quotes, and N where it needs Unicode.
struct KindCase {
  std::string type;     // declared column type
  std::string literal;  // T-SQL literal inserted
  // Compared by kind as well as value, and written as stored: decimals carry the column's scale,
  // char and nchar their padding blanks, binary(3) its trailing zero byte, and a uniqueidentifier
  // its upper-case text.
  Value expected;
  // Differs from type where a default precision is filled in, as time becomes time(7).
  std::string declared;  // the type the result column reports
};
// Test listings show the case, not the object's bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.type << " " << c.literal; }

// Each case creates T and never drops it, so the fixture must start every case without that table.
class ValueKindTest : public EmulatorTest, public ::testing::WithParamInterface<KindCase> {};

TEST_P(ValueKindTest, ReadsBackWithTheKindOfTheDeclaredType) {
  const KindCase& c = GetParam();
  Run("CREATE TABLE T (id int PRIMARY KEY, v " + c.type + " NULL)");
  Run("INSERT INTO T (id, v) VALUES (1, " + c.literal + ")");
  // Executes directly because the checks need the column metadata as well as the rows.
  BatchResult r = Conn().Execute("SELECT v FROM T");
  ASSERT_FALSE(r.error) << r.error.message;
  const ResultSet& rs = r.statements.at(0).resultSet;
  // Has to stop the test on failure, since the next lines index the first row.
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0][0], c.expected) << c.type << " got " << db::Describe(rs.rows[0][0]);
  EXPECT_EQ(rs.columns[0].type.ToString(), c.declared);
  EXPECT_TRUE(rs.columns[0].type.nullable);
}

INSTANTIATE_TEST_SUITE_P(
    Types, ValueKindTest,
    ::testing::Values(
        KindCase{"bit", "1", true, "bit"}, KindCase{"bit", "'false'", false, "bit"},
        KindCase{"tinyint", "255", int64_t{255}, "tinyint"}, KindCase{"smallint", "-7", int64_t{-7}, "smallint"},
        KindCase{"int", "'42'", int64_t{42}, "int"},
        KindCase{"bigint", "9007199254740993", int64_t{9007199254740993}, "bigint"},
        KindCase{"real", "1.5", 1.5, "real"}, KindCase{"float", "2", 2.0, "float"},
        KindCase{"decimal(10,3)", "12.5", db::Decimal{"12.500"}, "decimal(10,3)"},
        KindCase{"numeric(5,2)", "'-1.005'", db::Decimal{"-1.01"}, "numeric(5,2)"},
        KindCase{"decimal(18,0)", "7", db::Decimal{"7"}, "decimal(18,0)"},
        KindCase{"money", "12.5", db::Decimal{"12.5000"}, "money"},
        KindCase{"smallmoney", "'3'", db::Decimal{"3.0000"}, "smallmoney"},
        KindCase{"char(5)", "'ab'", db::Text{"ab   "}, "char(5)"},
        KindCase{"varchar(10)", "'O''Neil'", db::Text{"O'Neil"}, "varchar(10)"},
        KindCase{"nvarchar(max)", "N'中文'", db::Text{"中文"}, "nvarchar(max)"},
        KindCase{"text", "'t'", db::Text{"t"}, "text"}, KindCase{"nchar(2)", "N'x'", db::Text{"x "}, "nchar(2)"},
        KindCase{"xml", "'<a/>'", db::Text{"<a/>"}, "xml"},
        KindCase{"date", "'20190305'", db::Date{2019, 3, 5}, "date"},
        KindCase{"time", "'08:15:00'", db::Time{8, 15, 0, 0}, "time(7)"},
        KindCase{"time(3)", "'08:15:30.1234'", db::Time{8, 15, 30, 123000000}, "time(3)"},
        // datetime keeps milliseconds, on its 1/300 s ticks
        KindCase{"datetime", "'2019-03-05 14:30:00.12'", At(2019, 3, 5, 14, 30, 0, 120000000), "datetime"},
        KindCase{"datetime", "'2019-03-05T14:30:00.002'", At(2019, 3, 5, 14, 30, 0, 3000000), "datetime"},
        KindCase{"datetime", "'2019-03-05'", At(2019, 3, 5, 0, 0, 0), "datetime"},
        KindCase{"smalldatetime", "'2019-03-05 23:59:30'", At(2019, 3, 6, 0, 0, 0), "smalldatetime"},
        KindCase{"datetime2", "'2019-03-05 14:30:00.1234567'", At(2019, 3, 5, 14, 30, 0, 123456700), "datetime2(7)"},
        KindCase{"datetimeoffset", "'2019-03-05 14:30:00 +08:00'", db::DateTimeOffset{At(2019, 3, 5, 14, 30, 0), 480},
                 "datetimeoffset(7)"},
        KindCase{"binary(3)", "0x0A0B", db::Bytes{std::string("\x0A\x0B\x00", 3)}, "binary(3)"},
        KindCase{"varbinary(10)", "0x0A0B", db::Bytes{"\x0A\x0B"}, "varbinary(10)"},
        KindCase{"uniqueidentifier", "'6f9619ff-8b86-d011-b42d-00c04fc964ff'",
                 db::Bytes{"6F9619FF-8B86-D011-B42D-00C04FC964FF"}, "uniqueidentifier"},
        KindCase{"int", "NULL", db::Null(), "int"}));

// Sends one value of each kind through ? markers and compares the whole row with what was sent.
TEST_F(EmulatorTest, ParametersOfEveryKindRoundTrip) {
  Run("CREATE TABLE P (id int PRIMARY KEY, b bit, i bigint, f float, d decimal(12,4), m money, t nvarchar(20), "
      "bin varbinary(8), dt datetime, d2 datetime2(7), dd date, tm time, dto datetimeoffset, n int)");
  // The order must follow P's columns, because the INSERT names none and the row is compared with
  // p by position. The values fit their columns without loss: .12 s falls on a datetime tick and
  // .1234567 s fills datetime2(7). The byte string gives its length, as a plain literal would end
  // at its leading zero byte.
  db::Params p = {int64_t{1},
                  true,
                  int64_t{-5},
                  0.25,
                  db::Decimal{"1234.5678"},
                  db::Decimal{"-0.5"},
                  db::Str("O'Neil 中"),
                  db::Bytes{std::string("\x00\xFF", 2)},
                  At(2019, 3, 5, 14, 30, 0, 120000000),
                  At(2019, 3, 5, 14, 30, 0, 123456700),
                  db::Date{2020, 2, 29},
                  db::Time{23, 59, 59, 500000000},
                  db::DateTimeOffset{At(2019, 3, 5, 1, 2, 3), -300},
                  db::Null()};
  Run("INSERT INTO P VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", p);
  db::Table t = Select("SELECT * FROM P WHERE id = ?", {int64_t{1}});
  ASSERT_EQ(t.rows.size(), 1u);
  // Index 5 is column m. The decimal before it needs no change, since 1234.5678 already has the
  // four decimals of decimal(12,4).
  p[5] = db::Decimal{"-0.5000"};  // money shows four decimals
  EXPECT_EQ(t.rows[0], p);
  // Parameters compare as the column's type: a date matches midnight of a datetime.
  Run("UPDATE P SET dt = '2019-03-05'");
  // The UPDATE above stored a date without a time, so dt is midnight and equals the date parameter
  // once that is converted.
  EXPECT_EQ(Scalar("SELECT count(*) FROM P WHERE dt = ?", {db::Date{2019, 3, 5}}), Value{int64_t{1}});
}

TEST_F(EmulatorTest, ExpressionsComeBackWithSensibleKindsAndNames) {
  Run("CREATE TABLE G (id varchar(5) PRIMARY KEY, price money, at datetime, qty int)");
  Run("INSERT INTO G VALUES ('a', 2.5, '2019-03-05 10:00', 3), ('b', 12, '2019-03-06 11:00', 4)");
  BatchResult r = Conn().Execute(
      "SELECT count(*), max(price), min(at) AS first_at, sum(qty) total, GetDate(), 1.5, 'x', "
      "CAST(qty AS decimal(6,1)), CONVERT(varchar(10), at, 120), CHANGE_TRACKING_CURRENT_VERSION() FROM G");
  ASSERT_FALSE(r.error) << r.error.message;
  const ResultSet& rs = r.statements.at(0).resultSet;
  std::vector<std::string> names;
  for (const ResultColumn& c : rs.columns) names.push_back(c.name);
  // Both alias forms, with AS and without, name their column; an expression without an alias gets
  // an empty name.
  EXPECT_EQ(names, (std::vector<std::string>{"", "", "first_at", "total", "", "", "", "", "", ""}));
  const db::Row& row = rs.rows.at(0);
  EXPECT_EQ(row[0], Value{int64_t{2}});
  // The maximum is taken by amount, as text would put 2.5 above 12, and it keeps money's four
  // decimals.
  EXPECT_EQ(row[1], Value{db::Decimal{"12.0000"}});
  EXPECT_EQ(row[2], Value{At(2019, 3, 5, 10, 0, 0)});
  EXPECT_EQ(row[3], Value{int64_t{7}});
  // Must hold before std::get below, which throws on another kind.
  ASSERT_TRUE(std::holds_alternative<db::DateTime>(row[4]));
  EXPECT_EQ(std::get<db::DateTime>(row[4]).date.year >= 2024, true);
  // A literal with a decimal point is an exact decimal, not a float.
  EXPECT_EQ(row[5], Value{db::Decimal{"1.5"}});
  EXPECT_EQ(row[6], Value{db::Text{"x"}});
  EXPECT_EQ(row[7], Value{db::Decimal{"3.0"}});
  // Style 120 writes the date first, as in 2019-03-05 10:00:00, so varchar(10) keeps just the
  // date.
  EXPECT_EQ(row[8], Value{db::Text{"2019-03-05"}});
  EXPECT_TRUE(db::IsNull(row[9]));
  EXPECT_EQ(rs.columns[1].type.ToString(), "money");
  EXPECT_EQ(rs.columns[4].type.ToString(), "datetime");
}

TEST_F(EmulatorTest, GetDateIsTheLocalClock) {
  Value v = Scalar("SELECT GetDate()");
  ASSERT_TRUE(std::holds_alternative<db::DateTime>(v));
  const db::DateTime& dt = std::get<db::DateTime>(v);
  // std::tm counts years from 1900 and months from 0, hence the two subtractions.
  std::tm reading{};
  reading.tm_year = dt.date.year - 1900;
  reading.tm_mon = dt.date.month - 1;
  reading.tm_mday = dt.date.day;
  reading.tm_hour = dt.time.hour;
  reading.tm_min = dt.time.minute;
  reading.tm_sec = dt.time.second;
  // A negative value lets mktime work out whether daylight saving applies; 0 would shift the
  // result by an hour in summer time.
  reading.tm_isdst = -1;
  // mktime reads the fields as local time, so a UTC reading fails wherever the zone is not UTC.
  // The two seconds cover the dropped fraction and the time between both clock readings.
  EXPECT_LE(std::abs(std::difftime(std::mktime(&reading), std::time(nullptr))), 2.0);
}

struct ConversionCase {
  std::string type;
  std::string literal;
  // The SQL Server error number the INSERT must fail with.
  int number;
};
// Must stay in the namespace of ConversionCase, where GoogleTest finds it by argument-dependent
// lookup.
void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.type << " " << c.literal; }

class ConversionErrorTest : public EmulatorTest, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(ConversionErrorTest, FailsWithTheServersError) {
  const ConversionCase& c = GetParam();
  Run("CREATE TABLE C (v " + c.type + ")");
  EXPECT_EQ(Fail("INSERT INTO C VALUES (" + c.literal + ")").number, c.number) << c.type << " " << c.literal;
  // A refused value must leave no row behind, not even a NULL or a truncated one.
  EXPECT_EQ(Scalar("SELECT count(*) FROM C"), Value{int64_t{0}});
}

INSTANTIATE_TEST_SUITE_P(
    Types, ConversionErrorTest,
    ::testing::Values(ConversionCase{"int", "'abc'", 245}, ConversionCase{"int", "'12.5'", 245},
                      ConversionCase{"tinyint", "256", 220}, ConversionCase{"decimal(5,2)", "1234.5", 8115},
                      ConversionCase{"money", "'12,5'", 8114}, ConversionCase{"varchar(3)", "'abcd'", 8152},
                      ConversionCase{"nvarchar(2)", "N'中文字'", 8152}, ConversionCase{"datetime", "'2019-02-30'", 241},
                      ConversionCase{"date", "'yesterday'", 241}, ConversionCase{"varbinary(4)", "'abc'", 257},
                      ConversionCase{"uniqueidentifier", "'not-a-guid'", 8169}));

TEST_F(EmulatorTest, TextAndDatesCompareAsOnTheShopServer) {
  Run("CREATE TABLE K (code varchar(10) PRIMARY KEY, at datetime)");
  Run("INSERT INTO K VALUES ('Abc', '2019-03-05 00:00:00'), ('b', '2019-03-05 08:00:00.500'), ('C ', NULL)");
  // Case-insensitive, trailing spaces ignored: the default *_CI_AS collation.
  EXPECT_EQ(Scalar("SELECT code FROM K WHERE code = 'ABC  '"), Value{db::Text{"Abc"}});
  // Matches the stored 'C ', so case and the trailing space are ignored on the column's side too.
  EXPECT_EQ(Scalar("SELECT count(*) FROM K WHERE code = 'c'"), Value{int64_t{1}});
  // The primary key compares under the same collation, so 'abc' duplicates 'Abc'.
  EXPECT_EQ(Fail("INSERT INTO K (code) VALUES ('abc')").number, 2627);
  // Dates compare as dates, whatever form the literal takes.
  EXPECT_EQ(Scalar("SELECT code FROM K WHERE at = '20190305'"), Value{db::Text{"Abc"}});
  // Needs the fraction: b is at .500, just after .4. The NULL row matches neither comparison.
  EXPECT_EQ(Scalar("SELECT code FROM K WHERE at > '2019-03-05T08:00:00.4'"), Value{db::Text{"b"}});
  db::Table ordered = Select("SELECT code FROM K ORDER BY at DESC, code");
  ASSERT_EQ(ordered.rows.size(), 3u);
  // Descending order puts the latest time first and NULL last.
  EXPECT_EQ(ordered.rows[0][0], Value{db::Text{"b"}});
}

// datetime2 and datetimeoffset hold 0001-01-01 to 9999-12-31, past where
// nanoseconds since 1970 leave 64 bits (2262-04-11 23:47:16.854775807);
// datetimeoffset values order as the instants they name.
TEST_F(EmulatorTest, DatesOrderAcrossTheirWholeRange) {
  struct Case {
    std::string type;
    // A literal's position plus one becomes its id, so id order is the expected value order.
    std::vector<std::string> ascending;  // literals, earliest first
  };
  // The datetime2 value ending in .8547758 is the last 100 ns step within the 64-bit limit. Among
  // the offsets, 2262-04-12 01:00 +08:00 is 17:00 UTC on the 11th, so it precedes 20:00 UTC that
  // day despite its later date. Likewise the +14:00 value comes 14 hours before the last one.
  const Case cases[] = {
      {"datetime2", {"'0001-01-01'", "'2019-03-05'", "'2262-04-11 23:47:16.8547758'", "'2262-04-12'",
                     "'9999-12-31 23:59:59.9999999'"}},
      {"datetimeoffset",
       {"'0001-01-01 00:00:00 -08:00'", "'2019-03-05 00:00:00 +00:00'", "'2262-04-12 01:00:00 +08:00'",
        "'2262-04-11 20:00:00 +00:00'", "'9999-12-31 23:59:59.9999999 +14:00'", "'9999-12-31 23:59:59.9999999 +00:00'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Run("CREATE TABLE D (id int PRIMARY KEY, v " + c.type + " NOT NULL)");
    // Inserted back to front, so that no order of insertion hides a wrong one.
    const int n = static_cast<int>(c.ascending.size());
    for (int i = n; i >= 1; --i) {
      Run("INSERT INTO D VALUES (" + std::to_string(i) + ", " + c.ascending[static_cast<size_t>(i - 1)] + ")");
    }
    // Sorts by v alone, so the ids show the order the engine gave the values.
    db::Table ordered = Select("SELECT id FROM D ORDER BY v");
    std::vector<db::Row> expected;
    for (int i = 1; i <= n; ++i) expected.push_back({Value{int64_t{i}}});
    EXPECT_EQ(ordered.rows, expected);
    // Every pair compares the way round its ids do.
    EXPECT_EQ(Scalar("SELECT count(*) FROM D a JOIN D b ON a.v < b.v WHERE a.id < b.id"),
              Value{int64_t{n * (n - 1) / 2}});
    // Each value equals only itself, so the join yields n rows; a lossy comparison key would add
    // pairs.
    EXPECT_EQ(Scalar("SELECT count(*) FROM D a JOIN D b ON a.v = b.v"), Value{int64_t{n}});
    // The second literal leaves out itself and the one before it: 3 of 5 rows for datetime2, 4 of
    // 6 for datetimeoffset.
    EXPECT_EQ(Scalar("SELECT count(*) FROM D WHERE v > " + c.ascending[1]), Value{int64_t{n - 2}});
    EXPECT_EQ(Scalar("SELECT MIN(v) FROM D"), Scalar("SELECT v FROM D WHERE id = 1"));
    EXPECT_EQ(Scalar("SELECT MAX(v) FROM D"), Scalar("SELECT v FROM D WHERE id = " + std::to_string(n)));
    // The next type creates D again under the same name.
    Run("DROP TABLE D");
  }
}

}  // namespace
}  // namespace tenvo::shopdb
