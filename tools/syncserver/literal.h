// Values of the central database written into the T-SQL the simulator sends:
// text in single quotes with every quote doubled, numbers as plain digits,
// NULL, bit as 1 or 0, binary as 0x..., dates and times in single quotes.
#pragma once

#include <string>

#include "db/value.h"

namespace tenvo::syncserver {

std::string SqlLiteral(const db::Value& v);

// A key as the client sent it: for a "string" key, text that is not already
// a quoted literal ('...' or N'...') is put in quotes (quotes inside
// doubled); anything else unchanged.
std::string KeyLiteral(const std::string& keyValue, const std::string& keyColType);

}  // namespace tenvo::syncserver
