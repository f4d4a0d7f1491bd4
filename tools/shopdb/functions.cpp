#include "shopdb/functions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include "shopdb/arithmetic.h"
#include "shopdb/sql_error.h"
#include "shopdb/sqlite_util.h"

#ifndef SQLITE_SUBTYPE
#define SQLITE_SUBTYPE 0
#endif
#ifndef SQLITE_RESULT_SUBTYPE
#define SQLITE_RESULT_SUBTYPE 0
#endif

namespace tenvo::shopdb {

namespace {

SessionState* state(sqlite3_context* ctx) {
  return static_cast<SessionState*>(sqlite3_user_data(ctx));
}

void raise(sqlite3_context* ctx, const SqlError& e) {
  std::string text = EncodeForSqlite(e);
  sqlite3_result_error(ctx, text.c_str(), static_cast<int>(text.size()));
}

Cell arg(sqlite3_value* v) {
  Cell c = ValueCell(v);
  c.isMoment = c.kind == Cell::Kind::kText && sqlite3_value_subtype(v) == kMomentSubtype;
  return c;
}

void result(sqlite3_context* ctx, const Cell& c) {
  ResultCell(ctx, c);
  if (c.isMoment) sqlite3_result_subtype(ctx, kMomentSubtype);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The type argument `index` spells (a type the translator wrote, such as
// 'decimal(18,4)'), or nothing when it is NULL: the translator did not know
// the type. Parsed once per statement where SQLite keeps it.
bool typeArg(sqlite3_context* ctx, sqlite3_value** argv, int index, std::optional<SqlType>* out) {
  out->reset();
  if (sqlite3_value_type(argv[index]) == SQLITE_NULL) return true;
  if (auto* cached = static_cast<SqlType*>(sqlite3_get_auxdata(ctx, index))) {
    *out = *cached;
    return true;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[index]));
  // A kept statement runs many times, and its auxiliary data lasts one run:
  // the type names it passes are read once per thread.
  thread_local std::unordered_map<std::string, SqlType> parsed;
  if (text) {
    auto it = parsed.find(text);
    if (it != parsed.end()) {
      *out = it->second;
      return true;
    }
  }
  SqlType t;
  if (!text || !ParseTypeSpec(text, &t)) {
    raise(ctx, SqlError::Make(msg::kUnknownType, std::string("Cannot find data type ") + (text ? text : "") + "."));
    return false;
  }
  *out = t;
  sqlite3_set_auxdata(ctx, index, new SqlType(t), [](void* p) { delete static_cast<SqlType*>(p); });
  if (parsed.size() >= 4096) parsed.clear();
  parsed.emplace(text, t);
  return true;
}

// shopdb_conv(type, slot, value[, valueType]): a value on its way into a column.
void conv(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::optional<SqlType> type;
  ConvertOptions opts;
  if (!typeArg(ctx, argv, 0, &type) || (argc > 3 && !typeArg(ctx, argv, 3, &opts.from))) return;
  if (!type) return raise(ctx, Unsupported("a conversion without a target type"));
  opts.codePage = state(ctx)->codePage;
  Cell out;
  if (SqlError e = ConvertCell(arg(argv[2]), *type, opts, &out)) return raise(ctx, e);
  int slot = sqlite3_value_int(argv[1]);
  if (slot >= 0) state(ctx)->convertedRow[slot] = out;
  ResultCell(ctx, out);
}

// shopdb_cast(type, value, style[, valueType]): CAST and CONVERT.
void cast(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::optional<SqlType> type;
  ConvertOptions opts;
  if (!typeArg(ctx, argv, 0, &type) || (argc > 3 && !typeArg(ctx, argv, 3, &opts.from))) return;
  if (!type) return raise(ctx, Unsupported("a conversion without a target type"));
  opts.explicitCast = true;
  opts.codePage = state(ctx)->codePage;
  if (sqlite3_value_type(argv[2]) != SQLITE_NULL) opts.style = sqlite3_value_int(argv[2]);
  Cell out;
  if (SqlError e = ConvertCell(arg(argv[1]), *type, opts, &out)) return raise(ctx, e);
  result(ctx, out);
}

// shopdb_add(a, b, typeA, typeB) and its siblings: T-SQL's binary operators,
// given the operand types the translator knew (NULL where it did not).
template <ArithOp op>
void operatorFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Operand a{arg(argv[0]), std::nullopt}, b{arg(argv[1]), std::nullopt};
  if (!typeArg(ctx, argv, 2, &a.type) || !typeArg(ctx, argv, 3, &b.type)) return;
  Cell out;
  if (SqlError e = Operate(op, a, b, &out)) return raise(ctx, e);
  result(ctx, out);
}

// shopdb_datalength(value, type): DATALENGTH, the bytes SQL Server stores
// the value in: text in the code page (national text in UTF-16), binary as
// it is, other types by their storage size. A value of unknown type counts
// by what it holds.
void datalengthFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::optional<SqlType> type;
  if (!typeArg(ctx, argv, 1, &type)) return;
  Cell v = arg(argv[0]);
  if (v.IsNull()) return sqlite3_result_null(ctx);
  int64_t n = 0;
  if (v.kind == Cell::Kind::kBlob) {
    n = static_cast<int64_t>(v.s.size());
  } else if (type && type->Class() != TypeClass::kChar) {
    n = type->StorageLength();
  } else if (v.kind == Cell::Kind::kText) {
    if (type && type->IsNational()) {
      n = 2 * static_cast<int64_t>(Utf16Length(v.s));
    } else {
      const CodePage* page = state(ctx)->codePage;
      size_t bytes = v.s.size();
      if (page) page->Hold(v.s, &bytes);
      n = static_cast<int64_t>(bytes);
    }
  } else if (v.kind == Cell::Kind::kInt) {
    n = v.i >= INT32_MIN && v.i <= INT32_MAX ? 4 : 8;
  } else {
    n = 8;
  }
  sqlite3_result_int64(ctx, n);
}

// shopdb_neg(value, type): unary minus.
void negFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Operand a{arg(argv[0]), std::nullopt};
  if (!typeArg(ctx, argv, 1, &a.type)) return;
  Cell out;
  if (SqlError e = Negate(a, &out)) return raise(ctx, e);
  result(ctx, out);
}

