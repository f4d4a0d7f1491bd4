/*
 * Translates between SQL Server column data as ODBC delivers it and the program's own Value type,
 * in both directions. On the way in, a SQL type selects a FetchPlan, ReadAll gathers a value's
 * bytes through a caller-supplied getData, and DecodeColumn turns those bytes into a Value
 * according to the same plan. On the way out, BindingFor turns a Value into a ParamBinding that
 * owns the bytes and describes their C type, SQL type, size and scale. The UTF-8/UTF-16, decimal
 * and fraction helpers serve these two paths. No state is shared between calls.
 */
#include "db/odbc_types.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tenvo::db::odbc {

// Text is copied as raw bytes between driver buffers and char16_t strings at two bytes per unit,
// so a build with a four-byte SQLWCHAR must stop here.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQL_C_WCHAR must be UTF-16");

// Picks the C type to ask the driver for. Fixed-size kinds give their exact byte count, which
// DecodeColumn checks again through readStruct; kinds of varying length carry true and 0 instead.
// A plan and its decoding branch must change together.
FetchPlan PlanFor(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_BIT:
      return {ColumnKind::kBool, SQL_C_BIT, false, sizeof(unsigned char)};
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT:
      // Integers of differing widths are widened to 64 bits by the driver, so a single decoding
      // branch serves them.
      return {ColumnKind::kInt, SQL_C_SBIGINT, false, sizeof(int64_t)};
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return {ColumnKind::kDouble, SQL_C_DOUBLE, false, sizeof(double)};
    case SQL_DECIMAL:
    case SQL_NUMERIC:
      // Fetched as characters because a double could not hold up to 38 digits exactly.
      return {ColumnKind::kDecimal, SQL_C_CHAR, true, 0};
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return {ColumnKind::kDate, SQL_C_TYPE_DATE, false, sizeof(SQL_DATE_STRUCT)};
    case SQL_TYPE_TIME:
    case SQL_TIME:
      return {ColumnKind::kTime, SQL_C_TYPE_TIME, false, sizeof(SQL_TIME_STRUCT)};
    case kSqlSsTime2:
      // Taken as the raw driver struct, since SQL_TIME_STRUCT has no field for fractions of a
      // second.
      return {ColumnKind::kTime, SQL_C_BINARY, false, sizeof(SsTime2)};
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return {ColumnKind::kDateTime, SQL_C_TYPE_TIMESTAMP, false, sizeof(SQL_TIMESTAMP_STRUCT)};
    case kSqlSsTimestampOffset:
      // Standard ODBC has no C struct with a time zone offset, so the driver's own layout is
      // fetched as bytes.
      return {ColumnKind::kDateTimeOffset, SQL_C_BINARY, false, sizeof(SsTimestampOffset)};
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return {ColumnKind::kBytes, SQL_C_BINARY, true, 0};
    case SQL_GUID:
      // Its 36-character text ("6F9619FF-8B86-D011-B42D-00C04FC964FF"), which
      // reads the same on every driver; the 16 raw bytes differ in byte order.
      return {ColumnKind::kBytes, SQL_C_CHAR, true, 0};
    default:  // char, varchar, text, the n-forms, xml, sql_variant, anything else
      return {ColumnKind::kText, SQL_C_WCHAR, true, 0};
  }
}

// Reports the declared type in finer steps than PlanFor: real is kept apart from float, and char
// types from their national forms, although each pair is fetched the same way. An unlisted type
// gives kUnknown here, while PlanFor still reads it as text.
ColumnType ColumnTypeFor(SQLSMALLINT sqlType) {
  switch (sqlType) {
    case SQL_BIT: return ColumnType::kBit;
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
    case SQL_BIGINT: return ColumnType::kInteger;
    case SQL_REAL: return ColumnType::kReal;
    case SQL_FLOAT:
    case SQL_DOUBLE: return ColumnType::kFloat;
    case SQL_DECIMAL:
    case SQL_NUMERIC: return ColumnType::kDecimal;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR: return ColumnType::kText;
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
    case kSqlSsXml: return ColumnType::kNationalText;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return ColumnType::kBinary;
    case SQL_GUID: return ColumnType::kGuid;
    case SQL_TYPE_DATE:
    case SQL_DATE: return ColumnType::kDate;
    case SQL_TYPE_TIME:
    case SQL_TIME:
    case kSqlSsTime2: return ColumnType::kTime;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP: return ColumnType::kDateTime;
    case kSqlSsTimestampOffset: return ColumnType::kDateTimeOffset;
    default: return ColumnType::kUnknown;
  }
}

