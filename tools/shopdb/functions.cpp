#include "shopdb/functions.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>

#include "shopdb/sql_error.h"
#include "shopdb/sqlite_util.h"

#ifndef SQLITE_SUBTYPE
#define SQLITE_SUBTYPE 0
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

// The declared type an argument spells, parsed once per statement.
const SqlType* typeArg(sqlite3_context* ctx, sqlite3_value** argv) {
  auto* cached = static_cast<SqlType*>(sqlite3_get_auxdata(ctx, 0));
  if (cached) return cached;
  auto* t = new SqlType;
  const char* typeText = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!typeText || !ParseTypeSpec(typeText, t)) {
    delete t;
    raise(ctx, SqlError::Make(msg::kUnknownType, std::string("Cannot find data type ") + (typeText ? typeText : "") + "."));
    return nullptr;
  }
  sqlite3_set_auxdata(ctx, 0, t, [](void* p) { delete static_cast<SqlType*>(p); });
  return static_cast<SqlType*>(sqlite3_get_auxdata(ctx, 0));
}

// shopdb_conv(type, slot, value): a value on its way into a column.
void conv(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqlType* type = typeArg(ctx, argv);
  if (!type) return;
  Cell out;
  if (SqlError e = ConvertCell(arg(argv[2]), *type, {}, &out)) return raise(ctx, e);
  int slot = sqlite3_value_int(argv[1]);
  if (slot >= 0) state(ctx)->convertedRow[slot] = out;
  ResultCell(ctx, out);
}

// shopdb_cast(type, value, style): CAST and CONVERT.
void cast(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const SqlType* type = typeArg(ctx, argv);
  if (!type) return;
  ConvertOptions opts;
  opts.explicitCast = true;
  if (sqlite3_value_type(argv[2]) != SQLITE_NULL) opts.style = sqlite3_value_int(argv[2]);
  Cell out;
  if (SqlError e = ConvertCell(arg(argv[1]), *type, opts, &out)) return raise(ctx, e);
  result(ctx, out);
}

bool numberFromText(const Cell& in, Cell* out) {
  std::string t = in.s;
  size_t a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
  if (a == std::string::npos) return false;
  t = t.substr(a, b - a + 1);
  char* end = nullptr;
  errno = 0;
  long long i = std::strtoll(t.c_str(), &end, 10);
  if (*end == '\0' && errno != ERANGE) {
    *out = Cell::Int(i);
    return true;
  }
  double d = std::strtod(t.c_str(), &end);
  if (*end == '\0' && t.find_first_of("eEnNiI") == std::string::npos) {
    *out = Cell::Real(d);
    return true;
  }
  return false;
}

double asDouble(const Cell& c) {
  return c.kind == Cell::Kind::kInt ? static_cast<double>(c.i) : c.r;
}

Cell momentPlusDays(const Moment& m, double days) {
  Moment r = RoundToDatetimeTicks(AddDays(m, days));
  Cell c = Cell::Text(FormatDateTime(r, 3));
  c.isMoment = true;
  return c;
}

