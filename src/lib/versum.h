// Version numbers: a dotted version text ("2.2.1") as one comparable integer,
// and the first dotted version found in a longer text ("V2.2.1 (build 7)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tenvo::lib {

// The first run of digits followed by at most three groups of separator and
// digits, or empty text when the text holds no digit.
std::string CheckVer(std::string_view text, std::string_view separator);

// The first version in text (at most `count` + 1 parts: count 1 or 2; any
// other count means 3), its parts weighted by place from the left: count 3
// weighs 1000, 100, 10, 1, so "2.2.1" is 2210 and "2.10.0" is 3000 like
// "3.0.0". A part is read as a 32-bit number (out of range counts as 0);
// no version in the text gives 0.
int64_t CreateVersum(std::string_view text, std::string_view separator, int count);

}  // namespace tenvo::lib
