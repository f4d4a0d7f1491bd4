/*
 * Describes SQL Server's data types and converts values between them under SQL Server's rules. A
 * type name with its arguments goes through MakeType, which settles length, precision and scale;
 * the two parsers of type text end there as well. ConvertCell then picks a conversion by the
 * target's class, and the class also decides a column's SQLite affinity and collation. Decimals,
 * dates, times and uniqueidentifiers are held as canonical text, so the writers here and the
 * collations that compare that text depend on one another. CellFromParam brings client values into
 * this form and ReadCell turns cells back into client values. Failures come back as a SqlError,
 * which callers test before using the output.
 */
#include "shopdb/sql_type.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include "shopdb/datetime.h"
#include "shopdb/decimal_text.h"
#include "shopdb/text_compare.h"

namespace tenvo::shopdb {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters: a byte of 0x80 or above may be a negative char, which std::tolower must not
  // be given.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

// Byte length of the longest start of `s` that has at most `units` UTF-16 units.
size_t prefixBytes(std::string_view s, size_t units) {
  size_t i = 0;
  for (size_t seen = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Continuation bytes are passed over without counting, so the loop can stop only at the first
    // byte of a character and a cut never splits one.
    if ((c & 0xC0) != 0x80) {
      // A four-byte UTF-8 character is a surrogate pair in UTF-16. With one unit allowed and such
      // a character first, seen becomes 2 and the result is 0 bytes.
      seen += c >= 0xF0 ? 2 : 1;
      if (seen > units) break;
    }
  }
  return i;
}

// Compares exact lower-case names, as MakeType leaves them; "NVARCHAR" would not be recognised.
bool isNational(std::string_view name) {
  return name == "nchar" || name == "nvarchar" || name == "ntext" || name == "sysname" || name == "xml";
}

// The longest start of `text` that fits in `bytes` bytes of the code page: a
// double-byte character that would not fit whole is left out.
std::string cutToBytes(const std::string& text, const CodePage& page, size_t bytes) {
  size_t used = 0, end = 0;
  while (end < text.size()) {
    size_t next = end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    // ASCII counts as one byte without asking the code page. Cutting "a中" to 2 bytes of code page
    // 936 gives 1 for "a", then 1 + 2 = 3, which is too many, so only "a" stays and one byte is
    // left over.
    size_t width = static_cast<unsigned char>(text[end]) < 0x80 ? 1 : page.ByteLength(text.substr(end, next - end));
    if (used + width > bytes) break;
    used += width;
    end = next;
  }
  return text.substr(0, end);
}

// The code page of a text type's bytes: UTF-16LE for the national types,
// the database's for the others (none known: nullptr).
const CodePage* bytesPage(const SqlType& t, const ConvertOptions& opts) {
  return isNational(t.name) ? CodePage::Find(kUtf16CodePage) : opts.codePage;
}

// The name error messages give the text a value came as: its type's when
// the value is known to be text of a national or fixed type, else varchar.
std::string_view textName(const ConvertOptions& opts) {
  if (!opts.from || opts.from->Class() != TypeClass::kChar) return "varchar";
  if (opts.from->name == "sysname") return "nvarchar";
  return opts.from->name;
}

SqlError conversionFailed(std::string_view value, const SqlType& to, std::string_view from = "varchar") {
  return SqlError::Make(msg::kConversionFailed, "Conversion failed when converting the " + std::string(from) +
                                                    " value '" + std::string(value) + "' to data type " + to.name +
                                                    ".");
}

// An integer that does not fit tinyint or smallint: error 220, which names
// the value; int and bigint report 8115.
SqlError integerOverflow(int64_t v, const SqlType& to) {
  if (to.name == "tinyint" || to.name == "smallint") {
    return SqlError::Make(msg::kIntegerTypeOverflow, "Arithmetic overflow error for data type " + to.name +
                                                         ", value = " + std::to_string(v) + ".");
  }
  return SqlError::Make(msg::kArithmeticOverflow,
                        "Arithmetic overflow error converting expression to data type " + to.name + ".");
}

SqlError overflow(std::string_view from, const SqlType& to) {
  // Both spellings of the type are called numeric in these messages.
  std::string target = to.name == "decimal" ? "numeric" : to.name;
  return SqlError::Make(msg::kArithmeticOverflow,
                        "Arithmetic overflow error converting " + std::string(from) + " to data type " + target + ".");
}

SqlError dateFailed() {
  return SqlError::Make(msg::kDateConversion,
                        "Conversion failed when converting date and/or time from character string.");
}

bool IsMoneyName(std::string_view name) {
  return name == "money" || name == "smallmoney";
}

// Names the source by how the cell is stored, not by a declared type: a bigint is called int, a
// float numeric, and a date held as text varchar.
std::string_view sourceName(const Cell& c) {
  switch (c.kind) {
    case Cell::Kind::kInt: return "int";
    case Cell::Kind::kReal: return "numeric";
    case Cell::Kind::kBlob: return "varbinary";
    default: return "varchar";
  }
}

// Takes an optional sign and digits, with blanks around them. A point, an exponent or a lone sign
// makes it return false, so '12.5' is no integer here.
bool parseInteger(std::string_view text, int64_t* out) {
  std::string t = trim(text);
  if (t.empty()) {
    *out = 0;  // SQL Server converts '' to 0
    return true;
  }
  size_t i = 0;
  if (t[0] == '+' || t[0] == '-') i = 1;
  if (i == t.size()) return false;
  // Checked by hand because strtoll stops quietly at the first character it cannot use and would
  // read "12abc" as 12.
  for (size_t k = i; k < t.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would be
  // mistaken for a new one.
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

bool integerInRange(std::string_view name, long double v) {
  if (name == "tinyint") return v >= 0 && v <= 255;
  if (name == "smallint") return v >= -32768 && v <= 32767;
  if (name == "int") return v >= -2147483648.0L && v <= 2147483647.0L;
  // Names other than the three above get the 64-bit range. The upper bound is strict because 2^63
  // is one more than an int64_t holds, and casting it would be undefined.
  return v >= -9223372036854775808.0L && v < 9223372036854775808.0L;
}

// Needs 16 bytes, which the caller has checked. Bytes 33 22 11 00 55 44 77 66 88 99 ... come out
// as 00112233-4455-6677-8899-..., the last two groups in stored order.
std::string guidFromBytes(std::string_view b) {
  // SQL Server keeps the first three groups little-endian.
  static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string out;
  char buf[4];
  for (int k = 0; k < 16; ++k) {
    if (k == 4 || k == 6 || k == 8 || k == 10) out += '-';
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(b[kOrder[k]]));
    out += buf;
  }
  return out;
}

// Accepts the 36-character form with or without braces. The result is upper-case, as guidFromBytes
// writes it, so a value has the same text whichever way it came in. On failure the output is left
// alone.
bool canonicalGuid(std::string_view text, std::string* out) {
  std::string t = trim(text);
  // 38 is the 36 characters plus both braces; with one brace alone the length test below fails.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36) return false;
  for (size_t k = 0; k < t.size(); ++k) {
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? t[k] != '-' : !std::isxdigit(static_cast<unsigned char>(t[k]))) return false;
    t[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(t[k])));
  }
  *out = t;
  return true;
}

