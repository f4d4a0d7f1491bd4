// One column value as the shop database returns it, with its kind. The kind
// decides how the value is written back as a T-SQL literal, so it follows the
// column's SQL type (see the table in the ODBC backend).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tenvo::db {

struct Text {
  std::string value;  // UTF-8
  bool operator==(const Text&) const = default;
};
struct Bytes {
  std::string value;  // raw bytes
  bool operator==(const Bytes&) const = default;
};
// decimal, numeric, money, smallmoney: the exact digits, with as many decimals
// as the column's scale ("12.5000" for money).
struct Decimal {
  std::string value;
  bool operator==(const Decimal&) const = default;
};
struct Date {
  int year = 1, month = 1, day = 1;
  bool operator==(const Date&) const = default;
};
struct Time {
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  bool operator==(const Time&) const = default;
};
struct DateTime {
  Date date;
  Time time;
  bool operator==(const DateTime&) const = default;
};
struct DateTimeOffset {
  DateTime local;             // the clock reading as stored
  int offsetMinutes = 0;      // east of UTC
  bool operator==(const DateTimeOffset&) const = default;
};

using Value = std::variant<std::monostate, bool, int64_t, double, Text, Bytes, Decimal, Date, Time,
                           DateTime, DateTimeOffset>;

inline bool IsNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Short constructors for statement parameters: db::Str("x"), db::Int(5).
inline Value Null() { return std::monostate{}; }
inline Value Str(std::string s) { return Text{std::move(s)}; }
inline Value Int(int64_t i) { return i; }

// A readable form for diagnostics and tests ("NULL", "12.5000", "2019-03-05 14:30:00.12").
std::string Describe(const Value& v);

// The value as text where that makes sense (text, decimal, bytes, integers,
// bools as 1/0), for callers that read a column "as text". Null gives "".
std::string AsText(const Value& v);

}  // namespace tenvo::db
