// Version numbers as the vendor publishes them beside each version text: the
// first dotted version in the text (at most four parts) with its parts
// weighted 1000, 100, 10 and 1, so 2.2.1 is 2210 and 2.10.0 is 3000. The
// client turns texts into numbers by the same rule, so the numbers in the
// script batches agree with its own.
#pragma once

#include <cstdint>
#include <string>

namespace tenvo::vendorsim {

// The first match of \d+(\.\d+){0,3} in text, or "" when there is none.
std::string FirstVersion(const std::string& text);

// The number of FirstVersion(text); 0 without one.
int64_t VersionNumber(const std::string& text);

}  // namespace tenvo::vendorsim