// Fills from the last byte backwards: 258 in 8 bytes is six zero bytes, then 01 and 02. The right
// shift keeps the sign, so -1 becomes all FF.
std::string bigEndian(int64_t v, int bytes) {
  std::string out(static_cast<size_t>(bytes), '\0');
  for (int k = bytes - 1; k >= 0; --k) {
    out[static_cast<size_t>(k)] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
  return out;
}

// CONVERT(varchar, <date>, style) for the styles scripts commonly use.
// `digits` is the fractional-second digits of styles 21, 121 and 126: 3 for
// datetime, the type's scale for datetime2 and datetimeoffset.
bool formatStyle(const Moment& m, int style, int digits, std::string* out) {
  int y, mo, d;
  CivilFromDays(m.days, &y, &mo, &d);
  // nanos counts from midnight, so the clock parts are simple divisions and need no calendar.
  int64_t secs = m.nanos / 1000000000LL;
  int h = static_cast<int>(secs / 3600), mi = static_cast<int>(secs / 60 % 60), s = static_cast<int>(secs % 60);
  char buf[64];
  char fraction[16] = "";
  // Cuts the nanoseconds to the wanted digits without rounding. With 3 digits the divisor is
  // 1000000, so 123456700 prints as ".123". With 0 digits the text stays empty and no point
  // appears.
  if (digits > 0) {
    int64_t divisor = 1;
    for (int k = digits; k < 9; ++k) divisor *= 10;
    std::snprintf(fraction, sizeof fraction, ".%0*lld", std::min(digits, 9),
                  static_cast<long long>(m.nanos % 1000000000LL / divisor));
  }
  switch (style) {
    case 0:
    case 100: {
      static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
      // Hours 0 and 12 both show as 12: 00:05 is 12:05AM and 13:05 is 1:05PM. Day and hour are
      // padded with a blank, as in "Jan  5 2024  9:07AM".
      int h12 = h % 12 == 0 ? 12 : h % 12;
      std::snprintf(buf, sizeof buf, "%s %2d %04d %2d:%02d%s", kMonths[mo - 1], d, y, h12, mi, h < 12 ? "AM" : "PM");
      break;
    }
    case 20:
    case 120: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, mo, d, h, mi, s); break;
    case 21:
    case 121: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d%s", y, mo, d, h, mi, s, fraction); break;
    case 126: std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%s", y, mo, d, h, mi, s, fraction); break;
    case 23: std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d); break;
    case 102: std::snprintf(buf, sizeof buf, "%04d.%02d.%02d", y, mo, d); break;
    case 111: std::snprintf(buf, sizeof buf, "%04d/%02d/%02d", y, mo, d); break;
    case 112: std::snprintf(buf, sizeof buf, "%04d%02d%02d", y, mo, d); break;
    case 108: std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", h, mi, s); break;
    // A style not listed leaves the output alone, and toText reports it as unsupported.
    default: return false;
  }
  *out = buf;
  return true;
}

// float and real as text: style 0 (the default) has at most 6 significant
// digits and turns scientific below 1e-4 and from 1e6 on, style 1 always
// scientific with 8 digits, style 2 with 16, style 3 with 17; the exponent
// has three digits (1.23457e+008).
std::string floatText(double v, int style) {
  char buf[64];
  switch (style) {
    case 1: std::snprintf(buf, sizeof buf, "%.7e", v); break;
    case 2: std::snprintf(buf, sizeof buf, "%.15e", v); break;
    case 3: std::snprintf(buf, sizeof buf, "%.16e", v); break;
    default: std::snprintf(buf, sizeof buf, "%g", v); break;
  }
  std::string text = buf;
  size_t e = text.find('e');
  // printf writes at least two exponent digits. "e+08" is four characters long, so a zero goes in
  // after the sign to give "e+008"; an exponent that already has three digits is five long and
  // stays.
  if (e != std::string::npos && text.size() - e == 4) text.insert(e + 2, "0");
  return text;
}