void nowFn(sqlite3_context* ctx, const Moment& m) {
  Cell c = Cell::Text(FormatDateTime(RoundToDatetimeTicks(m), 3));
  c.isMoment = true;
  result(ctx, c);
}
void getdate(sqlite3_context* ctx, int, sqlite3_value**) {
  nowFn(ctx, state(ctx)->statementNow);
}
void getutcdate(sqlite3_context* ctx, int, sqlite3_value**) {
  nowFn(ctx, state(ctx)->statementUtcNow);
}

// Date parts by their T-SQL names and abbreviations.
enum class Part {
  kYear,
  kQuarter,
  kMonth,
  kDayOfYear,
  kDay,
  kWeek,
  kWeekday,
  kHour,
  kMinute,
  kSecond,
  kMillisecond,
  kNone
};

Part partOf(std::string_view p) {
  std::string s = lower(p);
  if (s == "year" || s == "yy" || s == "yyyy") return Part::kYear;
  if (s == "quarter" || s == "qq" || s == "q") return Part::kQuarter;
  if (s == "month" || s == "mm" || s == "m") return Part::kMonth;
  if (s == "dayofyear" || s == "dy" || s == "y") return Part::kDayOfYear;
  if (s == "day" || s == "dd" || s == "d") return Part::kDay;
  if (s == "week" || s == "wk" || s == "ww") return Part::kWeek;
  if (s == "weekday" || s == "dw" || s == "w") return Part::kWeekday;
  if (s == "hour" || s == "hh") return Part::kHour;
  if (s == "minute" || s == "mi" || s == "n") return Part::kMinute;
  if (s == "second" || s == "ss" || s == "s") return Part::kSecond;
  if (s == "millisecond" || s == "ms") return Part::kMillisecond;
  return Part::kNone;
}

bool momentArg(sqlite3_context* ctx, sqlite3_value* v, Moment* m) {
  Cell c = arg(v);
  if (c.kind == Cell::Kind::kText && ParseMoment(c.s, m)) return true;
  raise(ctx, SqlError::Make(msg::kDateConversion,
                            "Conversion failed when converting date and/or time from character string."));
  return false;
}

Part partArg(sqlite3_context* ctx, sqlite3_value* v) {
  const char* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  Part part = partOf(p ? p : "");
  if (part == Part::kNone)
    raise(ctx, SqlError::Make(155, std::string("'") + (p ? p : "") + "' is not a recognized datepart option."));
  return part;
}

int weekday(int64_t days) {
  return static_cast<int>(((days + 4) % 7 + 7) % 7) + 1;
}  // Sunday = 1

int64_t datePart(Part part, const Moment& m) {
  int y, mo, d;
  CivilFromDays(m.days, &y, &mo, &d);
  int64_t secs = m.nanos / 1000000000LL;
  switch (part) {
    case Part::kYear: return y;
    case Part::kQuarter: return (mo - 1) / 3 + 1;
    case Part::kMonth: return mo;
    case Part::kDayOfYear: return m.days - DaysFromCivil(y, 1, 1) + 1;
    case Part::kDay: return d;
    case Part::kWeek: {
      int64_t jan1 = DaysFromCivil(y, 1, 1);
      return (m.days - jan1 + weekday(jan1) - 1) / 7 + 1;
    }
    case Part::kWeekday: return weekday(m.days);
    case Part::kHour: return secs / 3600;
    case Part::kMinute: return secs / 60 % 60;
    case Part::kSecond: return secs % 60;
    case Part::kMillisecond: return m.nanos / 1000000 % 1000;
    default: return 0;
  }
}

void datepartFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Part part = partArg(ctx, argv[0]);
  if (part == Part::kNone) return;
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  Moment m;
  if (!momentArg(ctx, argv[1], &m)) return;
  sqlite3_result_int64(ctx, datePart(part, m));
}

// Moves the date by whole months, keeping the day where the month has it
// (the last day otherwise); false when the year leaves 1..9999.
bool addMonths(Moment* m, int64_t months) {
  int y, mo, d;
  CivilFromDays(m->days, &y, &mo, &d);
  int64_t total = y * 12LL + (mo - 1) + months;
  if (total < 12 || total / 12 > 9999) return false;
  int ny = static_cast<int>(total / 12), nm = static_cast<int>(total % 12) + 1;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (ny % 4 == 0 && ny % 100 != 0) || ny % 400 == 0;
  int last = nm == 2 && leap ? 29 : kDays[nm - 1];
  m->days = DaysFromCivil(ny, nm, std::min(d, last));
  return true;
}

constexpr int64_t kSecondNanos = 1000000000LL;
constexpr int64_t kDayNanos = 86400 * kSecondNanos;

// Adds `count` units of `unit` nanoseconds (a unit that divides a day): whole
// days go to the day count, so that no product leaves 64 bits (a billion
// hours is about 3.6e21 ns).
Moment addUnits(Moment m, int64_t count, int64_t unit) {
  const int64_t perDay = kDayNanos / unit;
  m.days += count / perDay;
  return AddNanos(m, count % perDay * unit);
}

// Whether a DATEADD result stays in its type's range: 0001-01-01 to
// 9999-12-31, datetime from 1753, smalldatetime 1900-01-01 to 2079-06-06;
// a time of day has no date to leave.
bool inDateRange(const Moment& m, const std::optional<SqlType>& type) {
  if (type && type->Class() == TypeClass::kTime) return true;
  int64_t first = kFirstDay, last = kLastDay;
  if (type && type->name == "datetime") first = DaysFromCivil(1753, 1, 1);
  if (type && type->name == "smalldatetime") {
    first = DaysFromCivil(1900, 1, 1);
    last = DaysFromCivil(2079, 6, 6);
  }
  return m.days >= first && m.days <= last;
}