// T-SQL's + and -: numbers add, text concatenates, a date moves by days.
void arithmetic(sqlite3_context* ctx, sqlite3_value** argv, bool add) {
  Cell a = arg(argv[0]), b = arg(argv[1]);
  if (a.IsNull() || b.IsNull()) return sqlite3_result_null(ctx);
  const char* op = add ? "add" : "subtract";
  if (a.kind == Cell::Kind::kBlob || b.kind == Cell::Kind::kBlob) {
    if (add && a.kind == Cell::Kind::kBlob && b.kind == Cell::Kind::kBlob)
      return ResultCell(ctx, Cell::Blob(a.s + b.s));
    return raise(ctx,
                 SqlError::Make(8117, std::string("Operand data type varbinary is invalid for ") + op + " operator."));
  }
  if (a.isMoment || b.isMoment) {
    if (a.isMoment && b.isMoment) return raise(ctx, Unsupported("date minus date"));
    const Cell& date = a.isMoment ? a : b;
    const Cell& days = a.isMoment ? b : a;
    if (!a.isMoment && !add) return raise(ctx, Unsupported("number minus date"));
    Moment m;
    Cell n = days;
    if (!ParseMoment(date.s, &m) || (n.kind == Cell::Kind::kText && !numberFromText(days, &n))) {
      return raise(ctx, SqlError::Make(msg::kDateConversion,
                                       "Conversion failed when converting date and/or time from character string."));
    }
    return result(ctx, momentPlusDays(m, add ? asDouble(n) : -asDouble(n)));
  }
  if (a.kind == Cell::Kind::kText && b.kind == Cell::Kind::kText) {
    if (add) return ResultCell(ctx, Cell::Text(a.s + b.s));
    return raise(ctx, SqlError::Make(8117, "Operand data type varchar is invalid for subtract operator."));
  }
  // A number and text: the text converts to the number's type.
  for (Cell* c : {&a, &b}) {
    if (c->kind == Cell::Kind::kText && !numberFromText(*c, c)) {
      return raise(ctx, SqlError::Make(msg::kConversionFailed, "Conversion failed when converting the varchar value '" +
                                                                   c->s + "' to data type int."));
    }
  }
  if (a.kind == Cell::Kind::kInt && b.kind == Cell::Kind::kInt) {
    int64_t r;
    bool overflow = add ? __builtin_add_overflow(a.i, b.i, &r) : __builtin_sub_overflow(a.i, b.i, &r);
    if (overflow) {
      return raise(ctx, SqlError::Make(msg::kArithmeticOverflow,
                                       "Arithmetic overflow error converting expression to data type bigint."));
    }
    return ResultCell(ctx, Cell::Int(r));
  }
  ResultCell(ctx, Cell::Real(add ? asDouble(a) + asDouble(b) : asDouble(a) - asDouble(b)));
}

void addFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  arithmetic(ctx, argv, true);
}
void subFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  arithmetic(ctx, argv, false);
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

Moment addMonths(Moment m, int64_t months) {
  int y, mo, d;
  CivilFromDays(m.days, &y, &mo, &d);
  int64_t total = y * 12LL + (mo - 1) + months;
  int ny = static_cast<int>(total / 12), nm = static_cast<int>(total % 12) + 1;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (ny % 4 == 0 && ny % 100 != 0) || ny % 400 == 0;
  int last = nm == 2 && leap ? 29 : kDays[nm - 1];
  m.days = DaysFromCivil(ny, nm, std::min(d, last));
  return m;
}

void dateaddFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  Part part = partArg(ctx, argv[0]);
  if (part == Part::kNone) return;
  if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    return sqlite3_result_null(ctx);
  }
  int64_t n = sqlite3_value_int64(argv[1]);
  Moment m;
  if (!momentArg(ctx, argv[2], &m)) return;
  constexpr int64_t kSecond = 1000000000LL;
  switch (part) {
    case Part::kYear: m = addMonths(m, n * 12); break;
    case Part::kQuarter: m = addMonths(m, n * 3); break;
    case Part::kMonth: m = addMonths(m, n); break;
    case Part::kWeek: m.days += n * 7; break;
    case Part::kHour: m = AddNanos(m, n * 3600 * kSecond); break;
    case Part::kMinute: m = AddNanos(m, n * 60 * kSecond); break;
    case Part::kSecond: m = AddNanos(m, n * kSecond); break;
    case Part::kMillisecond: m = AddNanos(m, n * 1000000); break;
    default: m.days += n; break;
  }
  // A date stays a date; anything with a time of day reads back as a datetime.
  std::string in = reinterpret_cast<const char*>(sqlite3_value_text(argv[2]));
  Cell c;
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
  // DATEDIFF counts the boundaries crossed.
  auto ticks = [](const Moment& m, int64_t unit) {
    int64_t t = m.days * (86400000000000LL / unit) + m.nanos / unit;
    return t;
  };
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
    case Part::kHour: r = ticks(b, 3600000000000LL) - ticks(a, 3600000000000LL); break;
    case Part::kMinute: r = ticks(b, 60000000000LL) - ticks(a, 60000000000LL); break;
    case Part::kSecond: r = ticks(b, 1000000000LL) - ticks(a, 1000000000LL); break;
    case Part::kMillisecond: r = ticks(b, 1000000LL) - ticks(a, 1000000LL); break;
    default: r = b.days - a.days; break;
  }
  sqlite3_result_int64(ctx, r);
}