// SQLSTATE class 22 is a data exception (overflow, bad cast, truncation) and 07006 is a conversion
// the driver does not support. Both concern a value, not the link to the server. A state shorter
// than two characters simply compares unequal.
bool IsValueError(std::string_view sqlstate) {
  return sqlstate.substr(0, 2) == "22" || sqlstate == "07006";
}

namespace {

// Demands an exact size match, so a short or long delivery becomes an error instead of a
// half-filled struct. The memcpy makes the alignment of data irrelevant.
template <class T>
bool readStruct(std::string_view data, T& out) {
  if (data.size() != sizeof(T)) return false;
  std::memcpy(&out, data.data(), sizeof(T));
  return true;
}

Error sizeError(const ColumnDesc& col, size_t got, size_t want) {
  return Error::New("column " + col.name + ": the driver delivered " + std::to_string(got) +
                    " bytes for a value of " + std::to_string(want));
}

// Fraction digits to round to. A column said to have none is taken as it
// comes: SQL Server's own such columns (smalldatetime, datetime2(0)) deliver
// no fraction anyway, and a sloppy driver's report costs no digits.
int fractionDigits(const ColumnDesc& col) {
  return col.decimalDigits <= 0 ? 9 : std::min<int>(col.decimalDigits, 9);
}

}  // namespace

// The plan must be the one the bytes were fetched with. SQL NULL cannot be expressed in data, so
// it has to be handled before this call: empty data gives a size error for the fixed-size kinds
// but an empty value for text and bytes.
Result<Value> DecodeColumn(const ColumnDesc& col, const FetchPlan& plan, std::string_view data) {
  switch (plan.kind) {
    case ColumnKind::kBool: {
      unsigned char b = 0;
      if (!readStruct(data, b)) return {{}, sizeError(col, data.size(), sizeof b)};
      return {Value(b != 0), Error()};
    }
    case ColumnKind::kInt: {
      int64_t i = 0;
      if (!readStruct(data, i)) return {{}, sizeError(col, data.size(), sizeof i)};
      return {Value(i), Error()};
    }
    case ColumnKind::kDouble: {
      double d = 0;
      if (!readStruct(data, d)) return {{}, sizeError(col, data.size(), sizeof d)};
      return {Value(d), Error()};
    }
    case ColumnKind::kDecimal:
      return {Decimal{NormalizeDecimal(data, col.decimalDigits)}, Error()};
    case ColumnKind::kText: {
      // Copying into a u16string gives the units proper alignment. The division drops an odd
      // trailing byte.
      std::u16string u16(data.size() / 2, u'\0');
      std::memcpy(u16.data(), data.data(), u16.size() * 2);
      return {Text{Utf16ToUtf8(u16)}, Error()};
    }
    case ColumnKind::kBytes:
      return {Bytes{std::string(data)}, Error()};
    case ColumnKind::kDate: {
      SQL_DATE_STRUCT d{};
      if (!readStruct(data, d)) return {{}, sizeError(col, data.size(), sizeof d)};
      return {Date{d.year, d.month, d.day}, Error()};
    }
    case ColumnKind::kTime: {
      // Two layouts share this kind, so the C type of the plan decides which one is read; only
      // SsTime2 brings a fraction.
      if (plan.cType == SQL_C_TYPE_TIME) {
        SQL_TIME_STRUCT t{};
        if (!readStruct(data, t)) return {{}, sizeError(col, data.size(), sizeof t)};
        return {Time{t.hour, t.minute, t.second, 0}, Error()};
      }
      SsTime2 t{};
      if (!readStruct(data, t)) return {{}, sizeError(col, data.size(), sizeof t)};
      return {Time{t.hour, t.minute, t.second, RoundFraction(t.fraction, fractionDigits(col))}, Error()};
    }
    case ColumnKind::kDateTime: {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!readStruct(data, ts)) return {{}, sizeError(col, data.size(), sizeof ts)};
      return {DateTime{Date{ts.year, ts.month, ts.day},
                       Time{ts.hour, ts.minute, ts.second, RoundFraction(ts.fraction, fractionDigits(col))}},
              Error()};
    }
    case ColumnKind::kDateTimeOffset: {
      SsTimestampOffset o{};
      if (!readStruct(data, o)) return {{}, sizeError(col, data.size(), sizeof o)};
      DateTimeOffset v;
      v.local = DateTime{Date{o.year, o.month, o.day},
                         Time{o.hour, o.minute, o.second, RoundFraction(o.fraction, fractionDigits(col))}};
      // The driver gives both parts the same sign, so a plain sum works: -5 hours and -30 minutes
      // make -330.
      v.offsetMinutes = o.timezoneHour * 60 + o.timezoneMinute;
      return {v, Error()};
    }
  }
  return {{}, Error::New("column " + col.name + ": unknown kind")};
}

