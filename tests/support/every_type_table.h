// A table with a column of every SQL Server type the shop's tables use, and
// rows that reach the edges of each: NULLs, integer limits, float and real
// extremes and values six decimals would spoil, text with quotes and
// characters outside GBK, decimals and money at their scale, the date/time
// family with and without fractions, binary with zero bytes, GUIDs, xml.
// timestamp is left out: no insert statement may name it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "db/database.h"

namespace tenvo::testing {

// The column list of CREATE TABLE <name> ..., key F_ID int.
inline std::string EveryTypeColumns() {
  return R"((
    F_ID int NOT NULL PRIMARY KEY, F_BIT bit NULL, F_TINY tinyint NULL, F_SMALL smallint NULL, F_INT int NULL,
    F_BIG bigint NULL, F_REAL real NULL, F_FLOAT float NULL, F_DEC decimal(18,4) NULL, F_NUM numeric(38,10) NULL,
    F_MONEY money NULL, F_SMONEY smallmoney NULL, F_CHAR char(6) NULL, F_VARCHAR varchar(50) NULL,
    F_TEXT text NULL, F_NCHAR nchar(6) NULL, F_NVARCHAR nvarchar(50) NULL, F_NTEXT ntext NULL, F_DATE date NULL,
    F_TIME time(7) NULL, F_TIME0 time(0) NULL, F_DATETIME datetime NULL, F_DT2 datetime2(7) NULL,
    F_DT2_3 datetime2(3) NULL, F_SMALLDT smalldatetime NULL, F_DTO datetimeoffset(7) NULL, F_BINARY binary(4) NULL,
    F_VARBINARY varbinary(50) NULL, F_IMAGE image NULL, F_GUID uniqueidentifier NULL, F_XML xml NULL))";
}

inline constexpr size_t kEveryTypeColumnCount = 31;

// "insert into <table> values (?, ..., ?)" for one row of EveryTypeRows.
inline std::string EveryTypeInsert(const std::string& table) {
  std::string sql = "insert into " + table + " values (";
  for (size_t i = 0; i < kEveryTypeColumnCount; ++i) sql += i ? ", ?" : "?";
  return sql + ")";
}

// Rows for EveryTypeInsert, keys 1..9, each padded with NULLs to the full
// width.
inline std::vector<db::Params> EveryTypeRows() {
  using db::Value;
  auto dec = [](const char* s) { return Value(db::Decimal{s}); };
  auto bytes = [](std::string s) { return Value(db::Bytes{std::move(s)}); };
  const Value null = db::Null();
  std::vector<db::Params> rows = {
      {db::Int(1)},
      {db::Int(2), true, db::Int(255), db::Int(-32768), db::Int(2147483647),
       db::Int(std::numeric_limits<int64_t>::min()), static_cast<double>(0.1f), 0.1, dec("12.5000"),
       dec("-1234567890123456789012345678.1234567891"), dec("922337203685477.5807"), dec("-214748.3648"),
       db::Str("O'N"), db::Str("收银'台 a"), db::Str("long 'text' 文本"), db::Str("é'😀"), db::Str("𠀀 ☃ 'q' €"),
       db::Str("ntext 'ü' 😀"), Value(db::Date{2019, 3, 5}), Value(db::Time{8, 15, 0, 123456700}),
       Value(db::Time{23, 59, 59, 0}), Value(db::DateTime{{2019, 3, 5}, {14, 30, 0, 123000000}}),
       Value(db::DateTime{{1, 1, 1}, {0, 0, 0, 100}}), Value(db::DateTime{{9999, 12, 31}, {23, 59, 59, 999000000}}),
       Value(db::DateTime{{2019, 3, 5}, {14, 30, 0, 0}}),
       Value(db::DateTimeOffset{{{2019, 3, 5}, {14, 30, 0, 120000000}}, 480}),
       bytes(std::string("\x0A\x1B\x2C\x3D", 4)), bytes(std::string("\x00\x27'\xFF", 4)), bytes("image \x01"),
       db::Str("6F9619FF-8B86-D011-B42D-00C04FC964FF"), db::Str("<a b=\"1\">x 'y'</a>")},
      {db::Int(3), false, db::Int(0), db::Int(32767), db::Int(-2147483648LL),
       db::Int(std::numeric_limits<int64_t>::max()), static_cast<double>(std::numeric_limits<float>::max()),
       std::numeric_limits<double>::max(), dec("0.0001"), dec("0.0000000001"), dec("-922337203685477.5808"),
       dec("214748.3647"), db::Str(""), db::Str(""), db::Str(""), db::Str(""), db::Str(""), db::Str(""),
       Value(db::Date{1, 1, 1}), Value(db::Time{0, 0, 0, 0}), Value(db::Time{0, 0, 0, 0}),
       Value(db::DateTime{{1753, 1, 1}, {0, 0, 0, 0}}), Value(db::DateTime{{9999, 12, 31}, {23, 59, 59, 999999900}}),
       Value(db::DateTime{{1, 1, 1}, {0, 0, 0, 0}}), Value(db::DateTime{{1900, 1, 1}, {0, 0, 0, 0}}),
       Value(db::DateTimeOffset{{{1, 1, 1}, {0, 0, 0, 0}}, -330}), bytes(std::string(4, '\0')), bytes(""), bytes(""),
       db::Str("00000000-0000-0000-0000-000000000000"), db::Str("<empty/>")},
      // real and float edges, one pair per row.
      {db::Int(4), null, null, null, null, null, static_cast<double>(std::numeric_limits<float>::denorm_min()),
       std::numeric_limits<double>::denorm_min()},
      {db::Int(5), null, null, null, null, null, static_cast<double>(1e-7f), 0.0000001},
      {db::Int(6), null, null, null, null, null, static_cast<double>(123456.79f), 123456.789012345},
      {db::Int(7), null, null, null, null, null, static_cast<double>(-std::numeric_limits<float>::min()),
       -2.2250738585072014e-308},
      {db::Int(8), null, null, null, null, null, static_cast<double>(16777216.0f), 0.30000000000000004},
      {db::Int(9), null, null, null, null, null, -0.5, 1e32},
  };
  for (db::Params& p : rows) p.resize(kEveryTypeColumnCount);
  return rows;
}

}  // namespace tenvo::testing