// Text of type `to`. Single-byte types hold it in the code page and count
// its bytes; national ones keep any character and count UTF-16 units.
SqlError toText(const Cell& in, const SqlType& to, const ConvertOptions& opts, Cell* out) {
  // The steps depend on their order: first the value's plain text, then a date style, then the
  // code page, and last the length, because the length counts what the code page really holds.
  std::string text;
  switch (in.kind) {
    case Cell::Kind::kInt: text = NumberText(in); break;
    case Cell::Kind::kReal: text = floatText(in.r, opts.style); break;
    case Cell::Kind::kBlob: {
      // Binary data read as the bytes of the text.
      const CodePage* page = bytesPage(to, opts);
      // Without a code page the bytes are taken as the text unchanged.
      text = page ? page->Decode(in.s) : in.s;
      break;
    }
    default: text = in.s; break;
  }
  // datetime and smalldatetime read as text in style 0 unless told otherwise;
  // the newer types in their ISO form, which is how they are held.
  const bool legacy = opts.from && (opts.from->name == "datetime" || opts.from->name == "smalldatetime");
  // A negative style means none was given. Legacy types then get style 0, while other values stay
  // negative and skip the formatting below.
  const int style = opts.style < 0 && legacy ? 0 : opts.style;
  if (style >= 0 && in.kind == Cell::Kind::kText) {
    Moment m;
    if (ParseMoment(in.s, &m)) {
      // Types with a scale of their own print that many fractional digits in styles 21, 121 and
      // 126, so datetime2(7) shows seven; other values show three.
      bool scaled = opts.from && (opts.from->name == "datetime2" || opts.from->name == "datetimeoffset" ||
                                  opts.from->name == "time");
      if (!formatStyle(m, style, scaled ? opts.from->scale : 3, &text)) {
        return Unsupported("CONVERT style " + std::to_string(opts.style));
      }
    }
  }
  // No page means that the length counts UTF-16 units. That covers the national types, and
  // single-byte types too when the options name no code page.
  const CodePage* page = isNational(to.name) ? nullptr : opts.codePage;
  size_t n = 0;  // in the type's units: bytes of the code page, or UTF-16 units
  if (page) {
    text = page->Hold(text, &n);
  } else {
    n = Utf16Length(text);
  }
  // A negative length stands for max and sets no limit.
  if (to.length > 0) {
    size_t length = static_cast<size_t>(to.length);
    if (n > length) {
      // Without an explicit cast, text that is too long is an error; with one it is cut to fit.
      if (!opts.explicitCast) return SqlError::Make(msg::kTruncated, "String or binary data would be truncated.");
      text = page ? cutToBytes(text, *page, length) : text.substr(0, prefixBytes(text, length));
      // Counted again because a cut can end short of the limit. For char(2) in code page 936, "a中"
      // is cut to "a", n becomes 1 and the line below adds one blank.
      n = page ? page->ByteLength(text) : Utf16Length(text);
    }
    // n is at most length by now, so the unsigned subtraction cannot wrap round.
    if (to.name == "char" || to.name == "nchar") text.append(length - n, ' ');
  }
  *out = Cell::Text(std::move(text));
  return {};
}

// Brings text or a day count to a Moment, rounds it to what the target can hold, and writes it as
// the target's canonical text. That text is the stored form, so the precision lost here is gone
// for good.
SqlError toMoment(const Cell& in, const SqlType& to, Cell* out) {
  Moment m;
  if (in.kind == Cell::Kind::kText) {
    if (!ParseMoment(in.s, &m)) return dateFailed();
  } else if ((in.kind == Cell::Kind::kInt || in.kind == Cell::Kind::kReal) &&
             (to.name == "datetime" || to.name == "smalldatetime")) {
    // A number is a count of days since 1900-01-01.
    Moment base;
    base.days = DaysFromCivil(1900, 1, 1);
    // Fractions are parts of a day: 1.5 is noon on 1900-01-02.
    m = AddDays(base, in.kind == Cell::Kind::kInt ? static_cast<double>(in.i) : in.r);
  } else {
    // Reached by numbers aimed at date, time, datetime2 or datetimeoffset, and by binary data for
    // any date or time type. An int sent to date reports "int is incompatible with date".
    return SqlError::Make(206,
                          "Operand type clash: " + std::string(sourceName(in)) + " is incompatible with " + to.name);
  }
  std::string text;
  switch (to.Class()) {
    case TypeClass::kDate: text = FormatDate(m); break;
    case TypeClass::kTime: text = FormatTime(RoundToDigits(m, to.scale), to.scale); break;
    case TypeClass::kDateTimeOffset:
      m = RoundToDigits(m, to.scale);
      text = FormatDateTime(m, to.scale) + " " + FormatOffset(m.offsetMinutes);
      break;
    default:
      if (to.name == "datetime") {
        m = RoundToDatetimeTicks(m);
        int y, mo, d;
        CivilFromDays(m.days, &y, &mo, &d);
        // datetime starts in the year 1753, so earlier dates fail with error 242. The newer types
        // do not pass through this test.
        if (y < 1753) {
          return SqlError::Make(242,
                                "The conversion of a varchar data type to a datetime data type resulted in an "
                                "out-of-range value.");
        }
        text = FormatDateTime(m, 3);
      } else if (to.name == "smalldatetime") {
        text = FormatDateTime(RoundToMinute(m), 0);
      } else {
        text = FormatDateTime(RoundToDigits(m, to.scale), to.scale);
      }
  }
  *out = Cell::Text(std::move(text));
  // Marks text that holds a calendar date. A bare time of day is left unmarked, and CellFromParam
  // follows the same rule.
  out->isMoment = to.Class() != TypeClass::kTime;
  return {};
}

// Decimal and money values are stored as their exact text with the type's
// scale; the TSQL_DEC collation compares them as numbers.
SqlError toDecimal(const Cell& in, const SqlType& to, std::string_view from, std::string_view textFrom, Cell* out) {
  ExactNumber x;
  if (in.kind == Cell::Kind::kText) {
    if (!ParseExact(in.s, &x, false)) {
      // Text that is no number gives 8114, while a number too large for the type gives 8115
      // further down.
      return SqlError::Make(msg::kConvertToNumeric, "Error converting data type " + std::string(textFrom) + " to " +
                                                        std::string(to.name == "decimal" ? "numeric" : to.name) + ".");
    }
  } else if (in.kind == Cell::Kind::kInt || in.kind == Cell::Kind::kReal) {
    // Floats pass through their 15-digit text, so 0.1 arrives as 0.1 and not as its long binary
    // expansion.
    if (!ParseExact(NumberText(in), &x)) return overflow(from, to);
  } else {
    return SqlError::Make(msg::kImplicitConversion, "Implicit conversion from data type varbinary to " + to.name +
                                                        " is not allowed. Use the CONVERT function to run this query.");
  }
  // Scaled before the range test because rounding can add an integer digit: 99.999 rounded to
  // 100.00 needs three, and decimal(4,2) allows two.
  x = Rescale(x, to.scale);
  if (!ExactFits(x, to)) return overflow(from, to);
  *out = Cell::Text(x.Text());
  return {};
}