// Gives drivers' differing spellings one form with at least scale fraction digits. With scale 2,
// ".5" becomes "0.50", "-007.1000" becomes "-7.10" and "1.2345" stays whole, because only trailing
// zeros are cut and other digits are kept.
std::string NormalizeDecimal(std::string_view text, int scale) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\0')) {
    text.remove_suffix(1);
  }
  // Taken after trimming but before the sign is removed, so text that turns out not to be a plain
  // decimal goes back with its sign.
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  size_t dot = text.find('.');
  std::string_view intPart = text.substr(0, dot);
  std::string_view fracPart = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  auto allDigits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Catches exponents, a second dot (it lands in fracPart) and empty text, which comes back empty.
  if (!allDigits(intPart) || !allDigits(fracPart) || (intPart.empty() && fracPart.empty())) {
    return std::string(original);  // not a plain decimal: leave it as the driver gave it
  }
  while (intPart.size() > 1 && intPart.front() == '0') intPart.remove_prefix(1);
  std::string frac(fracPart);
  // Must come before the casts below: a negative scale cast to size_t would be huge, and the
  // padding would try to match it.
  if (scale < 0) scale = 0;
  while (frac.size() > static_cast<size_t>(scale) && frac.back() == '0') frac.pop_back();
  if (frac.size() < static_cast<size_t>(scale)) frac.append(scale - frac.size(), '0');

  std::string out;
  // An empty part counts as zero too, so "-.00" at scale 2 ends as "0.00" without its sign.
  bool zero = std::all_of(intPart.begin(), intPart.end(), [](char c) { return c == '0'; }) &&
              std::all_of(frac.begin(), frac.end(), [](char c) { return c == '0'; });
  if (negative && !zero) out += '-';
  out += intPart.empty() ? std::string_view("0") : intPart;
  if (!frac.empty()) {
    out += '.';
    out += frac;
  }
  return out;
}

// Input need not be well formed: a surrogate without its partner becomes U+FFFD, so the result is
// valid UTF-8. The reserve is only a starting size, as a unit can take up to three bytes.
std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
      // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra increment then skips the low half.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      // Three bytes carry 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