// shopdb_dateadd(part, number, date[, type]): DATEADD, whose result has the
// type of its date argument (datetime for text, as SQL Server converts it).
// Without a type the value's own form decides.
void dateaddFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  Part part = partArg(ctx, argv[0]);
  if (part == Part::kNone) return;
  std::optional<SqlType> type;
  if (argc > 3 && !typeArg(ctx, argv, 3, &type)) return;
  if (type) {
    bool timePart = part == Part::kHour || part == Part::kMinute || part == Part::kSecond ||
                    part == Part::kMillisecond;
    if ((type->Class() == TypeClass::kDate && timePart) || (type->Class() == TypeClass::kTime && !timePart)) {
      const char* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
      return raise(ctx, SqlError::Make(9810, std::string("The datepart ") + (p ? p : "") +
                                                 " is not supported by date function dateadd for data type " +
                                                 type->name + "."));
    }
  }
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    return sqlite3_result_null(ctx);
  }
  // The number is an int, as in SQL Server.
  int64_t n = sqlite3_value_int64(argv[1]);
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
    return raise(ctx, SqlError::Make(msg::kArithmeticOverflow,
                                     "Arithmetic overflow error converting expression to data type int."));
  }
  Moment m;
  if (!momentArg(ctx, argv[2], &m)) return;
  bool inRange = true;
  switch (part) {
    case Part::kYear: inRange = addMonths(&m, n * 12); break;
    case Part::kQuarter: inRange = addMonths(&m, n * 3); break;
    case Part::kMonth: inRange = addMonths(&m, n); break;
    case Part::kWeek: m.days += n * 7; break;
    case Part::kHour: m = addUnits(m, n, 3600 * kSecondNanos); break;
    case Part::kMinute: m = addUnits(m, n, 60 * kSecondNanos); break;
    case Part::kSecond: m = addUnits(m, n, kSecondNanos); break;
    case Part::kMillisecond: m = addUnits(m, n, 1000000); break;
    default: m.days += n; break;
  }
  if (!inRange || !inDateRange(m, type)) {
    return raise(ctx, SqlError::Make(msg::kDateAddOverflow, "Adding a value to a '" +
                                                                (type ? type->name : std::string("datetime")) +
                                                                "' column caused an overflow."));
  }
  Cell c;
  if (type) {
    std::string text = type->Class() == TypeClass::kTime ? FormatTime(m, 7) : FormatDateTime(m, 7);
    if (m.hasOffset) text += " " + FormatOffset(m.offsetMinutes);
    ConvertOptions explicitCast;
    explicitCast.explicitCast = true;
    if (SqlError e = ConvertCell(Cell::Text(text), *type, explicitCast, &c)) return raise(ctx, e);
    return result(ctx, c);
  }
  // A date stays a date; anything with a time of day reads back as a datetime.
  std::string in = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
  if (!m.hasTime && in.size() <= 10) {
    c = Cell::Text(FormatDate(m));
  } else {
    size_t dot = in.find('.');
    int digits = dot == std::string::npos
                     ? 0
                     : static_cast<int>(in.find_first_not_of("0123456789", dot + 1) == std::string::npos
                                            ? in.size() - dot - 1
                                            : in.find_first_not_of("0123456789", dot + 1) - dot - 1);
    c = Cell::Text(digits > 3 ? FormatDateTime(RoundToDigits(m, 7), 7) : FormatDateTime(RoundToDatetimeTicks(m), 3));
  }
  c.isMoment = true;
  result(ctx, c);
}

void datediffFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Part part = partArg(ctx, argv[0]);
  if (part == Part::kNone) return;
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    return sqlite3_result_null(ctx);
  }
  Moment a, b;
  if (!momentArg(ctx, argv[1], &a) || !momentArg(ctx, argv[2], &b)) return;
  // A datetimeoffset counts in UTC; a value without an offset is taken as
  // UTC, as SQL Server converts it to datetimeoffset with +00:00.
  if (a.hasOffset || b.hasOffset) {
    a = a.Utc();
    b = b.Utc();
  }
  // DATEDIFF counts the boundaries crossed. The smallest unit here is the
  // millisecond, so a count from the calendar's start stays far inside 64
  // bits (about 3e14 for 9999-12-31).
  auto ticks = [](const Moment& m, int64_t unit) { return m.days * (kDayNanos / unit) + m.nanos / unit; };
  int64_t r = 0;
  switch (part) {
    case Part::kYear: r = datePart(Part::kYear, b) - datePart(Part::kYear, a); break;
    case Part::kQuarter:
      r = (datePart(Part::kYear, b) * 4 + datePart(Part::kQuarter, b)) -
          (datePart(Part::kYear, a) * 4 + datePart(Part::kQuarter, a));
      break;
    case Part::kMonth:
      r = (datePart(Part::kYear, b) * 12 + datePart(Part::kMonth, b)) -
          (datePart(Part::kYear, a) * 12 + datePart(Part::kMonth, a));
      break;
    case Part::kWeek: {
      auto week = [](int64_t days) {
        int64_t s = days - 3;
        return s >= 0 ? s / 7 : (s - 6) / 7;
      };  // weeks start on Sunday
      r = week(b.days) - week(a.days);
      break;
    }
    case Part::kHour: r = ticks(b, 3600 * kSecondNanos) - ticks(a, 3600 * kSecondNanos); break;
    case Part::kMinute: r = ticks(b, 60 * kSecondNanos) - ticks(a, 60 * kSecondNanos); break;
    case Part::kSecond: r = ticks(b, kSecondNanos) - ticks(a, kSecondNanos); break;
    case Part::kMillisecond: r = ticks(b, 1000000LL) - ticks(a, 1000000LL); break;
    default: r = b.days - a.days; break;
  }
  // The result is an int: 25 days in milliseconds already overflow it.
  if (r < std::numeric_limits<int32_t>::min() || r > std::numeric_limits<int32_t>::max()) {
    return raise(ctx, SqlError::Make(msg::kDateDiffOverflow,
                                     "The datediff function resulted in an overflow. The number of dateparts "
                                     "separating two date/time instances is too large. Try to use datediff with a "
                                     "less precise datepart."));
  }
  sqlite3_result_int64(ctx, r);
}

// ---------------------------------------------------------------- numbers

// The value of a numeric function's argument with its type: the one the
// translator gave, or the value's own (decimal text keeps its digits).
bool numberArg(sqlite3_context* ctx, sqlite3_value** argv, int typeIndex, Operand* out) {
  out->value = arg(argv[0]);
  if (!typeArg(ctx, argv, typeIndex, &out->type)) return false;
  if (out->type) return true;
  ExactNumber x;
  switch (out->value.kind) {
    case Cell::Kind::kInt: MakeType("bigint", {}, false, &out->type.emplace()); break;
    case Cell::Kind::kReal: MakeType("float", {}, false, &out->type.emplace()); break;
    case Cell::Kind::kText:
      if (!ParseExact(out->value.s, &x)) {
        raise(ctx, SqlError::Make(msg::kConvertToNumeric, "Error converting data type varchar to float."));
        return false;
      }
      out->type = DecimalType(std::max(1, x.IntegerDigits() + x.scale), x.scale);
      break;
    default: break;
  }
  return true;
}