// LEN ignores trailing spaces and counts characters.
void lenFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string s = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  int64_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  sqlite3_result_int64(ctx, n);
}

void rightFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    return sqlite3_result_null(ctx);
  }
  std::string s = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  int64_t n = sqlite3_value_int64(argv[1]);
  if (n < 0) return raise(ctx, SqlError::Make(536, "Invalid length parameter passed to the right function."));
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  size_t keep = std::min<size_t>(static_cast<size_t>(n), starts.size());
  std::string out = keep == 0 ? "" : s.substr(starts[starts.size() - keep]);
  sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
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
void trancountFn(sqlite3_context* ctx, int, sqlite3_value**) {
  sqlite3_result_int(ctx, state(ctx)->tranCount);
}

// ---------------------------------------------------------------- collations

// SQL Server's usual *_CI_AS collations: case-insensitive, and trailing
// spaces do not count ('a' = 'a  ').
std::string_view trimRight(const void* p, int n) {
  std::string_view s(static_cast<const char*>(p), static_cast<size_t>(n));
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

int compareCi(void*, int na, const void* a, int nb, const void* b) {
  std::string_view x = trimRight(a, na), y = trimRight(b, nb);
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    int cx = std::tolower(static_cast<unsigned char>(x[i])), cy = std::tolower(static_cast<unsigned char>(y[i]));
    if (cx != cy) return cx < cy ? -1 : 1;
  }
  return x.size() == y.size() ? 0 : x.size() < y.size() ? -1 : 1;
}

int compareCs(void*, int na, const void* a, int nb, const void* b) {
  std::string_view x = trimRight(a, na), y = trimRight(b, nb);
  int c = x.compare(y);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Dates compare as dates, so '2019-03-05' equals '2019-03-05 00:00:00.000'.
int compareDates(void* withOffset, int na, const void* a, int nb, const void* b) {
  std::string_view x(static_cast<const char*>(a), static_cast<size_t>(na)),
      y(static_cast<const char*>(b), static_cast<size_t>(nb));
  Moment mx, my;
  if (ParseMoment(x, &mx) && ParseMoment(y, &my)) {
    int64_t kx, ky;
    if (withOffset) {
      kx = mx.UtcKey();
      ky = my.UtcKey();
    } else {
      kx = mx.days * 86400000000000LL + mx.nanos;
      ky = my.days * 86400000000000LL + my.nanos;
    }
    return kx < ky ? -1 : kx > ky ? 1 : 0;
  }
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
      {"shopdb_conv", 3, vol | SQLITE_SUBTYPE, conv},
      {"shopdb_cast", 3, det | SQLITE_SUBTYPE, cast},
      {"shopdb_add", 2, det | SQLITE_SUBTYPE, addFn},
      {"shopdb_sub", 2, det | SQLITE_SUBTYPE, subFn},
      {"shopdb_getdate", 0, vol, getdate},
      {"shopdb_getutcdate", 0, vol, getutcdate},
      {"shopdb_dateadd", 3, det | SQLITE_SUBTYPE, dateaddFn},
      {"shopdb_datediff", 3, det, datediffFn},
      {"shopdb_datepart", 2, det, datepartFn},
      {"shopdb_len", 1, det, lenFn},
      {"shopdb_right", 2, det, rightFn},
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
  };
  for (const Fn& f : fns) {
    int rc = sqlite3_create_function_v2(db, f.name, f.args, f.flags, s, f.fn, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  static int withOffset = 1;
  int rc = sqlite3_create_collation_v2(db, "TSQL_CI", SQLITE_UTF8, nullptr, compareCi, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_collation_v2(db, "TSQL_CS", SQLITE_UTF8, nullptr, compareCs, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_collation_v2(db, "TSQL_DT", SQLITE_UTF8, nullptr, compareDates, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_collation_v2(db, "TSQL_DTO", SQLITE_UTF8, &withOffset, compareDates, nullptr);
  return rc;
}

}  // namespace tenvo::shopdb