// Malformed input does not fail; it becomes U+FFFD. A byte that starts no complete sequence is
// consumed alone, so decoding resumes at the very next byte. In each pass i advances by at least
// one, which ends the loop.
std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  out.reserve(in.size());
  size_t i = 0;
  // The bounds check comes first, so a sequence cut off at the end of the input is not read past
  // it.
  auto cont = [&](size_t k) {
    return k < in.size() && (static_cast<unsigned char>(in[k]) & 0xC0) == 0x80;
  };
  while (i < in.size()) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      // Leads C0 and C1 are left out because they could only encode ASCII in an overlong form.
      cp = c;
    } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
      cp = ((c & 0x1Fu) << 6) | (in[i + 1] & 0x3F);
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = ((c & 0x0Fu) << 12) | ((in[i + 1] & 0x3Fu) << 6) | (in[i + 2] & 0x3F);
      len = 3;
      // Rejects overlong forms and encoded surrogates. ED A0 80 decodes to D800, so its three
      // bytes together yield one U+FFFD.
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = ((c & 0x07u) << 18) | ((in[i + 1] & 0x3Fu) << 12) | ((in[i + 2] & 0x3Fu) << 6) | (in[i + 3] & 0x3F);
      len = 4;
      // The lead range alone is not enough: F4 90 80 80 would be 0x110000, just past the last code
      // point.
      if (cp < 0x10000 || cp > 0x10FFFF) cp = 0xFFFD;
    }
    i += len;
    if (cp >= 0x10000) {
      // The reverse of the pairing in Utf16ToUtf8: 0x1F600 leaves 0xF600, whose upper ten bits
      // give D83D and lower ten DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

// Rounds half up to the given number of digits but still returns nanoseconds: 123456789 at 7
// digits uses unit 100 and gives 123456800. The sum fits in 32 bits, being at most 999999999 +
// 500000000.
int32_t RoundFraction(uint32_t nanos, int digits) {
  if (nanos > 999'999'999u) nanos = 999'999'999u;
  if (digits >= 9) return static_cast<int32_t>(nanos);
  if (digits < 0) digits = 0;
  uint32_t unit = 1;
  for (int i = digits; i < 9; ++i) unit *= 10;
  uint32_t rounded = (nanos + unit / 2) / unit * unit;
  // A value just under the next second cannot round into it: the column
  // itself never holds a whole second there.
  if (rounded > 999'999'999u) rounded = (999'999'999u / unit) * unit;
  return static_cast<int32_t>(rounded);
}

// Collects one value over as many getData calls as it needs. terminatorSize is what the driver
// appends for the C type: 0 for binary, 1 for char, 2 for wide text. On failure, rc holds the code
// and bytes may hold the parts read so far, so check rc first.
Fetched ReadAll(const GetDataFn& getData, size_t terminatorSize, size_t chunkSize) {
  Fetched out;
  // The minimum leaves room for at least 16 data bytes, so a tiny chunkSize still makes progress.
  std::vector<char> buf(std::max<size_t>(chunkSize, terminatorSize + 16));
  // Whole characters only: a wide terminator must not leave half a unit.
  size_t usable = buf.size() - terminatorSize;
  // With a chunk of 101 and a wide terminator, 99 is cut to 98 and the driver is offered 100
  // bytes.
  if (terminatorSize > 1) usable -= usable % terminatorSize;
  for (bool first = true;; first = false) {
    SQLLEN ind = 0;
    SQLRETURN rc = getData(buf.data(), static_cast<SQLLEN>(usable + terminatorSize), &ind);
    if (rc == SQL_NO_DATA) {
      // After the last part; on the first call it means an empty value.
      return out;
    }
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
      out.rc = rc;
      return out;
    }
    if (ind == SQL_NULL_DATA) {
      // NULL can only be reported by the first call for a value.
      out.null = first;
      return out;
    }
    // A negative length here is SQL_NO_TOTAL. Otherwise it counts what was left before this call:
    // a 250-byte value with 98 usable reports 250, 152 and 54, and the parts appended are 98, 98
    // and 54.
    bool lengthKnown = ind >= 0;
    if (rc == SQL_SUCCESS_WITH_INFO && (!lengthKnown || static_cast<size_t>(ind) > usable)) {
      // Truncated (01004): the buffer holds a full part, more follows.
      out.bytes.append(buf.data(), usable);
      continue;
    }
    // The last part. A driver that does not say how long it is has at least
    // terminated it.
    size_t got = lengthKnown ? std::min(static_cast<size_t>(ind), usable) : usable;
    if (!lengthKnown && terminatorSize > 0) {
      // Steps by whole units: in 41 00 42 00 00 00 the wide terminator is found at 4, whereas a
      // byte-by-byte search would match at 3 and split a character. If none is found, the full
      // usable part counts as data.
      for (size_t at = 0; at + terminatorSize <= usable; at += terminatorSize) {
        if (std::all_of(buf.begin() + at, buf.begin() + at + terminatorSize, [](char c) { return c == 0; })) {
          got = at;
          break;
        }
      }
    }
    out.bytes.append(buf.data(), got);
    return out;
  }
}