// money and smallmoney as varchar: two decimals (style 0), with thousands
// separators (style 1), or four decimals (style 2).
std::string moneyText(const ExactNumber& x, int style) {
  std::string text = Rescale(x, style == 2 ? 4 : 2).Text();
  if (style != 1) return text;
  // Skips a minus sign so that no comma follows it: "-123.45" has its point at 4, which is not
  // beyond start + 3.
  size_t start = text[0] == '-' ? 1 : 0;
  size_t point = text.find('.');
  // Works leftwards from the point, so an insertion does not shift the places still to come.
  // 1234567.89 has its point at 7 and gets commas at 4 and then 1, giving 1,234,567.89.
  for (size_t at = point; at > start + 3; at -= 3) text.insert(at - 3, ",");
  return text;
}

}  // namespace

// Built on the first call and constant afterwards. FindTypeInfo keeps pointers into this vector,
// so it must not grow or be reordered at run time.
const std::vector<TypeInfo>& TypeTable() {
  static const std::vector<TypeInfo> kTypes = {
      {"image", TypeClass::kBinary, 34, 34, 16, 0, 0},
      {"text", TypeClass::kChar, 35, 35, 16, 0, 0},
      {"uniqueidentifier", TypeClass::kGuid, 36, 36, 16, 0, 0},
      {"date", TypeClass::kDate, 40, 40, 3, 10, 0},
      {"time", TypeClass::kTime, 41, 41, 5, 16, 7},
      {"datetime2", TypeClass::kDateTime, 42, 42, 8, 27, 7},
      {"datetimeoffset", TypeClass::kDateTimeOffset, 43, 43, 10, 34, 7},
      {"tinyint", TypeClass::kInteger, 48, 48, 1, 3, 0},
      {"smallint", TypeClass::kInteger, 52, 52, 2, 5, 0},
      {"int", TypeClass::kInteger, 56, 56, 4, 10, 0},
      {"smalldatetime", TypeClass::kDateTime, 58, 58, 4, 16, 0},
      {"real", TypeClass::kFloat, 59, 59, 4, 24, 0},
      {"money", TypeClass::kDecimal, 60, 60, 8, 19, 4},
      {"datetime", TypeClass::kDateTime, 61, 61, 8, 23, 3},
      {"float", TypeClass::kFloat, 62, 62, 8, 53, 0},
      {"ntext", TypeClass::kChar, 99, 99, 16, 0, 0},
      {"bit", TypeClass::kBit, 104, 104, 1, 1, 0},
      {"decimal", TypeClass::kDecimal, 106, 106, 0, 38, 38},
      {"numeric", TypeClass::kDecimal, 108, 108, 0, 38, 38},
      {"smallmoney", TypeClass::kDecimal, 122, 122, 4, 10, 4},
      {"bigint", TypeClass::kInteger, 127, 127, 8, 19, 0},
      {"varbinary", TypeClass::kBinary, 165, 165, 0, 0, 0},
      {"varchar", TypeClass::kChar, 167, 167, 0, 0, 0},
      {"binary", TypeClass::kBinary, 173, 173, 0, 0, 0},
      {"char", TypeClass::kChar, 175, 175, 0, 0, 0},
      {"timestamp", TypeClass::kRowVersion, 189, 189, 8, 0, 0},
      {"nvarchar", TypeClass::kChar, 231, 231, 0, 0, 0},
      {"nchar", TypeClass::kChar, 239, 239, 0, 0, 0},
      {"xml", TypeClass::kChar, 241, 241, -1, 0, 0},
      {"sysname", TypeClass::kChar, 231, 256, 256, 0, 0},
  };
  return kTypes;
}

const TypeInfo* FindTypeInfo(std::string_view name) {
  // Asked for every type test (SqlType::Class), mostly with a lower-case name.
  static const auto* const kByName = [] {
    auto* byName = new std::unordered_map<std::string_view, const TypeInfo*>();
    // Keys and values both refer to the table's own entries, so nothing is copied.
    for (const TypeInfo& t : TypeTable()) byName->emplace(t.name, &t);
    return byName;
  }();
  // The exact name is tried first and only a miss pays for lower-casing: "VARCHAR" misses once and
  // is then found. An unknown name gives nullptr.
  auto it = kByName->find(name);
  if (it == kByName->end()) it = kByName->find(lower(name));
  return it == kByName->end() ? nullptr : it->second;
}

const TypeInfo& SqlType::Info() const {
  // The fallback lets callers always have a valid reference, at the price that an unknown name is
  // quietly treated as varchar.
  static const TypeInfo* const kVarchar = FindTypeInfo("varchar");
  const TypeInfo* t = FindTypeInfo(name);
  return t ? *t : *kVarchar;  // a type that was never made by MakeType
}

// Writes the compact form that ParseTypeSpec reads back: varchar(max), decimal(18,2),
// datetime2(7), or the bare name for types without arguments.
std::string SqlType::ToString() const {
  auto withLength = [&] { return name + "(" + (length < 0 ? std::string("max") : std::to_string(length)) + ")"; };
  if (name == "char" || name == "varchar" || name == "nchar" || name == "nvarchar" || name == "binary" ||
      name == "varbinary") {
    return withLength();
  }
  if (name == "decimal" || name == "numeric") {
    return name + "(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
  }
  if (name == "time" || name == "datetime2" || name == "datetimeoffset") {
    return name + "(" + std::to_string(scale) + ")";
  }
  return name;
}

