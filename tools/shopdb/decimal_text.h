// Exact decimal text: the digits of decimal, numeric and money values are kept
// as text so that "12.5" in a money column reads back as "12.5000".
#pragma once

#include <string>
#include <string_view>

namespace tenvo::shopdb {

// Parses a number written in decimal ("-12.5", "3", ".25", "1.5e-05") and
// rewrites it with exactly `scale` decimals, rounding half away from zero.
// Returns false when the text is not a number. `integerDigits` receives the
// number of digits before the point (leading zeros dropped), for precision
// checks.
bool RescaleDecimal(std::string_view text, int scale, std::string* out, int* integerDigits = nullptr,
                    bool allowExponent = true);

}  // namespace tenvo::shopdb