// Applies an exact operation to a decimal or money value, an integer one to
// integers (through the same exact number), a double one to floats.
template <class Exact, class Real>
void numericResult(sqlite3_context* ctx, const Operand& x, const SqlType& resultType, Exact exact, Real real) {
  if (x.value.IsNull()) return sqlite3_result_null(ctx);
  if (resultType.Class() == TypeClass::kFloat) {
    return ResultCell(ctx, Cell::Real(real(std::strtod(NumberText(x.value).c_str(), nullptr))));
  }
  ExactNumber v;
  if (!CellToExact(x.value, &v)) {
    return raise(ctx, SqlError::Make(msg::kConvertToNumeric, "Error converting data type varchar to numeric."));
  }
  ExactNumber r = exact(v);
  Cell out;
  if (resultType.Class() == TypeClass::kDecimal) {
    if (SqlError e = ExactToCell(r, resultType, &out)) return raise(ctx, e);
    return ResultCell(ctx, out);
  }
  int64_t whole = 0;
  SqlType target = resultType;
  if (!ExactToInt(r, &whole) || ConvertCell(Cell::Int(whole), target, {}, &out)) {
    return raise(ctx, SqlError::Make(msg::kArithmeticOverflow, "Arithmetic overflow error converting expression to "
                                                               "data type " + resultType.name + "."));
  }
  ResultCell(ctx, out);
}

// shopdb_round(value, length, function, type): ROUND keeps its argument's
// type; a negative length rounds left of the point, a function other than 0
// cuts instead of rounding.
void roundFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Operand x;
  if (!numberArg(ctx, argv, 3, &x)) return;
  if (!x.type) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  int64_t length = sqlite3_value_int64(argv[1]);
  bool cut = sqlite3_value_type(argv[2]) != SQLITE_NULL && sqlite3_value_int64(argv[2]) != 0;
  int places = static_cast<int>(std::clamp<int64_t>(length, -40, 40));
  Rounding rounding = cut ? Rounding::kTowardZero : Rounding::kHalfAwayFromZero;
  SqlType type = *x.type;
  if (type.Class() == TypeClass::kInteger || type.Class() == TypeClass::kBit) {
    MakeType(type.name == "bigint" ? "bigint" : "int", {}, false, &type);
  }
  numericResult(
      ctx, x, type, [&](const ExactNumber& v) { return RoundAt(v, places, rounding); },
      [&](double v) {
        if (places > 15) return v;
        double f = std::pow(10.0, places);
        return (cut ? std::trunc(v * f) : std::round(v * f)) / f;
      });
}

// shopdb_abs, shopdb_floor, shopdb_ceiling, shopdb_sign (value, type).
enum class Unary { kAbs, kFloor, kCeiling, kSign };

template <Unary fn>
void unaryNumberFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Operand x;
  if (!numberArg(ctx, argv, 1, &x)) return;
  if (!x.type) return sqlite3_result_null(ctx);
  SqlType type = *x.type;
  if (type.Class() == TypeClass::kBit || (fn == Unary::kSign && type.Class() == TypeClass::kInteger)) {
    MakeType(type.name == "bigint" ? "bigint" : "int", {}, false, &type);
  }
  if (fn != Unary::kAbs && fn != Unary::kSign && (type.name == "decimal" || type.name == "numeric")) {
    type = DecimalType(type.precision, 0);  // FLOOR and CEILING keep the digits before the point
  }
  if (fn == Unary::kSign && (type.name == "decimal" || type.name == "numeric")) {
    type = DecimalType(std::max(type.precision, type.scale + 1), type.scale);  // room for 1
  }
  numericResult(
      ctx, x, type,
      [&](const ExactNumber& v) {
        if (fn == Unary::kAbs) return v.negative ? Negate(v) : v;
        if (fn == Unary::kSign) return ExactFromInt(v.IsZero() ? 0 : v.negative ? -1 : 1);
        ExactNumber whole = Rescale(v, 0, Rounding::kTowardZero);
        bool fraction = Compare(whole, v) != 0;
        if (fraction && fn == Unary::kFloor && v.negative) whole = Subtract(whole, ExactFromInt(1));
        if (fraction && fn == Unary::kCeiling && !v.negative) whole = Add(whole, ExactFromInt(1));
        return whole;
      },
      [&](double v) {
        switch (fn) {
          case Unary::kAbs: return std::fabs(v);
          case Unary::kFloor: return std::floor(v);
          case Unary::kCeiling: return std::ceil(v);
          default: return v > 0 ? 1.0 : v < 0 ? -1.0 : 0.0;
        }
      });
}

// SUM: integers and decimal text add exactly, reals as doubles; the
// translator converts the result to SUM's type. Also a window function.
struct SumState {
  int64_t rows = 0;
  bool anyReal = false, anyExact = false;
  double real = 0;
  ExactNumber exact;
  int scale = 0;
};
struct SumSlot {
  SumState* state;
};

SumState* sumState(sqlite3_context* ctx, bool create) {
  auto* slot = static_cast<SumSlot*>(sqlite3_aggregate_context(ctx, create ? sizeof(SumSlot) : 0));
  if (!slot) return nullptr;
  if (!slot->state && create) slot->state = new SumState;
  return slot->state;
}

void sumAdd(sqlite3_context* ctx, sqlite3_value** argv, bool add) {
  Cell v = arg(argv[0]);
  if (v.IsNull()) return;
  SumState* s = sumState(ctx, true);
  if (!s) return sqlite3_result_error_nomem(ctx);
  ExactNumber x;
  if (v.kind == Cell::Kind::kReal) {
    s->anyReal = true;
    s->real += add ? v.r : -v.r;
  } else if (CellToExact(v, &x) && v.kind != Cell::Kind::kBlob) {
    s->anyExact = s->anyExact || v.kind == Cell::Kind::kText;
    s->scale = std::max(s->scale, x.scale);
    s->exact = add ? Add(s->exact, x) : Subtract(s->exact, x);
  } else {
    return raise(ctx, SqlError::Make(msg::kInvalidOperand,
                                     std::string("Operand data type ") +
                                         (v.kind == Cell::Kind::kBlob ? "varbinary" : "varchar") +
                                         " is invalid for sum operator."));
  }
  s->rows += add ? 1 : -1;
}

void sumStep(sqlite3_context* ctx, int, sqlite3_value** argv) { sumAdd(ctx, argv, true); }
void sumInverse(sqlite3_context* ctx, int, sqlite3_value** argv) { sumAdd(ctx, argv, false); }