namespace {

template <class T>
std::string rawBytes(const T& v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

// Reports the length in UTF-16 units, which is what column sizes are counted in, while the
// returned string holds twice as many bytes.
std::string wideBytes(std::string_view utf8, size_t* units) {
  std::u16string u16 = Utf8ToUtf16(utf8);
  *units = u16.size();
  std::string s(u16.size() * 2, '\0');
  std::memcpy(s.data(), u16.data(), s.size());
  return s;
}

ParamBinding textBinding(std::string_view utf8) {
  ParamBinding b;
  size_t units = 0;
  b.buffer = wideBytes(utf8, &units);
  b.cType = SQL_C_WCHAR;
  // nvarchar(n) ends at 4000 units, so longer text is declared as the long type. A character
  // outside the BMP counts as two.
  b.sqlType = units > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
  // Empty text still declares size 1, because drivers may refuse a zero column size; the indicator
  // of 0 bytes keeps the value itself empty.
  b.columnSize = std::max<size_t>(units, 1);
  b.indicator = static_cast<SQLLEN>(b.buffer.size());
  return b;
}

// Precision and scale of a plain decimal literal; false when it is not one
// or does not fit SQL Server's 38 digits.
bool decimalShape(std::string_view s, SQLULEN* precision, SQLSMALLINT* scale) {
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  size_t dot = s.find('.');
  std::string_view intPart = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  if (intPart.empty() && frac.empty()) return false;
  for (std::string_view part : {intPart, frac}) {
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
  }
  while (!intPart.empty() && intPart.front() == '0') intPart.remove_prefix(1);
  // Leading zeros do not count, but an integer part of nothing counts as one digit: "-12.50" has
  // precision 4 and scale 2, "0.05" has 3 and 2.
  size_t p = std::max<size_t>(intPart.size(), 1) + frac.size();
  if (p > 38) return false;
  *precision = p;
  *scale = static_cast<SQLSMALLINT>(frac.size());
  return true;
}

std::string twoDigits(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

}  // namespace

// Cuts the nanoseconds to the seven digits SQL Server keeps, without rounding: 123456789 prints as
// .1234567.
std::string TimeText(const Time& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%07d", t.hour, t.minute, t.second, t.nanos / 100);
  return buf;
}

std::string DateTimeOffsetText(const DateTimeOffset& v) {
  char buf[40];
  const Date& d = v.local.date;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d ", d.year, d.month, d.day);
  int off = v.offsetMinutes;
  // The sign is taken from the whole offset before splitting it, since -30 / 60 is 0 and would
  // lose it: -30 prints as -00:30 and -330 as -05:30.
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return buf + TimeText(v.local.time) + " " + sign + twoDigits(off / 60) + ":" + twoDigits(off % 60);
}

// ODBC reads bound parameters at execution, so whoever binds the returned buffer must keep it
// alive and unmoved until the statement has run. The visitor writes through a reference to b and
// needs an overload for each alternative of Value, or std::visit does not compile.
ParamBinding BindingFor(const Value& v) {
  ParamBinding b;
  struct Visitor {
    ParamBinding& b;
    // A null carries no type of its own, so it is declared as a one-character nvarchar; the
    // indicator alone marks it null and the buffer stays empty.
    void operator()(std::monostate) {
      b.cType = SQL_C_WCHAR;
      b.sqlType = SQL_WVARCHAR;
      b.columnSize = 1;
      b.indicator = SQL_NULL_DATA;
    }
    void operator()(bool x) {
      unsigned char bit = x ? 1 : 0;
      b.cType = SQL_C_BIT;
      b.sqlType = SQL_BIT;
      b.columnSize = 1;
      b.buffer = rawBytes(bit);
      // For fixed-size C types ODBC takes the length from the type, so the indicator only has to
      // avoid the special negative codes.
      b.indicator = 0;
    }
    void operator()(int64_t x) {
      b.cType = SQL_C_SBIGINT;
      b.sqlType = SQL_BIGINT;
      // The largest bigint has 19 digits.
      b.columnSize = 19;
      b.buffer = rawBytes(x);
      b.indicator = 0;
    }
    void operator()(double x) {
      b.cType = SQL_C_DOUBLE;
      b.sqlType = SQL_DOUBLE;
      // Counted in bits: the mantissa of float(53).
      b.columnSize = 53;
      b.buffer = rawBytes(x);
      b.indicator = 0;
    }
    void operator()(const Text& t) { b = textBinding(t.value); }
    void operator()(const Bytes& x) {
      b.cType = SQL_C_BINARY;
      // varbinary(n) ends at 8000 bytes; larger values take the long type.
      b.sqlType = x.value.size() > 8000 ? SQL_LONGVARBINARY : SQL_VARBINARY;
      b.columnSize = std::max<size_t>(x.value.size(), 1);
      b.buffer = x.value;
      b.indicator = static_cast<SQLLEN>(x.value.size());
    }
    void operator()(const Decimal& d) {
      SQLULEN precision = 0;
      SQLSMALLINT scale = 0;
      // A value such as "1E5", or one beyond 38 digits, is sent as text, which leaves the
      // conversion to the server.
      if (!decimalShape(d.value, &precision, &scale)) {
        b = textBinding(d.value);
        return;
      }
      // Sent as characters with the literal's own precision and scale, so no digit passes through
      // binary floating point.
      b.cType = SQL_C_CHAR;
      b.sqlType = SQL_DECIMAL;
      b.columnSize = precision;
      b.decimalDigits = scale;
      b.buffer = d.value;
      b.indicator = static_cast<SQLLEN>(d.value.size());
    }
    void timestamp(const Date& d, const Time& t) {
      SQL_TIMESTAMP_STRUCT ts{};
      ts.year = static_cast<SQLSMALLINT>(d.year);
      ts.month = static_cast<SQLUSMALLINT>(d.month);
      ts.day = static_cast<SQLUSMALLINT>(d.day);
      ts.hour = static_cast<SQLUSMALLINT>(t.hour);
      ts.minute = static_cast<SQLUSMALLINT>(t.minute);
      ts.second = static_cast<SQLUSMALLINT>(t.second);
      // datetime2 keeps 100 ns; finer digits would make drivers refuse the value.
      ts.fraction = static_cast<SQLUINTEGER>(t.nanos / 100 * 100);
      b.cType = SQL_C_TYPE_TIMESTAMP;
      b.sqlType = SQL_TYPE_TIMESTAMP;
      // The length of "2024-03-05 07:08:09.1234567": 19 characters, the dot and 7 digits, matching
      // decimalDigits.
      b.columnSize = 27;
      b.decimalDigits = 7;
      b.buffer = rawBytes(ts);
      b.indicator = static_cast<SQLLEN>(sizeof ts);
    }
    void operator()(const Date& d) { timestamp(d, Time{}); }
    void operator()(const DateTime& dt) { timestamp(dt.date, dt.time); }
    // Sent as text because the standard time struct would drop the fraction; the offset form below
    // has no standard struct at all.
    void operator()(const Time& t) { b = textBinding(TimeText(t)); }
    void operator()(const DateTimeOffset& o) { b = textBinding(DateTimeOffsetText(o)); }
  };
  std::visit(Visitor{b}, v);
  return b;
}

}  // namespace tenvo::db::odbc
