/*
 * Works out, for the translator, the SQL Server type that arithmetic, combined values, SUM, AVG
 * and number literals have, from the operand types alone and never from values. Most rules first
 * rank the two types with Precedence and let the higher one pick the branch; decimal results then
 * come from digit counts, with AsDecimal giving integers and money a precision and scale. The
 * rules hold no state, so they may be called in any order. A failure is reported by the return
 * value: an SqlError, or false with the output left untouched.
 */
#include "shopdb/type_rules.h"

#include <algorithm>

#include "shopdb/decimal_text.h"

namespace tenvo::shopdb {

namespace {

SqlType named(std::string_view name) {
  SqlType t;
  MakeType(name, {}, false, &t);
  return t;
}

// Bit counts as an integer here, so bit operands take the integer branch of ArithmeticType.
bool isInteger(const SqlType& t) {
  return t.Class() == TypeClass::kInteger || t.Class() == TypeClass::kBit;
}

// Precision above 38 is brought back to 38 as SQL Server does for * and /:
// the integral digits keep their places while fewer than 32 of them are
// needed; beyond that the scale gives way down to 6.
SqlType reduceProduct(int precision, int scale) {
  // decimal(25,10) * decimal(20,10) arrives as precision 46, scale 20: 26 integral digits leave 12
  // for the scale, giving decimal(38,12). With 57 integral digits and scale 20 the result is
  // decimal(38,6), so integral places are lost there.
  if (precision > 38) {
    int integral = precision - scale;
    scale = integral < 32 ? std::min(scale, 38 - integral) : std::min(scale, 6);
    precision = 38;
  }
  return DecimalType(precision, std::max(scale, 0));
}

// ... and for + and -: the integral digits of the wider operand stay, the
// scale takes what is left.
SqlType reduceSum(int precision, int scale, int integral) {
  if (precision > 38) {
    // `integral` excludes the carry digit that the caller counted in `precision`. For
    // decimal(38,10) + decimal(30,15), 28 integral digits cut the scale from 15 to 10.
    scale = std::clamp(38 - integral, 0, scale);
    precision = 38;
  }
  return DecimalType(precision, scale);
}

}  // namespace

std::string_view OperatorName(ArithOp op) {
  switch (op) {
    case ArithOp::kAdd: return "add";
    case ArithOp::kSubtract: return "subtract";
    case ArithOp::kMultiply: return "multiply";
    case ArithOp::kDivide: return "divide";
    case ArithOp::kModulo: return "modulo";
  }
  return "";
}

// Ranks a type by its exact lower-case name; a higher rank wins. Names not in the table rank 0,
// below everything listed. Decimal and numeric tie, and callers comparing with >= then keep the
// first operand.
int Precedence(const SqlType& t) {
  static const std::pair<std::string_view, int> kOrder[] = {
      {"xml", 31},        {"datetimeoffset", 30}, {"datetime2", 29},  {"datetime", 28},       {"smalldatetime", 27},
      {"date", 26},       {"time", 25},           {"float", 24},      {"real", 23},           {"decimal", 22},
      {"numeric", 22},    {"money", 21},          {"smallmoney", 20}, {"bigint", 19},         {"int", 18},
      {"smallint", 17},   {"tinyint", 16},        {"bit", 15},        {"ntext", 14},          {"text", 13},
      {"image", 12},      {"timestamp", 11},      {"uniqueidentifier", 10}, {"nvarchar", 9}, {"sysname", 9},
      {"nchar", 8},       {"varchar", 7},         {"char", 6},        {"varbinary", 5},       {"binary", 4}};
  for (const auto& [name, rank] : kOrder) {
    if (t.name == name) return rank;
  }
  return 0;
}

// True for money and smallmoney as well, whose class is kDecimal; use IsMoney to tell them apart.
bool IsExactNumeric(const SqlType& t) {
  return t.Class() == TypeClass::kDecimal;
}

bool IsMoney(const SqlType& t) {
  return t.name == "money" || t.name == "smallmoney";
}

bool IsNumeric(const SqlType& t) {
  TypeClass c = t.Class();
  return c == TypeClass::kBit || c == TypeClass::kInteger || c == TypeClass::kFloat || c == TypeClass::kDecimal;
}

SqlType DecimalType(int precision, int scale) {
  SqlType t;
  // Both numbers are forced into range, the scale to at most the precision, because the outcome of
  // MakeType is not looked at.
  MakeType("decimal", {std::clamp(precision, 1, 38), std::clamp(scale, 0, std::clamp(precision, 1, 38))}, false, &t);
  return t;
}

// Gives the digits the widest value needs, such as 10 for int. Whatever is not named falls through
// to decimal(1,0), so pass only bit, integer, money or decimal types.
SqlType AsDecimal(const SqlType& t) {
  if (t.name == "decimal" || t.name == "numeric") return DecimalType(t.precision, t.scale);
  if (t.name == "money") return DecimalType(19, 4);
  if (t.name == "smallmoney") return DecimalType(10, 4);
  if (t.name == "bigint") return DecimalType(19, 0);
  if (t.name == "int") return DecimalType(10, 0);
  if (t.name == "smallint") return DecimalType(5, 0);
  if (t.name == "tinyint") return DecimalType(3, 0);
  return DecimalType(1, 0);  // bit
}

SqlError ArithmeticType(ArithOp op, const SqlType& a, const SqlType& b, SqlType* out) {
  const SqlType& high = Precedence(a) >= Precedence(b) ? a : b;
  // Float and real outrank the other numeric types, so testing the higher operand finds either
  // one. The result is real only when neither side is float.
  if (high.Class() == TypeClass::kFloat) {
    if (op == ArithOp::kModulo) {
      return SqlError::Make(msg::kIncompatibleOperands,
                            "The data types " + a.name + " and " + b.name + " are incompatible in the modulo operator.");
    }
    *out = named(a.name == "float" || b.name == "float" ? "float" : "real");
    return {};
  }
  // Integer division stays integral, and the wider operand's type is kept without growing: tinyint
  // + smallint is smallint. Two bits give int.
  if (isInteger(a) && isInteger(b)) {
    *out = named(high.Class() == TypeClass::kBit ? "int" : high.name);
    return {};
  }
  // Reached only when no decimal takes part, since decimal outranks money: money + int is money,
  // but money * decimal(10,2) goes on below as decimal(19,4) and yields decimal(30,6).
  if (IsMoney(high)) {
    *out = named(a.name == "money" || b.name == "money" ? "money" : "smallmoney");
    return {};
  }
  // Decimal arithmetic, with the other operand as a decimal of its own digits.
  SqlType x = AsDecimal(a), y = AsDecimal(b);
  int p1 = x.precision, s1 = x.scale, p2 = y.precision, s2 = y.scale;
  switch (op) {
    case ArithOp::kAdd:
    case ArithOp::kSubtract: {
      // One extra digit holds the carry: decimal(10,2) + decimal(8,4) has scale 4 and 8 integral
      // digits, hence decimal(13,4).
      int scale = std::max(s1, s2), integral = std::max(p1 - s1, p2 - s2);
      *out = reduceSum(scale + integral + 1, scale, integral);
      return {};
    }
    case ArithOp::kMultiply: *out = reduceProduct(p1 + p2 + 1, s1 + s2); return {};
    case ArithOp::kDivide: {
      // decimal(10,2) / int, the int being decimal(10,0), gets scale max(6, 13) = 13 and precision
      // 8 + 0 + 13, hence decimal(21,13).
      int scale = std::max(6, s1 + p2 + 1);
      *out = reduceProduct(p1 - s1 + s2 + scale, scale);
      return {};
    }
    case ArithOp::kModulo: {
      // A remainder is no larger than either operand, so the smaller integral part suffices:
      // decimal(10,2) % decimal(5,3) is decimal(5,3).
      int scale = std::max(s1, s2);
      *out = DecimalType(std::min(38, std::min(p1 - s1, p2 - s2) + scale), scale);
      return {};
    }
  }
  return {};
}

SqlType CommonType(const SqlType& a, const SqlType& b) {
  // An empty name means no type yet; the other type is returned as it is, its own nullability
  // included.
  if (a.name.empty()) return b;
  if (b.name.empty()) return a;
  SqlType out;
  if (IsNumeric(a) && IsNumeric(b)) {
    const SqlType& high = Precedence(a) >= Precedence(b) ? a : b;
    if (high.name == "decimal" || high.name == "numeric") {
      SqlType x = AsDecimal(a), y = AsDecimal(b);
      int scale = std::max(x.scale, y.scale);
      int integral = std::max(x.precision - x.scale, y.precision - y.scale);
      // Unlike addition, no carry digit is added: int with decimal(5,2) gives decimal(12,2). Past
      // 38 digits the scale gives way first, so decimal(38,0) with decimal(10,4) gives
      // decimal(38,0).
      out = DecimalType(std::min(38, integral + scale), std::min(scale, 38 - std::min(integral, 38)));
    } else {
      out = high;
    }
  } else if (a.Class() == TypeClass::kChar && b.Class() == TypeClass::kChar) {
    // Ranks from nchar upwards count as national, and one such side is enough: char(5) with
    // nvarchar(10) gives nvarchar(10). The result is fixed-length only if both sides are.
    bool national = Precedence(a) >= Precedence(named("nchar")) || Precedence(b) >= Precedence(named("nchar"));
    bool fixed = (a.name == "char" || a.name == "nchar") && (b.name == "char" || b.name == "nchar");
    if (a.name == "text" || a.name == "ntext" || b.name == "text" || b.name == "ntext" || a.name == "xml" ||
        b.name == "xml") {
      out = Precedence(a) >= Precedence(b) ? a : b;
    } else {
      // A negative length stands for max and must win; std::max alone would pick the bounded
      // length.
      int length = a.length < 0 || b.length < 0 ? -1 : std::max(a.length, b.length);
      MakeType(std::string(national ? "n" : "") + (fixed ? "char" : "varchar"), {length}, false, &out);
    }
  } else if (a.Class() == TypeClass::kBinary && b.Class() == TypeClass::kBinary) {
    int length = a.length < 0 || b.length < 0 ? -1 : std::max(a.length, b.length);
    MakeType(a.name == "binary" && b.name == "binary" ? "binary" : "varbinary", {length}, false, &out);
  } else {
    out = Precedence(a) >= Precedence(b) ? a : b;
    // Within one class the finer scale is kept, so the lower-ranked side loses no fractional
    // digits.
    if (a.Class() == b.Class() && a.Class() != TypeClass::kChar) out.scale = std::max(a.scale, b.scale);
  }
  out.nullable = a.nullable || b.nullable;
  return out;
}

bool ConvertsImplicitly(const SqlType& from, const SqlType& to) {
  // Only the lower-ranked side converts, so for any pair at most one direction is true and equal
  // ranks convert neither way.
  if (Precedence(to) <= Precedence(from)) return false;
  switch (from.Class()) {
    case TypeClass::kChar: {
      // text, ntext and xml convert to no number or date.
      if (from.name == "text" || from.name == "ntext" || from.name == "xml") return false;
      switch (to.Class()) {
        case TypeClass::kBit:
        case TypeClass::kInteger:
        case TypeClass::kFloat:
        case TypeClass::kDecimal:
        case TypeClass::kDate:
        case TypeClass::kTime:
        case TypeClass::kDateTime:
        case TypeClass::kDateTimeOffset:
        case TypeClass::kGuid: return true;
        default: return false;
      }
    }
    // Decimals are held as exact text, so they must change to meet a float; integers fall to the
    // default and stay as they are.
    case TypeClass::kDecimal: return to.Class() == TypeClass::kFloat;
    default: return false;
  }
}

// Smaller integers sum as int and real as float, while decimals widen to 38 digits at their own
// scale. Bit and non-numeric types are refused.
bool SumType(const SqlType& arg, SqlType* out) {
  switch (arg.Class()) {
    case TypeClass::kInteger: *out = named(arg.name == "bigint" ? "bigint" : "int"); return true;
    case TypeClass::kFloat: *out = named("float"); return true;
    case TypeClass::kDecimal:
      *out = IsMoney(arg) ? named("money") : DecimalType(38, arg.scale);
      return true;
    default: return false;
  }
}

bool AvgType(const SqlType& arg, SqlType* out) {
  if (arg.Class() == TypeClass::kDecimal && !IsMoney(arg)) {
    *out = DecimalType(38, std::max(arg.scale, 6));
    return true;
  }
  return SumType(arg, out);
}

SqlType NumberLiteralType(std::string_view text) {
  if (text.find_first_of("eE") != std::string_view::npos) return named("float");
  ExactNumber x;
  if (!ParseExact(text, &x, false)) return named("float");
  bool point = text.find('.') != std::string_view::npos;
  int64_t whole = 0;
  // Whole numbers beyond the int range become decimal, not bigint: 2147483648 is decimal(10,0). A
  // decimal point rules out int too, and 12.75 is decimal(4,2).
  if (!point && ExactToInt(x, &whole) && whole <= 2147483647) return named("int");
  int precision = std::max(1, x.IntegerDigits() + x.scale);
  if (precision > 38) return named("float");
  return DecimalType(precision, x.scale);
}

}  // namespace tenvo::shopdb
