/*
 * Checks the pure conversion layer between ODBC and the database's Value type, without a driver.
 * One half follows a column inward: its SQL type picks a fetch plan, ReadAll gathers the raw bytes
 * part by part, and DecodeColumn turns them into a Value, with helpers for decimals, fractions and
 * UTF-16. The other half goes outward, from a Value to the buffer, types and sizes of a bound
 * parameter. Raw buffers are built from C structs and UTF-16 strings, so the expected layouts are
 * those of the machine running the tests.
 */
#include "db/odbc_types.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tenvo::db::odbc {
namespace {

// Copies the object's memory as it lies, as a driver would fill a fetch buffer. T must be
// trivially copyable, and the string's size is sizeof(T), which matters where DecodeColumn checks
// the length.
template <class T>
std::string bytesOf(const T& v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

// Two bytes per code unit in the machine's byte order, without a terminator. The length comes from
// the view, so embedded NULs are kept.
std::string utf16Bytes(std::u16string_view s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

TEST(OdbcTypesTest, ColumnTypesMapToKindsAndFetchTypes) {
  struct Case {
    SQLSMALLINT sqlType;
    ColumnKind kind;
    SQLSMALLINT cType;
    // True for the kinds whose length differs from row to row, such as text, decimals and binary;
    // the numbers, dates and times fetched into fixed structs have false.
    bool variable;
    ColumnType type;  // what literals are written by
  };
  const Case cases[] = {
      {SQL_BIT, ColumnKind::kBool, SQL_C_BIT, false, ColumnType::kBit},
      {SQL_TINYINT, ColumnKind::kInt, SQL_C_SBIGINT, false, ColumnType::kInteger},
      {SQL_SMALLINT, ColumnKind::kInt, SQL_C_SBIGINT, false, ColumnType::kInteger},
      {SQL_INTEGER, ColumnKind::kInt, SQL_C_SBIGINT, false, ColumnType::kInteger},
      {SQL_BIGINT, ColumnKind::kInt, SQL_C_SBIGINT, false, ColumnType::kInteger},
      {SQL_REAL, ColumnKind::kDouble, SQL_C_DOUBLE, false, ColumnType::kReal},
      {SQL_FLOAT, ColumnKind::kDouble, SQL_C_DOUBLE, false, ColumnType::kFloat},
      {SQL_DOUBLE, ColumnKind::kDouble, SQL_C_DOUBLE, false, ColumnType::kFloat},
      {SQL_DECIMAL, ColumnKind::kDecimal, SQL_C_CHAR, true, ColumnType::kDecimal},  // FreeTDS reports money like this
      {SQL_NUMERIC, ColumnKind::kDecimal, SQL_C_CHAR, true, ColumnType::kDecimal},
      {SQL_CHAR, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kText},
      {SQL_VARCHAR, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kText},
      {SQL_LONGVARCHAR, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kText},
      {SQL_WCHAR, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kNationalText},
      {SQL_WVARCHAR, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kNationalText},
      {SQL_WLONGVARCHAR, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kNationalText},
      {kSqlSsXml, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kNationalText},
      {kSqlSsVariant, ColumnKind::kText, SQL_C_WCHAR, true, ColumnType::kUnknown},
      {SQL_TYPE_DATE, ColumnKind::kDate, SQL_C_TYPE_DATE, false, ColumnType::kDate},
      {kSqlSsTime2, ColumnKind::kTime, SQL_C_BINARY, false, ColumnType::kTime},
      {SQL_TYPE_TIMESTAMP, ColumnKind::kDateTime, SQL_C_TYPE_TIMESTAMP, false, ColumnType::kDateTime},
      {kSqlSsTimestampOffset, ColumnKind::kDateTimeOffset, SQL_C_BINARY, false, ColumnType::kDateTimeOffset},
      {SQL_BINARY, ColumnKind::kBytes, SQL_C_BINARY, true, ColumnType::kBinary},
      {SQL_VARBINARY, ColumnKind::kBytes, SQL_C_BINARY, true, ColumnType::kBinary},
      {SQL_LONGVARBINARY, ColumnKind::kBytes, SQL_C_BINARY, true, ColumnType::kBinary},
      {SQL_GUID, ColumnKind::kBytes, SQL_C_CHAR, true, ColumnType::kGuid},
  };
  // PlanFor and ColumnTypeFor are separate mappings that may differ in detail: SQL_VARCHAR and
  // SQL_WVARCHAR share one fetch plan but differ in column type, and a variant is fetched as text
  // while its type stays unknown.
  for (const Case& c : cases) {
    FetchPlan p = PlanFor(c.sqlType);
    EXPECT_EQ(p.kind, c.kind) << "sql type " << c.sqlType;
    EXPECT_EQ(p.cType, c.cType) << "sql type " << c.sqlType;
    EXPECT_EQ(p.variableLength, c.variable) << "sql type " << c.sqlType;
    EXPECT_EQ(ColumnTypeFor(c.sqlType), c.type) << "sql type " << c.sqlType;
  }
}

// A failed SQLGetData costs only its row when the driver blames the value.
TEST(OdbcTypesTest, ValueErrorsAreToldFromLinkAndDriverErrors) {
  for (const char* state : {"22003", "22007", "22018", "22001", "07006"}) EXPECT_TRUE(IsValueError(state)) << state;
  // 01004 is listed because truncation is how a driver announces that more of a long value
  // follows, which is no fault of the value.
  for (const char* state : {"08S01", "HY000", "HY010", "HYT01", "24000", "01004"}) {
    EXPECT_FALSE(IsValueError(state)) << state;
  }
}

TEST(OdbcTypesTest, DecimalsGetExactlyTheColumnScale) {
  struct Case {
    const char* in;
    int scale;
    const char* out;
  };
  // The work is done on the text, since a double could not hold the 38-digit case. Scale only pads
  // with zeros or drops zeros: "12.5" at 4 becomes "12.5000" and "12.3400" at 2 becomes "12.34",
  // but "12.345" at 2 keeps its 5. A zero loses its minus sign, and text that is no number comes
  // back unchanged.
  const Case cases[] = {
      {"12.5", 4, "12.5000"},     {"12.50", 4, "12.5000"},  // FreeTDS money: two decimals
      {".5", 4, "0.5000"},        {"-.5", 4, "-0.5000"},    // Microsoft's driver: no leading zero
      {"-0.50", 2, "-0.50"},      {"-0.50", 4, "-0.5000"},  {"12", 2, "12.00"},
      {"12.3400", 2, "12.34"},    {"7", 0, "7"},            {"7.000", 0, "7"},
      {"12.345", 2, "12.345"},    // digits past the scale that are not zero stay
      {"-0.0000", 4, "0.0000"},   {"+3.1", 2, "3.10"},      {"0012.5", 1, "12.5"},
      {"99999999999999999999999999999999999999", 0, "99999999999999999999999999999999999999"},
      {" 1.5 ", 3, "1.500"},      {"abc", 2, "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeDecimal(c.in, c.scale), c.out) << c.in << " scale " << c.scale;
  }
}

TEST(OdbcTypesTest, Utf16AndUtf8ConvertBothWaysIncludingSurrogatePairs) {
  struct Case {
    std::u16string u16;
    std::string u8;
  };
  const Case cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"é", "\xC3\xA9"},
      {u"收银台", "\xE6\x94\xB6\xE9\x93\xB6\xE5\x8F\xB0"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {u"a\U00020BB7b", "a\xF0\xA0\xAE\xB7" "b"},
      {std::u16string(u"x\0y", 3), std::string("x\0y", 3)},
  };
  // Each pair is checked in both directions. The case with a NUL gives explicit lengths so that
  // the character after it is part of the test.
  for (const Case& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.u16), c.u8);
    EXPECT_EQ(Utf8ToUtf16(c.u8), c.u16);
  }
  // Broken input never yields broken output.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD83D)) + u"a"), "\xEF\xBF\xBD" "a");
  // A low surrogate with no high one before it becomes U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDE00))), "\xEF\xBF\xBD");
  // The literal is split because a hex escape takes every hex digit that follows, and the b would
  // be read as part of \xFF.
  EXPECT_EQ(Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  // A sequence cut short gives one U+FFFD for each of its two bytes, whereas the complete
  // three-byte form of a surrogate below gives a single one.
  EXPECT_EQ(Utf8ToUtf16("\xE6\x94"), u"\uFFFD\uFFFD");  // cut short
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\xBD"), u"\uFFFD");    // an encoded surrogate
}

TEST(OdbcTypesTest, DateAndTimeColumnsKeepTheirFractionAndOffset) {
  // The last number is the column's fractional digits. With 3, DecodeColumn rounds 123333300 ns to
  // 123000000, so the value matches what the column itself shows.
  ColumnDesc datetime{"d", SQL_TYPE_TIMESTAMP, 23, 3};
  SQL_TIMESTAMP_STRUCT ts{2019, 3, 5, 14, 30, 0, 123333300};  // FreeTDS widens datetime's ticks
  auto [v, err] = DecodeColumn(datetime, PlanFor(SQL_TYPE_TIMESTAMP), bytesOf(ts));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v, Value(DateTime{{2019, 3, 5}, {14, 30, 0, 123000000}}));

  ts.fraction = 6666600;  // 2 ticks: .00666 s is .007 in the column
  EXPECT_EQ(DecodeColumn(datetime, PlanFor(SQL_TYPE_TIMESTAMP), bytesOf(ts)).value,
            Value(DateTime{{2019, 3, 5}, {14, 30, 0, 7000000}}));

  ColumnDesc datetime2{"d2", SQL_TYPE_TIMESTAMP, 27, 7};
  ts.fraction = 123456700;
  EXPECT_EQ(DecodeColumn(datetime2, PlanFor(SQL_TYPE_TIMESTAMP), bytesOf(ts)).value,
            Value(DateTime{{2019, 3, 5}, {14, 30, 0, 123456700}}));

  // Zero digits is taken as "not told" and not as "whole seconds", so the fraction is kept as
  // delivered. Rounding to 0 digits here would lose it.
  ColumnDesc noDigits{"d0", SQL_TYPE_TIMESTAMP, 19, 0};  // as some drivers describe any timestamp
  EXPECT_EQ(DecodeColumn(noDigits, PlanFor(SQL_TYPE_TIMESTAMP), bytesOf(ts)).value,
            Value(DateTime{{2019, 3, 5}, {14, 30, 0, 123456700}}));

  ColumnDesc time{"t", kSqlSsTime2, 16, 7};
  SsTime2 t{23, 59, 59, 999999900};
  EXPECT_EQ(DecodeColumn(time, PlanFor(kSqlSsTime2), bytesOf(t)).value, Value(Time{23, 59, 59, 999999900}));

  ColumnDesc date{"day", SQL_TYPE_DATE, 10, 0};
  SQL_DATE_STRUCT d{1999, 12, 31};
  EXPECT_EQ(DecodeColumn(date, PlanFor(SQL_TYPE_DATE), bytesOf(d)).value, Value(Date{1999, 12, 31}));

  ColumnDesc offset{"o", kSqlSsTimestampOffset, 34, 7};
  // Hour and minute of the offset carry the same sign: -5 and -30 give -5 * 60 - 30 = -330
  // minutes.
  SsTimestampOffset o{2020, 1, 2, 3, 4, 5, 100, -5, -30};
  EXPECT_EQ(DecodeColumn(offset, PlanFor(kSqlSsTimestampOffset), bytesOf(o)).value,
            Value(DateTimeOffset{{{2020, 1, 2}, {3, 4, 5, 100}}, -330}));
  o.timezoneHour = 8;
  o.timezoneMinute = 0;
  EXPECT_EQ(std::get<DateTimeOffset>(DecodeColumn(offset, PlanFor(kSqlSsTimestampOffset), bytesOf(o)).value)
                .offsetMinutes,
            480);

  // A driver delivering the wrong layout is an error, not a garbled value.
  auto wrong = DecodeColumn(offset, PlanFor(kSqlSsTimestampOffset), bytesOf(t));
  EXPECT_TRUE(wrong.err);
}

TEST(OdbcTypesTest, FractionsRoundToTheColumnDigits) {
  EXPECT_EQ(RoundFraction(123333300, 3), 123000000);
  EXPECT_EQ(RoundFraction(996666600, 3), 997000000);
  // Rounding up would give 1000000000 ns, a full second, and carry into the seconds, the minutes
  // and possibly the date. The result is held at the largest fraction the digits allow.
  EXPECT_EQ(RoundFraction(999999999, 3), 999000000);  // never into the next second
  // With no digits the fraction is dropped, so even half a second does not round up.
  EXPECT_EQ(RoundFraction(500000000, 0), 0);
  EXPECT_EQ(RoundFraction(123456789, 9), 123456789);
  // Seven digits mean steps of 100 ns: 1234567.89 steps round to 1234568.
  EXPECT_EQ(RoundFraction(123456789, 7), 123456800);
}

TEST(OdbcTypesTest, ScalarsTextAndBytesDecode) {
  EXPECT_EQ(DecodeColumn({"b", SQL_BIT}, PlanFor(SQL_BIT), bytesOf<unsigned char>(1)).value, Value(true));
  // Integer columns of every width are fetched as SQL_C_SBIGINT, so eight bytes are expected even
  // for SQL_INTEGER. The last check of this test passes four and must get an error.
  EXPECT_EQ(DecodeColumn({"i", SQL_INTEGER}, PlanFor(SQL_INTEGER), bytesOf<int64_t>(-42)).value, Value(int64_t{-42}));
  EXPECT_EQ(DecodeColumn({"f", SQL_FLOAT}, PlanFor(SQL_FLOAT), bytesOf(2.5)).value, Value(2.5));
  // The column's scale of 4 reaches NormalizeDecimal through DecodeColumn, which turns the
  // driver's "12.50" into "12.5000".
  EXPECT_EQ(DecodeColumn({"m", SQL_DECIMAL, 19, 4}, PlanFor(SQL_DECIMAL), "12.50").value, Value(Decimal{"12.5000"}));
  EXPECT_EQ(DecodeColumn({"s", SQL_WVARCHAR}, PlanFor(SQL_WVARCHAR), utf16Bytes(u"店\U0001F600")).value,
            Value(Text{"\xE5\xBA\x97\xF0\x9F\x98\x80"}));
  EXPECT_EQ(DecodeColumn({"b", SQL_VARBINARY}, PlanFor(SQL_VARBINARY), std::string("\x01\x02\0\xff", 4)).value,
            Value(Bytes{std::string("\x01\x02\0\xff", 4)}));
  // A GUID is fetched as characters, and its Bytes value holds that text, not the 16 raw bytes.
  EXPECT_EQ(DecodeColumn({"g", SQL_GUID}, PlanFor(SQL_GUID), "6F9619FF-8B86-D011-B42D-00C04FC964FF").value,
            Value(Bytes{"6F9619FF-8B86-D011-B42D-00C04FC964FF"}));
  EXPECT_TRUE(DecodeColumn({"i", SQL_INTEGER}, PlanFor(SQL_INTEGER), bytesOf<int32_t>(1)).err);
}

// A column as a driver hands it out through SQLGetData, part by part, the way
// ODBC defines it.
struct DriverColumn {
  std::string data;
  bool null = false;
  // Bytes of terminator written after each part: 2 for wide text, 1 for narrow text, 0 for binary.
  // They take room from the buffer but are never counted in the indicator.
  size_t terminator = 0;
  // When false, a part that does not fit reports SQL_NO_TOTAL, so the reader cannot size its
  // buffer from the first call.
  bool knowsTotal = true;
  int failOnCall = 0;  // 1-based call that fails, 0 for none