int SqlType::StorageLength() const {
  const TypeInfo& info = Info();
  // A fixed size in the table settles it; zero there means that the size depends on the
  // declaration.
  if (info.fixedLength != 0) return info.fixedLength;
  if (name == "decimal" || name == "numeric") {
    // Exact numbers take more bytes in steps of precision: decimal(9,2) takes 5 and decimal(18,2)
    // takes 9.
    return precision <= 9 ? 5 : precision <= 19 ? 9 : precision <= 28 ? 13 : 17;
  }
  if (length < 0) return -1;
  // National lengths count two-byte units, so nchar(10) takes 20 bytes.
  return isNational(name) ? length * 2 : length;
}

std::string_view SqlType::Affinity() const {
  switch (Class()) {
    case TypeClass::kBit:
    case TypeClass::kInteger: return "INTEGER";
    case TypeClass::kFloat: return "REAL";
    case TypeClass::kBinary:
    case TypeClass::kRowVersion: return "BLOB";
    // Decimals must not get a numeric affinity: SQLite would turn their text into a float and lose
    // digits. Dates, times and uniqueidentifiers are text as well.
    default: return "TEXT";
  }
}

bool SqlType::IsNational() const {
  return isNational(name);
}

// Types stored as text but ordered by another rule need a collation of their own. By plain bytes
// "9.00" would sort after "10.00", which TSQL_DEC avoids. Integers, floats and binary values get
// none and use SQLite's own order.
std::string_view SqlType::Collation() const {
  switch (Class()) {
    case TypeClass::kChar:
    case TypeClass::kGuid: return "TSQL_CI";
    case TypeClass::kDate:
    case TypeClass::kTime:
    case TypeClass::kDateTime: return "TSQL_DT";
    case TypeClass::kDateTimeOffset: return "TSQL_DTO";
    case TypeClass::kDecimal: return "TSQL_DEC";
    default: return "";
  }
}

// Resolves synonyms, finds the type and then checks the arguments by class. An argument of -1
// stands for max. The output is written only at the end, so a refused declaration leaves it as it
// was.
SqlError MakeType(std::string_view nameIn, const std::vector<int>& args, bool inCast, SqlType* out) {
  std::string name = lower(nameIn);
  // Synonyms are replaced before the lookup because the table has no entry for them and the code
  // compares against the replacement names. numeric is kept as a name of its own.
  if (name == "rowversion") name = "timestamp";
  if (name == "dec") name = "decimal";
  if (name == "integer") name = "int";
  const TypeInfo* info = FindTypeInfo(name);
  if (!info) {
    return SqlError::Make(msg::kUnknownType,
                          "Column, parameter, or variable #1: Cannot find data type " + std::string(nameIn) + ".");
  }
  SqlType t;
  t.name = name;
  auto badArgs = [&] {
    return SqlError::Make(msg::kSyntax, "Incorrect syntax near '" + std::string(nameIn) + "'.", 15);
  };
  switch (info->cls) {
    case TypeClass::kChar:
    case TypeClass::kBinary:
      if (name == "text" || name == "ntext" || name == "image" || name == "xml") {
        if (!args.empty()) return badArgs();
        // This value remains for xml; the other three are given their own limits next.
        t.length = -1;
        if (name == "text") t.length = 2147483647;
        if (name == "ntext") t.length = 1073741823;
        if (name == "image") t.length = 2147483647;
        break;
      }
      if (name == "sysname") {
        if (!args.empty()) return badArgs();
        t.length = 128;
        break;
      }
      if (args.size() > 1) return badArgs();
      // A missing length means 30 in a cast and 1 in a declaration, so CAST(x AS varchar) keeps up
      // to 30 bytes while a varchar column holds one.
      t.length = args.empty() ? (inCast ? 30 : 1) : args[0];
      // Zero is refused for all of them, and max is allowed only for the types of varying length.
      // ConvertCell relies on that when it pads binary values.
      if (t.length == 0 || (t.length < 0 && (name == "char" || name == "nchar" || name == "binary"))) {
        return badArgs();
      }
      break;
    case TypeClass::kDecimal:
      if (name == "money" || name == "smallmoney") {
        if (!args.empty()) return badArgs();
        t.precision = info->precision;
        t.scale = 4;
        break;
      }
      if (args.size() > 2) return badArgs();
      // A bare decimal is decimal(18,0), and decimal(5) is decimal(5,0).
      t.precision = args.empty() ? 18 : args[0];
      t.scale = args.size() > 1 ? args[1] : 0;
      // The scale counts within the precision, so decimal(5,5) is allowed and decimal(5,6) is not.
      // The -1 for max fails here too.
      if (t.precision < 1 || t.precision > 38 || t.scale < 0 || t.scale > t.precision) return badArgs();
      break;
    case TypeClass::kFloat:
      if (args.size() > 1 || (name == "real" && !args.empty())) return badArgs();
      if (!args.empty()) {
        if (args[0] < 1 || args[0] > 53) return badArgs();
        // The argument only chooses between two types and is not kept: float(24) becomes real and
        // float(25) is plain float.
        t.name = args[0] <= 24 ? "real" : "float";
      }
      break;
    case TypeClass::kTime:
    case TypeClass::kDateTimeOffset:
    case TypeClass::kDateTime:
      if (name == "datetime" || name == "smalldatetime") {
        if (!args.empty()) return badArgs();
        t.scale = name == "datetime" ? 3 : 0;
        break;
      }
      if (args.size() > 1) return badArgs();
      // Seven fractional digits is both the default and the most allowed, so a bare time is
      // time(7).
      t.scale = args.empty() ? 7 : args[0];
      if (t.scale < 0 || t.scale > 7) return badArgs();
      break;
    default:
      // The remaining types take no arguments; int(4) and date(3) are refused.
      if (!args.empty()) return badArgs();
  }
  *out = t;
  return {};
}

