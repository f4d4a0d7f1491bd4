// SQL Server's typing rules for expressions: data type precedence, the result
// type of + - * / % (with the precision and scale rules of decimal
// arithmetic), the type CASE and COALESCE branches take together, the types
// of SUM and AVG, and of number literals. The translator types expressions
// with these rules before they run; the functions that evaluate the operators
// apply the same rules to the types they are given.
#pragma once

#include <string_view>

#include "shopdb/sql_error.h"
#include "shopdb/sql_type.h"

namespace tenvo::shopdb {

enum class ArithOp { kAdd, kSubtract, kMultiply, kDivide, kModulo };

// "add", "subtract", ... as error messages name the operators.
std::string_view OperatorName(ArithOp op);

// Data type precedence: when two types meet, the higher converts the lower.
int Precedence(const SqlType& t);

bool IsExactNumeric(const SqlType& t);  // decimal, numeric, money, smallmoney
bool IsMoney(const SqlType& t);         // money, smallmoney
bool IsNumeric(const SqlType& t);       // bit, integers, float, real and the exact numerics

SqlType DecimalType(int precision, int scale);
// The decimal(p, s) a number takes part in decimal arithmetic as: int as
// decimal(10,0), money as decimal(19,4), ...
SqlType AsDecimal(const SqlType& t);

// The type of `a op b` for two numeric operands: integers stay integers (the
// higher of the two), float and real win over everything, decimal over money,
// money over the integers; decimal results follow SQL Server's precision and
// scale table, reduced to 38 digits as it reduces them. Fails with 402 where
// the operator refuses the types (% on float).
SqlError ArithmeticType(ArithOp op, const SqlType& a, const SqlType& b, SqlType* out);

// The type of a CASE, COALESCE or UNION column whose branches have types a and b.
SqlType CommonType(const SqlType& a, const SqlType& b);

// Whether a value of type `from` must be converted to compare or combine
// with one of type `to`, the higher by data type precedence: text read as the
// number, date, time or GUID it spells (failing with 245, 8114, 241, 8169 as
// SQL Server fails), and exact numbers as float. False where SQLite already
// compares the two as SQL Server does (integers and decimals, text with text).
bool ConvertsImplicitly(const SqlType& from, const SqlType& to);

// SUM's and AVG's result types for an argument of type `arg`; false when the
// aggregate takes no such argument.
bool SumType(const SqlType& arg, SqlType* out);
bool AvgType(const SqlType& arg, SqlType* out);

// A number literal's type: int for whole numbers that fit, numeric(p, s) with
// the digits written, float for the e notation.
SqlType NumberLiteralType(std::string_view text);

}  // namespace tenvo::shopdb