void sumValue(sqlite3_context* ctx) {
  SumState* s = sumState(ctx, false);
  if (!s || s->rows <= 0) return sqlite3_result_null(ctx);
  int64_t whole = 0;
  if (s->anyReal) {
    sqlite3_result_double(ctx, s->real + std::strtod(s->exact.Text().c_str(), nullptr));
  } else if (!s->anyExact && ExactToInt(s->exact, &whole)) {
    sqlite3_result_int64(ctx, whole);
  } else {
    std::string text = Rescale(s->exact, s->scale).Text();
    sqlite3_result_text(ctx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
}

void sumFinal(sqlite3_context* ctx) {
  sumValue(ctx);
  if (auto* slot = static_cast<SumSlot*>(sqlite3_aggregate_context(ctx, 0))) {
    delete slot->state;
    slot->state = nullptr;
  }
}

// shopdb_avg_of(sum, count, type): AVG as SUM divided by COUNT in AVG's type;
// integers and decimals divide as SQL Server divides them, cutting.
void avgOfFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::optional<SqlType> type;
  if (!typeArg(ctx, argv, 2, &type)) return;
  Cell sum = arg(argv[0]);
  int64_t count = sqlite3_value_int64(argv[1]);
  if (sum.IsNull() || count <= 0) return sqlite3_result_null(ctx);
  if (sum.kind == Cell::Kind::kReal || (type && type->Class() == TypeClass::kFloat)) {
    return sqlite3_result_double(ctx, std::strtod(NumberText(sum).c_str(), nullptr) / static_cast<double>(count));
  }
  ExactNumber total, quotient;
  if (!CellToExact(sum, &total)) return sqlite3_result_null(ctx);
  SqlType t;
  if (type) {
    t = *type;
  } else if (sum.kind == Cell::Kind::kInt) {
    MakeType("bigint", {}, false, &t);
  } else {
    t = DecimalType(38, std::max(total.scale, 6));
  }
  Divide(total, ExactFromInt(count), t.Class() == TypeClass::kDecimal ? t.scale : 0, &quotient);
  Cell out;
  int64_t whole = 0;
  if (t.Class() == TypeClass::kDecimal) {
    if (SqlError e = ExactToCell(quotient, t, &out)) return raise(ctx, e);
  } else if (ExactToInt(quotient, &whole)) {
    out = Cell::Int(whole);
  }
  ResultCell(ctx, out);
}

// ---------------------------------------------------------------- text

// A text argument with its length: text may hold NUL characters.
std::string_view textArg(sqlite3_value* v) {
  const unsigned char* p = sqlite3_value_text(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)))
           : std::string_view();
}

bool isNull(sqlite3_value* v) { return sqlite3_value_type(v) == SQLITE_NULL; }

void resultText(sqlite3_context* ctx, const std::string& s) {
  sqlite3_result_text(ctx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
}

// The comparison a collation argument names (a SQLite collation name), the
// database's when it is NULL.
TextCompare compareArg(sqlite3_context* ctx, sqlite3_value* v) {
  return isNull(v) ? state(ctx)->compare : CompareOfSqlite(textArg(v));
}

void upperFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0])) return sqlite3_result_null(ctx);
  resultText(ctx, UpperText(textArg(argv[0])));
}

void lowerFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0])) return sqlite3_result_null(ctx);
  resultText(ctx, LowerText(textArg(argv[0])));
}

// LEN ignores trailing spaces and counts UTF-16 units.
void lenFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0])) return sqlite3_result_null(ctx);
  std::string_view s = textArg(argv[0]);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  sqlite3_result_int64(ctx, static_cast<int64_t>(Utf16Length(s)));
}

// The units first..last (1-based, last excluded) of a value, clamped to it;
// binary values count bytes.
void sliceResult(sqlite3_context* ctx, sqlite3_value* v, int64_t first, int64_t last) {
  if (sqlite3_value_type(v) == SQLITE_BLOB) {
    int64_t n = sqlite3_value_bytes(v);
    int64_t a = std::clamp<int64_t>(first, 1, n + 1), b = std::clamp<int64_t>(last, a, n + 1);
    const char* p = static_cast<const char*>(sqlite3_value_blob(v));
    return sqlite3_result_blob(ctx, b > a ? p + a - 1 : "", static_cast<int>(b - a), SQLITE_TRANSIENT);
  }
  std::u16string u = ToUtf16(textArg(v));
  int64_t n = static_cast<int64_t>(u.size());
  int64_t a = std::clamp<int64_t>(first, 1, n + 1), b = std::clamp<int64_t>(last, a, n + 1);
  resultText(ctx, FromUtf16(std::u16string_view(u).substr(static_cast<size_t>(a - 1), static_cast<size_t>(b - a))));
}

void substringFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1]) || isNull(argv[2])) return sqlite3_result_null(ctx);
  int64_t start = sqlite3_value_int64(argv[1]), length = sqlite3_value_int64(argv[2]);
  if (length < 0) return raise(ctx, SqlError::Make(537, "Invalid length parameter passed to the substring function."));
  sliceResult(ctx, argv[0], start, start + length);
}

void leftFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1])) return sqlite3_result_null(ctx);
  int64_t n = sqlite3_value_int64(argv[1]);
  if (n < 0) return raise(ctx, SqlError::Make(536, "Invalid length parameter passed to the left function."));
  sliceResult(ctx, argv[0], 1, 1 + n);
}

void rightFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1])) return sqlite3_result_null(ctx);
  int64_t n = sqlite3_value_int64(argv[1]);
  if (n < 0) return raise(ctx, SqlError::Make(536, "Invalid length parameter passed to the right function."));
  int64_t size = sqlite3_value_type(argv[0]) == SQLITE_BLOB ? sqlite3_value_bytes(argv[0])
                                                            : static_cast<int64_t>(Utf16Length(textArg(argv[0])));
  sliceResult(ctx, argv[0], std::max<int64_t>(1, size - n + 1), size + 1);
}