// Reads text in the form ToString writes and does not check its shape, so the name must be
// followed directly by "(" and the text must end in ")". ParseDeclaredType is the one for text
// written by people.
bool ParseTypeSpec(std::string_view text, SqlType* out) {
  size_t paren = text.find('(');
  std::string name(text.substr(0, paren));
  std::vector<int> args;
  if (paren != std::string_view::npos) {
    // Leaves out both parentheses: in "decimal(18,2)" the opening one is at 7 of 13 characters, so
    // 4 are taken, "18,2".
    std::string inner(text.substr(paren + 1, text.size() - paren - 2));
    size_t start = 0;
    while (start <= inner.size()) {
      size_t comma = inner.find(',', start);
      std::string part = inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      args.push_back(part == "max" ? -1 : std::atoi(part.c_str()));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // MakeType refuses arguments for these types, so a length written after the name is dropped
  // first.
  if (name == "text" || name == "ntext" || name == "image" || name == "xml" || name == "sysname") args.clear();
  // A SqlError is true when it holds an error, so the result is turned round to mean success.
  return !MakeType(name, args, false, out);
}

// Allows mixed case and blanks between the parts, and checks the shape before MakeType checks the
// values. A shape it cannot read is a syntax error that quotes the text as given.
SqlError ParseDeclaredType(std::string_view text, SqlType* out) {
  std::string t = lower(trim(text));
  size_t i = 0;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '_')) ++i;
  std::string name = t.substr(0, i);
  while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  // The one name made of two words; it becomes float before any arguments are read.
  if (name == "double" && t.compare(i, 9, "precision") == 0) {
    name = "float";
    i += 9;
    while (i < t.size() && std::isspace(static_cast<unsigned char>(t[i]))) ++i;
  }
  std::vector<int> args;
  auto malformed = [&] { return SyntaxNear(text); };
  if (i < t.size() && t[i] == '(') {
    size_t close = t.find(')', i);
    // The closing parenthesis must be the last character, so "varchar(10) x" is refused.
    if (close == std::string::npos || close + 1 != t.size()) return malformed();
    std::string inner = t.substr(i + 1, close - i - 1);
    size_t start = 0;
    while (true) {
      size_t comma = inner.find(',', start);
      std::string part = trim(inner.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (part == "max") {
        args.push_back(-1);
      } else if (!part.empty() && part.size() < 10 && part.find_first_not_of("0123456789") == std::string::npos) {
        // At most nine digits get this far, which atoi can hold in an int. Signs were refused, so
        // -1 can come only from max.
        args.push_back(std::atoi(part.c_str()));
      } else {
        return malformed();
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (i != t.size()) {
    // After the name only an opening parenthesis may follow, so "int x" fails here.
    return malformed();
  }
  if (name.empty()) return malformed();
  // Passes false for a cast, so a bare varchar means varchar(1).
  return MakeType(name, args, false, out);
}

std::string NumberText(const Cell& c) {
  if (c.kind == Cell::Kind::kInt) return std::to_string(c.i);
  if (c.kind == Cell::Kind::kReal) {
    char buf[64];
    // Fifteen significant digits hide binary noise: 0.1 + 0.2 gives 0.3 and not
    // 0.30000000000000004.
    std::snprintf(buf, sizeof buf, "%.15g", c.r);
    return buf;
  }
  // Other kinds give their string as it is, so a decimal already held as text keeps its digits.
  return c.s;
}

// Expects a value already rescaled to the type, since excess fraction digits are not looked at for
// decimal and numeric.
bool ExactFits(const ExactNumber& x, const SqlType& t) {
  auto bound = [](const char* text) {
    ExactNumber b;
    ParseExact(text, &b);
    return b;
  };
  // The money types end at a scaled integer limit and not at a digit count, so they are compared
  // by value.
  if (t.name == "money") {
    static const ExactNumber kMin = bound("-922337203685477.5808"), kMax = bound("922337203685477.5807");
    return Compare(x, kMin) >= 0 && Compare(x, kMax) <= 0;
  }
  if (t.name == "smallmoney") {
    static const ExactNumber kMin = bound("-214748.3648"), kMax = bound("214748.3647");
    return Compare(x, kMin) >= 0 && Compare(x, kMax) <= 0;
  }
  // decimal(5,2) leaves 5 - 2 = 3 integer digits, so 999.99 fits and 1000.00 does not.
  return x.IntegerDigits() <= t.precision - t.scale;
}

// Handles NULL first, then decimal sources, then the target's class. The cell's kind tells how a
// value is stored; opts.from, when set, tells which type it had, which matters for decimals and
// dates held as text.
SqlError ConvertCell(const Cell& in, const SqlType& to, const ConvertOptions& opts, Cell* out) {
  if (in.IsNull()) {
    *out = Cell();
    return {};
  }
  // A decimal or money value is text here: it converts as the number it is.
  ExactNumber x;
  // A decimal 12.70 becomes the int 12 this way, while the varchar '12.70' goes to parseInteger
  // and fails. Decimal targets are left to toDecimal, which keeps every digit.
  if (opts.from && opts.from->Class() == TypeClass::kDecimal && in.kind == Cell::Kind::kText &&
      to.Class() != TypeClass::kDecimal && ParseExact(in.s, &x)) {
    Cell number;
    int64_t whole = 0;
    switch (to.Class()) {
      case TypeClass::kBit: number = Cell::Int(x.IsZero() ? 0 : 1); break;
      case TypeClass::kInteger:
        // Drops the fraction, so -3.9 gives -3. Only the 64-bit range is tested here; the second
        // pass checks the target, and 300 for tinyint then gives error 220.
        if (!ExactToInt(Rescale(x, 0, Rounding::kTowardZero), &whole)) return overflow("numeric", to);
        number = Cell::Int(whole);
        break;
      case TypeClass::kChar:
        // Money shows two decimals unless a style asks otherwise; other decimals show all the
        // digits of their scale.
        number = Cell::Text(IsMoneyName(opts.from->name) ? moneyText(x, opts.style < 0 ? 0 : opts.style) : x.Text());
        break;
      default: number = Cell::Real(std::strtod(in.s.c_str(), nullptr)); break;
    }
    ConvertOptions rest = opts;
    // Without this, the text made for a character target would match the decimal branch again and
    // recurse without end.
    rest.from.reset();
    // The style has been used up by moneyText; left in place, toText could apply it to the result
    // as a date or float style.
    rest.style = -1;
    return ConvertCell(number, to, rest, out);
  }
  switch (to.Class()) {
    case TypeClass::kBit: {
      if (in.kind == Cell::Kind::kInt) {
        *out = Cell::Int(in.i != 0);
      } else if (in.kind == Cell::Kind::kReal) {
        *out = Cell::Int(in.r != 0);
      } else if (in.kind == Cell::Kind::kText) {
        // Takes true and false in any case, or text that reads as a number; other text gives error
        // 245.
        std::string t = lower(trim(in.s));
        std::string digits;
        if (t == "true" || t == "false") {
          *out = Cell::Int(t == "true");
        } else if (!t.empty() && RescaleDecimal(t, 0, &digits)) {
          *out = Cell::Int(digits != "0");
        } else {
          return conversionFailed(in.s, to, textName(opts));
        }
      } else {
        return Unsupported("converting binary data to bit");
      }
      return {};
    }
    case TypeClass::kInteger: {
      if (in.kind == Cell::Kind::kInt) {
        if (!integerInRange(to.name, static_cast<long double>(in.i))) return integerOverflow(in.i, to);
        *out = in;
        // The copy brings the source's date mark along, which an integer must not carry.
        out->isMoment = false;
      } else if (in.kind == Cell::Kind::kReal) {
        // Truncated before the range test, so 255.9 fits tinyint as 255.
        long double v = std::trunc(static_cast<long double>(in.r));
        // Infinities and NaN are stopped here, since casting them to an integer below would be
        // undefined.
        if (!std::isfinite(in.r) || !integerInRange(to.name, v)) return overflow("float", to);
        *out = Cell::Int(static_cast<int64_t>(v));
      } else if (in.kind == Cell::Kind::kText) {
        int64_t v = 0;
        if (!parseInteger(in.s, &v)) return conversionFailed(in.s, to, textName(opts));
        if (!integerInRange(to.name, static_cast<long double>(v))) {
          // The number of the error depends on the target: '300' for tinyint gives 220 and
          // '3000000000' for int gives 248.
          if (to.name == "tinyint" || to.name == "smallint") return integerOverflow(v, to);
          return SqlError::Make(248, "The conversion of the " + std::string(textName(opts)) + " value '" + trim(in.s) +
                                         "' overflowed an " + to.name + " column.");
        }
        *out = Cell::Int(v);
      } else {
        return Unsupported("converting binary data to " + to.name);
      }
      return {};
    }
    case TypeClass::kFloat: {
      if (in.kind == Cell::Kind::kInt) {
        *out = Cell::Real(static_cast<double>(in.i));
      } else if (in.kind == Cell::Kind::kReal) {
        *out = in;
      } else if (in.kind == Cell::Kind::kText) {
        std::string t = trim(in.s);
        char* end = nullptr;
        double v = t.empty() ? 0 : std::strtod(t.c_str(), &end);
        // The whole text must be used, so "1.5x" fails. The empty test comes first because end is
        // still null when strtod was not called.
        if (!t.empty() && (end == t.c_str() || *end != '\0')) {
          return SqlError::Make(msg::kConvertToNumeric,
                                "Error converting data type " + std::string(textName(opts)) + " to " + to.name + ".");
        }
        *out = Cell::Real(v);
      } else {
        return Unsupported("converting binary data to " + to.name);
      }
      if (to.name == "real") {
        // Rounded to the nearest real; beyond the largest one it overflows.
        float narrowed = static_cast<float>(out->r);
        if (std::isinf(narrowed)) return overflow("expression", to);
        // Kept as a double with a real's precision, so 0.1 is then about 0.100000001.
        out->r = static_cast<double>(narrowed);
      }
      return {};
    }
    case TypeClass::kDecimal:
      return toDecimal(in, to, opts.from && opts.from->Class() == TypeClass::kDecimal ? "numeric" : sourceName(in),
                       textName(opts), out);
    case TypeClass::kChar: return toText(in, to, opts, out);
    case TypeClass::kDate:
    case TypeClass::kTime:
    case TypeClass::kDateTime:
    case TypeClass::kDateTimeOffset: return toMoment(in, to, out);
    case TypeClass::kGuid: {
      std::string g;
      // Sixteen raw bytes are reordered into text. Binary data of another size falls to the next
      // branch and fails, because it is not text.
      if (in.kind == Cell::Kind::kBlob && in.s.size() == 16) {
        g = guidFromBytes(in.s);
      } else if (in.kind != Cell::Kind::kText || !canonicalGuid(in.s, &g)) {
        return SqlError::Make(8169, "Conversion failed when converting from a character string to uniqueidentifier.");
      }
      *out = Cell::Text(g);
      return {};
    }
    case TypeClass::kBinary:
    case TypeClass::kRowVersion: {
      std::string bytes;
      if (in.kind == Cell::Kind::kBlob) {
        bytes = in.s;
      } else if (!opts.explicitCast) {
        return SqlError::Make(msg::kImplicitConversion,
                              "Implicit conversion from data type " + std::string(sourceName(in)) + " to " + to.name +
                                  " is not allowed. Use the CONVERT function to run this query.");
      } else if (in.kind == Cell::Kind::kText) {
        // The bytes of the text: in the code page, or UTF-16LE for national text.
        const CodePage* page = opts.from ? bytesPage(*opts.from, opts) : opts.codePage;
        // The same characters give different bytes by source type: 'a' is 61 from varchar and 61
        // 00 from nvarchar.
        bytes = page ? page->Encode(in.s) : in.s;
      } else if (in.kind == Cell::Kind::kInt) {
        bytes = bigEndian(in.i, 8);
      } else {
        return Unsupported("converting float to " + to.name);
      }
      // A length of max sets no limit. As with text, only an explicit cast may shorten the value.
      if (to.length > 0 && bytes.size() > static_cast<size_t>(to.length)) {
        if (!opts.explicitCast) return SqlError::Make(msg::kTruncated, "String or binary data would be truncated.");
        bytes.resize(static_cast<size_t>(to.length));
      }
      // MakeType gives binary a positive length, so the cast to size_t cannot turn a -1 into a
      // huge padding. The zero bytes are added at the end.
      if (to.name == "binary" && bytes.size() < static_cast<size_t>(to.length)) {
        bytes.append(static_cast<size_t>(to.length) - bytes.size(), '\0');
      }
      *out = Cell::Blob(std::move(bytes));
      return {};
    }
  }
  return {};
}

// Turns a stored cell into the client's value for a column of the given type. Numbers go through
// ConvertCell again, so a cell that does not fit its type comes back as an error and not as a
// wrong value.
SqlError ReadCell(const Cell& in, const SqlType& type, db::Value* out) {
  if (in.IsNull()) {
    *out = db::Null();
    return {};
  }
  switch (type.Class()) {
    case TypeClass::kBit:
    case TypeClass::kInteger: {
      Cell c;
      SqlType target = type;
      // A bit is read as a full integer and then compared with zero, which makes every non-zero
      // number true.
      if (type.Class() == TypeClass::kBit) target.name = "bigint";
      // Converts as an explicit cast with no style and no known source type.
      if (SqlError e = ConvertCell(in, target, {true, -1, std::nullopt}, &c)) return e;
      if (type.Class() == TypeClass::kBit) {
        *out = c.i != 0;
      } else {
        *out = c.i;
      }
      return {};
    }
    case TypeClass::kFloat: {
      Cell c;
      if (SqlError e = ConvertCell(in, type, {true, -1, std::nullopt}, &c)) return e;
      *out = c.r;
      return {};
    }
    case TypeClass::kDecimal: {
      std::string digits;
      // NumberText passes stored digits through and writes out integers and floats, so all of them
      // end with exactly the column's scale.
      if (!RescaleDecimal(NumberText(in), type.scale, &digits)) {
        return SqlError::Make(msg::kConvertToNumeric, "Error converting data type varchar to numeric.");
      }
      *out = db::Decimal{digits};
      return {};
    }
    case TypeClass::kChar:
      *out = db::Text{in.kind == Cell::Kind::kText || in.kind == Cell::Kind::kBlob ? in.s : NumberText(in)};
      return {};
    case TypeClass::kGuid: *out = db::Bytes{in.s}; return {};
    case TypeClass::kBinary:
    case TypeClass::kRowVersion: *out = db::Bytes{in.kind == Cell::Kind::kInt ? bigEndian(in.i, 8) : in.s}; return {};
    // Only the date and time classes go on from here; they share one parse of the canonical text.
    default: break;
  }
  Moment m;
  if (in.kind != Cell::Kind::kText || !ParseMoment(in.s, &m)) return dateFailed();
  db::Date date;
  CivilFromDays(m.days, &date.year, &date.month, &date.day);
  int64_t secs = m.nanos / 1000000000LL;
  db::Time time{static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60),
                static_cast<int32_t>(m.nanos % 1000000000LL)};
  switch (type.Class()) {
    case TypeClass::kDate: *out = date; break;
    case TypeClass::kTime: *out = time; break;
    case TypeClass::kDateTime: *out = db::DateTime{date, time}; break;
    // datetimeoffset is the one class left for the default, and it alone carries the offset on.
    default: *out = db::DateTimeOffset{db::DateTime{date, time}, m.offsetMinutes}; break;
  }
  return {};
}

// The way in for client values, giving the same stored forms that ConvertCell writes. Each kind of
// db::Value needs an overload that fits, or std::visit does not compile.
Cell CellFromParam(const db::Value& v) {
  struct Visitor {
    Cell operator()(std::monostate) const { return Cell(); }
    Cell operator()(bool b) const { return Cell::Int(b ? 1 : 0); }
    Cell operator()(int64_t i) const { return Cell::Int(i); }
    Cell operator()(double d) const { return Cell::Real(d); }
    Cell operator()(const db::Text& t) const { return Cell::Text(t.value); }
    Cell operator()(const db::Bytes& b) const { return Cell::Blob(b.value); }
    // The digits travel as text and stay exact. Nothing in the cell says that it is a number, so a
    // later conversion learns that from opts.from.
    Cell operator()(const db::Decimal& d) const { return Cell::Text(d.value); }
    Cell operator()(const db::Date& d) const {
      Moment m;
      m.days = DaysFromCivil(d.year, d.month, d.day);
      Cell c = Cell::Text(FormatDate(m));
      c.isMoment = true;
      return c;
    }
    Cell operator()(const db::Time& t) const { return Cell::Text(FormatTime(moment(t), 7)); }
    Cell operator()(const db::DateTime& dt) const {
      Moment m = moment(dt.time);
      m.days = DaysFromCivil(dt.date.year, dt.date.month, dt.date.day);
      // Written with seven fractional digits, the most a type can declare; conversion to a
      // column's type then rounds to its own scale.
      Cell c = Cell::Text(FormatDateTime(m, 7));
      c.isMoment = true;
      return c;
    }
    Cell operator()(const db::DateTimeOffset& o) const {
      Cell c = (*this)(o.local);
      // Appends the offset after one blank, the layout toMoment writes for datetimeoffset. The
      // date mark is kept from the local part.
      c.s += " " + FormatOffset(o.offsetMinutes);
      return c;
    }
    static Moment moment(const db::Time& t) {
      Moment m;
      // Nanoseconds since midnight: 01:02:03 is 3723 seconds, or 3723000000000. The LL constants
      // keep the sum in 64 bits, as a whole day far exceeds an int.
      m.nanos = ((t.hour * 60LL + t.minute) * 60 + t.second) * 1000000000LL + t.nanos;
      return RoundToDigits(m, 7);
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace tenvo::shopdb