  size_t pos = 0;
  int calls = 0;

  // Each call continues where the last one stopped, so an object serves one read only. Capacity
  // must be at least the terminator, because the room is an unsigned difference.
  SQLRETURN get(void* buf, SQLLEN capacity, SQLLEN* ind) {
    ++calls;
    if (calls == failOnCall) return SQL_ERROR;
    if (null) {
      *ind = SQL_NULL_DATA;
      return SQL_SUCCESS;
    }
    // The test on calls lets an empty value succeed once with length 0; SQL_NO_DATA comes only on
    // a later call, after everything has been handed out.
    if (calls > 1 && pos == data.size()) return SQL_NO_DATA;
    size_t room = static_cast<size_t>(capacity) - terminator;
    size_t rest = data.size() - pos;
    size_t n = std::min(rest, room);
    std::memcpy(buf, data.data() + pos, n);
    std::memset(static_cast<char*>(buf) + n, 0, terminator);
    pos += n;
    // The indicator is what was left before this call, not what was copied. For 300 bytes and a
    // capacity of 17 without terminator, the first call reports 300 and the second 283.
    if (rest > room) {
      *ind = knowsTotal ? static_cast<SQLLEN>(rest) : SQL_NO_TOTAL;
      return SQL_SUCCESS_WITH_INFO;
    }
    *ind = static_cast<SQLLEN>(n);
    return SQL_SUCCESS;
  }
};

TEST(OdbcTypesTest, LongValuesAreReadWholeAcrossManyParts) {
  std::u16string text;
  // Gives 14 surrogate pairs and 26 single units, 108 bytes in all, so with 30 usable bytes per
  // part some boundaries may fall inside a pair.
  for (int i = 0; i < 40; ++i) text += i % 3 == 0 ? u"\U0001F600" : u"店";
  std::string wideText = utf16Bytes(text);
  std::string binary;
  for (int i = 0; i < 300; ++i) binary += static_cast<char>(i);

  struct Case {
    const char* name;
    DriverColumn column;
    size_t chunk;
  };
  // In the exact fit, 30 bytes and a 2-byte terminator fill a buffer of 32, so the value arrives
  // whole in one call and must not be taken for a truncated one.
  Case cases[] = {
      {"wide text, total known", {wideText, false, 2, true}, 32},
      {"wide text, no total", {wideText, false, 2, false}, 32},
      {"wide text, odd part size splits surrogates", {wideText, false, 2, true}, 23},
      {"fits the buffer exactly", {std::string(30, 'x'), false, 2, true}, 32},
      {"decimal digits", {"123456789012345678901234567890.1234", false, 1, false}, 20},
      {"binary", {binary, false, 0, true}, 17},
      {"binary, no total", {binary, false, 0, false}, 17},
      {"empty", {"", false, 2, true}, 32},
  };
  // Taken by non-const reference, because get advances the column's position.
  for (Case& c : cases) {
    Fetched f = ReadAll([&](void* buf, SQLLEN cap, SQLLEN* ind) { return c.column.get(buf, cap, ind); },
                        c.column.terminator, c.chunk);
    // Parts come back as SQL_SUCCESS_WITH_INFO and the end may come as SQL_NO_DATA, yet ReadAll
    // reports plain success, and its bytes hold no terminators.
    EXPECT_EQ(f.rc, SQL_SUCCESS) << c.name;
    EXPECT_FALSE(f.null) << c.name;
    EXPECT_EQ(f.bytes, c.column.data) << c.name;
  }

  DriverColumn null{"", true, 2};
  Fetched n = ReadAll([&](void* b, SQLLEN cap, SQLLEN* ind) { return null.get(b, cap, ind); }, 2, 32);
  EXPECT_TRUE(n.null);

  // The second call fails after a first part has arrived, so the error has to win over the bytes
  // already collected.
  DriverColumn failing{wideText, false, 2, true, 2};
  Fetched e = ReadAll([&](void* b, SQLLEN cap, SQLLEN* ind) { return failing.get(b, cap, ind); }, 2, 32);
  EXPECT_EQ(e.rc, SQL_ERROR);
}

TEST(OdbcTypesTest, ParametersBindWithTheirSqlTypes) {
  struct Case {
    const char* name;
    Value value;
    SQLSMALLINT cType, sqlType;
    // For text this counts UTF-16 units while the indicator counts bytes: "店a" has size 2 and
    // indicator 4. Empty text and empty bytes still get size 1. A decimal counts its digits
    // without sign and point, so "-12.5000" is 6 with 4 after the point, and its indicator is 8
    // characters.
    SQLULEN columnSize;
    SQLSMALLINT digits;
    SQLLEN indicator;
    std::string buffer;
  };
  // The fraction is cut to seven digits and not rounded: the case below passes 123456789 and
  // expects 123456700, where RoundFraction would give 123456800.
  SQL_TIMESTAMP_STRUCT ts{2019, 3, 5, 14, 30, 1, 123456700};
  // A plain date is sent as a timestamp at midnight, with the same type and size as a datetime.
  SQL_TIMESTAMP_STRUCT midnight{2019, 3, 5, 0, 0, 0, 0};
  const Case cases[] = {
      {"null", Null(), SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, SQL_NULL_DATA, ""},
      {"text", Str("店a"), SQL_C_WCHAR, SQL_WVARCHAR, 2, 0, 4, utf16Bytes(u"店a")},
      {"empty text", Str(""), SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, 0, ""},
      {"surrogates count as two", Str("\xF0\x9F\x98\x80"), SQL_C_WCHAR, SQL_WVARCHAR, 2, 0, 4,
       utf16Bytes(u"\U0001F600")},
      {"long text", Str(std::string(4001, 'a')), SQL_C_WCHAR, SQL_WLONGVARCHAR, 4001, 0, 8002,
       utf16Bytes(std::u16string(4001, u'a'))},
      {"int", Int(-7), SQL_C_SBIGINT, SQL_BIGINT, 19, 0, 0, bytesOf<int64_t>(-7)},
      {"double", Value(0.25), SQL_C_DOUBLE, SQL_DOUBLE, 53, 0, 0, bytesOf(0.25)},
      {"bool", Value(true), SQL_C_BIT, SQL_BIT, 1, 0, 0, std::string(1, '\1')},
      {"decimal", Value(Decimal{"-12.5000"}), SQL_C_CHAR, SQL_DECIMAL, 6, 4, 8, "-12.5000"},
      {"decimal below one", Value(Decimal{"0.05"}), SQL_C_CHAR, SQL_DECIMAL, 3, 2, 4, "0.05"},
      {"decimal too wide for decimal(38)", Value(Decimal{std::string(39, '9')}), SQL_C_WCHAR, SQL_WVARCHAR, 39,
       0, 78, utf16Bytes(std::u16string(39, u'9'))},
      {"datetime", Value(DateTime{{2019, 3, 5}, {14, 30, 1, 123456789}}), SQL_C_TYPE_TIMESTAMP,
       SQL_TYPE_TIMESTAMP, 27, 7, sizeof ts, bytesOf(ts)},
      {"date", Value(Date{2019, 3, 5}), SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, sizeof midnight,
       bytesOf(midnight)},
      {"time", Value(Time{7, 5, 0, 1200}), SQL_C_WCHAR, SQL_WVARCHAR, 16, 0, 32,
       utf16Bytes(u"07:05:00.0000012")},
      {"datetimeoffset", Value(DateTimeOffset{{{2019, 3, 5}, {14, 30, 0, 0}}, -330}), SQL_C_WCHAR,
       SQL_WVARCHAR, 34, 0, 68, utf16Bytes(u"2019-03-05 14:30:00.0000000 -05:30")},
      {"bytes", Value(Bytes{std::string("\0\1", 2)}), SQL_C_BINARY, SQL_VARBINARY, 2, 0, 2,
       std::string("\0\1", 2)},
      {"empty bytes", Value(Bytes{}), SQL_C_BINARY, SQL_VARBINARY, 1, 0, 0, ""},
      {"long bytes", Value(Bytes{std::string(8001, 'b')}), SQL_C_BINARY, SQL_LONGVARBINARY, 8001, 0, 8001,
       std::string(8001, 'b')},
  };
  // The cases stand on both sides of the size limits: text of 4001 units and 8001 bytes move to
  // the long types, and a decimal of 39 digits, one more than decimal(38) holds, is sent as text.
  for (const Case& c : cases) {
    ParamBinding b = BindingFor(c.value);
    EXPECT_EQ(b.cType, c.cType) << c.name;
    EXPECT_EQ(b.sqlType, c.sqlType) << c.name;
    EXPECT_EQ(b.columnSize, c.columnSize) << c.name;
    EXPECT_EQ(b.decimalDigits, c.digits) << c.name;
    EXPECT_EQ(b.indicator, c.indicator) << c.name;
    EXPECT_EQ(b.buffer, c.buffer) << c.name;
    // The pointer must not be null even for Null and empty values, whose buffer is empty; only the
    // indicator tells those two apart.
    EXPECT_NE(b.data(), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace tenvo::db::odbc