// STUFF(text, start, length, replacement): NULL when start is outside the
// text or length is negative.
void stuffFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1]) || isNull(argv[2])) return sqlite3_result_null(ctx);
  std::u16string u = ToUtf16(textArg(argv[0]));
  int64_t start = sqlite3_value_int64(argv[1]), length = sqlite3_value_int64(argv[2]);
  if (start < 1 || start > static_cast<int64_t>(u.size()) || length < 0) return sqlite3_result_null(ctx);
  size_t at = static_cast<size_t>(start - 1);
  size_t cut = static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(u.size() - at)));
  u.replace(at, cut, ToUtf16(textArg(argv[3])));
  resultText(ctx, FromUtf16(u));
}

// shopdb_replicate(text, count, type): stops at 8000 bytes (4000 units of
// national text) unless the type is a max type, as SQL Server cuts it.
void replicateFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1])) return sqlite3_result_null(ctx);
  std::optional<SqlType> type;
  if (!typeArg(ctx, argv, 2, &type)) return;
  int64_t count = sqlite3_value_int64(argv[1]);
  if (count < 0) return sqlite3_result_null(ctx);
  std::u16string one = ToUtf16(textArg(argv[0])), out;
  bool national = type && type->IsNational();
  bool limited = !type || type->length >= 0;
  const CodePage* page = national ? nullptr : state(ctx)->codePage;
  size_t unitBytes = 0;  // bytes of one copy in the code page
  if (page) unitBytes = page->ByteLength(textArg(argv[0]));
  size_t bytes = 0;
  for (int64_t k = 0; k < count && !one.empty(); ++k) {
    if (limited && (national ? out.size() + one.size() > 4000 : bytes + unitBytes > 8000)) {
      // The last copy that does not fit whole is cut, unit by unit.
      for (char16_t c : one) {
        size_t width = national ? 1 : (page ? page->ByteLength(FromUtf16(std::u16string_view(&c, 1))) : 1);
        if (national ? out.size() + 1 > 4000 : bytes + width > 8000) break;
        out += c;
        bytes += width;
      }
      break;
    }
    out += one;
    bytes += unitBytes;
    if (out.size() > (1u << 28)) return sqlite3_result_error_toobig(ctx);
  }
  resultText(ctx, FromUtf16(out));
}

// Where `find` starts in `in` at or after unit `from` (0-based), or npos.
size_t findUnits(TextCompare c, std::u16string_view in, std::u16string_view find, size_t from) {
  if (find.empty()) return std::u16string_view::npos;
  for (size_t i = from; i + find.size() <= in.size(); ++i) {
    size_t k = 0;
    while (k < find.size() && SameUnit(c, find[k], in[i + k])) ++k;
    if (k == find.size()) return i;
  }
  return std::u16string_view::npos;
}

// shopdb_charindex(find, in, start, collation): the UTF-16 position, 0 when
// not found.
void charindexFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1])) return sqlite3_result_null(ctx);
  int64_t start = isNull(argv[2]) ? 1 : sqlite3_value_int64(argv[2]);
  std::u16string find = ToUtf16(textArg(argv[0])), in = ToUtf16(textArg(argv[1]));
  size_t from = static_cast<size_t>(std::max<int64_t>(start, 1) - 1);
  size_t at = from > in.size() ? std::u16string_view::npos : findUnits(compareArg(ctx, argv[3]), in, find, from);
  sqlite3_result_int64(ctx, at == std::u16string_view::npos ? 0 : static_cast<int64_t>(at + 1));
}

// shopdb_replace(text, find, replacement, collation).
void replaceFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1]) || isNull(argv[2])) return sqlite3_result_null(ctx);
  std::u16string in = ToUtf16(textArg(argv[0])), find = ToUtf16(textArg(argv[1]));
  if (find.empty()) return resultText(ctx, std::string(textArg(argv[0])));
  std::u16string with = ToUtf16(textArg(argv[2])), out;
  TextCompare c = compareArg(ctx, argv[3]);
  size_t from = 0;
  for (size_t at; (at = findUnits(c, in, find, from)) != std::u16string_view::npos; from = at + find.size()) {
    out.append(in, from, at - from);
    out += with;
  }
  out.append(in, from, std::u16string::npos);
  resultText(ctx, FromUtf16(out));
}

// CHAR(n): the byte n of the database's code page; NCHAR(n): the UTF-16 unit n.
void charFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0])) return sqlite3_result_null(ctx);
  int64_t n = sqlite3_value_int64(argv[0]);
  if (n < 0 || n > 255) return sqlite3_result_null(ctx);
  std::string byte(1, static_cast<char>(n));
  const CodePage* page = state(ctx)->codePage;
  resultText(ctx, n < 0x80 || !page ? byte : page->Decode(byte));
}

void ncharFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (isNull(argv[0])) return sqlite3_result_null(ctx);
  int64_t n = sqlite3_value_int64(argv[0]);
  if (n < 0 || n > 0xFFFF) return sqlite3_result_null(ctx);
  char16_t unit = static_cast<char16_t>(n);
  resultText(ctx, FromUtf16(std::u16string_view(&unit, 1)));
}

// UNICODE(text): the first UTF-16 unit.
void unicodeFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::u16string u = isNull(argv[0]) ? std::u16string() : ToUtf16(textArg(argv[0]));
  if (u.empty()) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, u[0]);
}

// shopdb_pattern(pattern, flags): see kLikeNational.
void patternFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_result_value(ctx, argv[0]);
  sqlite3_result_subtype(ctx, static_cast<unsigned>(sqlite3_value_int(argv[1])));
}

// like(pattern, text[, escape]): T-SQL's LIKE, under the collation the
// pattern is marked with (the database's when it has no mark).
void likeFn(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (isNull(argv[0]) || isNull(argv[1]) || (argc > 2 && isNull(argv[2]))) return sqlite3_result_null(ctx);
  unsigned mark = sqlite3_value_subtype(argv[0]);
  TextCompare c = (mark & 7) ? static_cast<TextCompare>(mark & 7) : state(ctx)->compare;
  std::optional<char16_t> escape;
  if (argc > 2) {
    std::u16string e = ToUtf16(textArg(argv[2]));
    if (e.size() != 1) {
      return raise(ctx, SqlError::Make(506, "The invalid escape character \"" + std::string(textArg(argv[2])) +
                                                "\" was specified in a LIKE predicate."));
    }
    escape = e[0];
  }
  sqlite3_result_int(
      ctx, LikeMatch(c, ToUtf16(textArg(argv[0])), ToUtf16(textArg(argv[1])), escape, (mark & kLikeNational) != 0));
}

void newidFn(sqlite3_context* ctx, int, sqlite3_value**) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-4%03X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>(0x8000 | (b >> 48 & 0x3FFF)),
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  sqlite3_result_text(ctx, buf, -1, SQLITE_TRANSIENT);
}

