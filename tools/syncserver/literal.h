// Values of the central database written into the T-SQL the simulator sends:
// text in single quotes with every quote doubled (N'...' for the Unicode
// types, which keep characters outside the database's code page), numbers as
// plain digits, NULL, bit as 1 or 0, binary as 0x..., a uniqueidentifier as
// its text in quotes, dates and times in single quotes.
#pragma once

#include <string>

#include "db/column_type.h"
#include "db/value.h"

namespace tenvo::syncserver {

// The literal of a value of a column of the given type; with the type
// unknown the value's kind decides (text without N, bytes hexadecimal).
std::string SqlLiteral(const db::Value& v, db::ColumnType type = db::ColumnType::kUnknown);

// A key as the client sent it: for a "string" key, text that is not already
// a quoted literal ('...' or N'...') is put in quotes (quotes inside
// doubled); anything else unchanged.
std::string KeyLiteral(const std::string& keyValue, const std::string& keyColType);

}  // namespace tenvo::syncserver