// OBJECT_ID's argument: [dbo].[T], dbo.T or T names T; another schema names
// nothing the emulator has.
void objnameFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string s = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::vector<std::string> parts{""};
  char close = 0;
  for (char c : s) {
    if (close) {
      if (c == close) {
        close = 0;
      } else {
        parts.back() += c;
      }
    } else if (c == '[') {
      close = ']';
    } else if (c == '"') {
      close = '"';
    } else if (c == '.') {
      parts.emplace_back();
    } else if (c != ' ') {
      parts.back() += c;
    }
  }
  if (parts.size() >= 2 && !parts[parts.size() - 2].empty() && lower(parts[parts.size() - 2]) != "dbo") {
    return sqlite3_result_null(ctx);
  }
  sqlite3_result_text(ctx, parts.back().c_str(), -1, SQLITE_TRANSIENT);
}

void objectpropertyFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    return sqlite3_result_null(ctx);
  }
  std::string type = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  std::string prop = lower(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
  int r;
  if (prop == "isprimarykey")
    r = type == "PK";
  else if (prop == "isusertable" || prop == "istable")
    r = type == "U";
  else if (prop == "isuniquecnst")
    r = type == "UQ";
  else if (prop == "isconstraint")
    r = type == "PK" || type == "UQ";
  else if (prop == "isview" || prop == "isprocedure" || prop == "istrigger")
    r = 0;
  else
    return raise(ctx, Unsupported("OBJECTPROPERTY property '" + prop + "'"));
  sqlite3_result_int(ctx, r);
}

void txidFn(sqlite3_context* ctx, int, sqlite3_value**) {
  SessionState* s = state(ctx);
  std::string id = s->txToken + ":" + std::to_string(s->txSequence);
  sqlite3_result_text(ctx, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
}

// The next identity value of a table. It runs a statement of its own inside
// the INSERT that calls it; the counter lives in shopdb_objects so every
// connection shares it.
void nextIdentityFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  Stmt s(
      db,
      "UPDATE shopdb_objects SET sdb_identity = CASE WHEN sdb_identity IS NULL "
      "THEN (SELECT sdb_seed FROM shopdb_columns WHERE sdb_object = ?1 AND sdb_identity = 1) "
      "ELSE sdb_identity + (SELECT sdb_increment FROM shopdb_columns WHERE sdb_object = ?1 AND sdb_identity = 1) END "
      "WHERE sdb_id = ?1 RETURNING sdb_identity");
  s.Bind(1, sqlite3_value_int64(argv[0]));
  if (s.Step() != SQLITE_ROW) return sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
  int64_t v = s.Int(0);
  s.Step();
  state(ctx)->lastIdentity = v;
  sqlite3_result_int64(ctx, v);
}

// An explicit identity value (IDENTITY_INSERT ON) moves the counter past it.
void identitySeenFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[1]) != SQLITE_NULL) {
    sqlite3* db = sqlite3_context_db_handle(ctx);
    Stmt s(db, "UPDATE shopdb_objects SET sdb_identity = max(coalesce(sdb_identity, ?2), ?2) WHERE sdb_id = ?1");
    s.Bind(1, sqlite3_value_int64(argv[0])).Bind(2, sqlite3_value_int64(argv[1]));
    if (s.Step() != SQLITE_DONE) return sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
    state(ctx)->lastIdentity = sqlite3_value_int64(argv[1]);
  }
  sqlite3_result_value(ctx, argv[1]);
}

void scopeIdentityFn(sqlite3_context* ctx, int, sqlite3_value**) {
  auto& v = state(ctx)->lastIdentity;
  if (v) {
    sqlite3_result_int64(ctx, *v);
  } else {
    sqlite3_result_null(ctx);
  }
}

void nextRowVersionFn(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  Stmt s(db, "UPDATE shopdb_meta SET sdb_value = sdb_value + 1 WHERE sdb_name = 'rowversion' RETURNING sdb_value");
  if (s.Step() != SQLITE_ROW) return sqlite3_result_error(ctx, sqlite3_errmsg(db), -1);
  int64_t v = s.Int(0);
  s.Step();
  unsigned char bytes[8];
  for (int k = 7; k >= 0; --k, v >>= 8) bytes[k] = static_cast<unsigned char>(v & 0xFF);
  sqlite3_result_blob(ctx, bytes, 8, SQLITE_TRANSIENT);
}

void rowcountFn(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int64(ctx, state(ctx)->rowCount);
}
void errorFn(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, state(ctx)->lastError); }
void spidFn(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_int(ctx, state(ctx)->spid); }

// shopdb_error_info(what): ERROR_NUMBER() ('number'), ERROR_MESSAGE(), ...
// of the error the innermost CATCH block handles; NULL outside one.
void errorInfoFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::vector<CaughtError>& caught = state(ctx)->caught;
  const char* what = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (caught.empty() || !what) return sqlite3_result_null(ctx);
  const CaughtError& c = caught.back();
  std::string_view w = what;
  if (w == "number") return sqlite3_result_int(ctx, c.error.number);
  if (w == "severity") return sqlite3_result_int(ctx, c.error.severity);
  if (w == "state") return sqlite3_result_int(ctx, c.error.state);
  if (w == "line") return sqlite3_result_int(ctx, c.line);
  if (w == "message") {
    return sqlite3_result_text(ctx, c.error.message.c_str(), static_cast<int>(c.error.message.size()),
                               SQLITE_TRANSIENT);
  }
  sqlite3_result_null(ctx);  // procedure: a batch has none
}
void trancountFn(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int(ctx, state(ctx)->tranCount);
}

// ---------------------------------------------------------------- collations

// Text compares as the collation's kind says; the SQLite collation's user
// data is the TextCompare.
int compareText(void* kind, int na, const void* a, int nb, const void* b) {
  return CompareText(*static_cast<const TextCompare*>(kind),
                     std::string_view(static_cast<const char*>(a), static_cast<size_t>(na)),
                     std::string_view(static_cast<const char*>(b), static_cast<size_t>(nb)));
}

// Dates compare as dates, so '2019-03-05' equals '2019-03-05 00:00:00.000';
// datetimeoffset values compare as the instants they name.
int compareDates(void* withOffset, int na, const void* a, int nb, const void* b) {
  std::string_view x(static_cast<const char*>(a), static_cast<size_t>(na)),
      y(static_cast<const char*>(b), static_cast<size_t>(nb));
  Moment mx, my;
  if (ParseMoment(x, &mx) && ParseMoment(y, &my)) {
    return withOffset ? CompareMoments(mx.Utc(), my.Utc()) : CompareMoments(mx, my);
  }
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// decimal and money values are exact text: they compare as the numbers they
// spell, before any text that spells none.
int compareDecimals(void*, int na, const void* a, int nb, const void* b) {
  std::string_view x(static_cast<const char*>(a), static_cast<size_t>(na)),
      y(static_cast<const char*>(b), static_cast<size_t>(nb));
  ExactNumber ex, ey;
  bool nx = ParseExact(x, &ex), ny = ParseExact(y, &ey);
  if (nx && ny) return Compare(ex, ey);
  if (nx != ny) return nx ? -1 : 1;
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

int RegisterFunctions(sqlite3* db, SessionState* s) {
  struct Fn {
    const char* name;
    int args;
    int flags;
    void (*fn)(sqlite3_context*, int, sqlite3_value**);
  };
  const int det = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  const int vol = SQLITE_UTF8;
  const Fn fns[] = {
      // Files made before the value types were passed call these with 3 arguments.
      {"shopdb_conv", 3, vol | SQLITE_SUBTYPE, conv},
      {"shopdb_conv", 4, vol | SQLITE_SUBTYPE, conv},
      {"shopdb_cast", 3, det | SQLITE_SUBTYPE, cast},
      {"shopdb_cast", 4, det | SQLITE_SUBTYPE, cast},
      {"shopdb_add", 4, det | SQLITE_SUBTYPE, operatorFn<ArithOp::kAdd>},
      {"shopdb_sub", 4, det | SQLITE_SUBTYPE, operatorFn<ArithOp::kSubtract>},
      {"shopdb_mul", 4, det | SQLITE_SUBTYPE, operatorFn<ArithOp::kMultiply>},
      {"shopdb_div", 4, det | SQLITE_SUBTYPE, operatorFn<ArithOp::kDivide>},
      {"shopdb_mod", 4, det | SQLITE_SUBTYPE, operatorFn<ArithOp::kModulo>},
      {"shopdb_neg", 2, det | SQLITE_SUBTYPE, negFn},
      {"shopdb_round", 4, det, roundFn},
      {"shopdb_abs", 2, det, unaryNumberFn<Unary::kAbs>},
      {"shopdb_floor", 2, det, unaryNumberFn<Unary::kFloor>},
      {"shopdb_ceiling", 2, det, unaryNumberFn<Unary::kCeiling>},
      {"shopdb_sign", 2, det, unaryNumberFn<Unary::kSign>},
      {"shopdb_avg_of", 3, det, avgOfFn},
      {"shopdb_getdate", 0, vol, getdate},
      {"shopdb_getutcdate", 0, vol, getutcdate},
      {"shopdb_dateadd", 3, det | SQLITE_SUBTYPE, dateaddFn},
      {"shopdb_dateadd", 4, det | SQLITE_SUBTYPE, dateaddFn},
      {"shopdb_datediff", 3, det, datediffFn},
      {"shopdb_datepart", 2, det, datepartFn},
      {"shopdb_len", 1, det, lenFn},
      {"shopdb_right", 2, det, rightFn},
      {"shopdb_left", 2, det, leftFn},
      {"shopdb_substring", 3, det, substringFn},
      {"shopdb_upper", 1, det, upperFn},
      {"shopdb_lower", 1, det, lowerFn},
      {"shopdb_datalength", 2, det, datalengthFn},
      {"shopdb_stuff", 4, det, stuffFn},
      {"shopdb_replicate", 3, det, replicateFn},
      {"shopdb_charindex", 4, det, charindexFn},
      {"shopdb_replace", 4, det, replaceFn},
      {"shopdb_char", 1, det, charFn},
      {"shopdb_nchar", 1, det, ncharFn},
      {"shopdb_unicode", 1, det, unicodeFn},
      {"shopdb_pattern", 2, det | SQLITE_RESULT_SUBTYPE, patternFn},
      {"like", 2, det | SQLITE_SUBTYPE, likeFn},
      {"like", 3, det | SQLITE_SUBTYPE, likeFn},
      {"shopdb_newid", 0, vol, newidFn},
      {"shopdb_objname", 1, det, objnameFn},
      {"shopdb_objectproperty", 2, det, objectpropertyFn},
      {"shopdb_txid", 0, vol, txidFn},
      {"shopdb_next_identity", 1, vol, nextIdentityFn},
      {"shopdb_identity_seen", 2, vol, identitySeenFn},
      {"shopdb_scope_identity", 0, vol, scopeIdentityFn},
      {"shopdb_next_rowversion", 0, vol, nextRowVersionFn},
      {"shopdb_rowcount", 0, vol, rowcountFn},
      {"shopdb_trancount", 0, vol, trancountFn},
      {"shopdb_error", 0, vol, errorFn},
      {"shopdb_spid", 0, det, spidFn},
      {"shopdb_error_info", 1, vol, errorInfoFn},
  };
  for (const Fn& f : fns) {
    int rc = sqlite3_create_function_v2(db, f.name, f.args, f.flags, s, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  int rc = sqlite3_create_window_function(db, "shopdb_sum", 1, det, nullptr, sumStep, sumFinal, sumValue,
                                          sumInverse, nullptr);
  if (rc != SQLITE_OK) return rc;
  static int withOffset = 1;
  static TextCompare kinds[] = {TextCompare::kCiAs, TextCompare::kCsAs, TextCompare::kCiAi, TextCompare::kCsAi,
                                TextCompare::kBinary2};
  for (TextCompare& kind : kinds) {
    std::string name(SqliteCollation(kind));
    if (rc == SQLITE_OK) rc = sqlite3_create_collation_v2(db, name.c_str(), SQLITE_UTF8, &kind, compareText, nullptr);
  }
  if (rc == SQLITE_OK) rc = sqlite3_create_collation_v2(db, "TSQL_DT", SQLITE_UTF8, nullptr, compareDates, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_collation_v2(db, "TSQL_DTO", SQLITE_UTF8, &withOffset, compareDates, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_collation_v2(db, "TSQL_DEC", SQLITE_UTF8, nullptr, compareDecimals, nullptr);
  return rc;
}

}  // namespace tenvo::shopdb
