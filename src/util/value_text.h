// String: the text form of a value, as the script service's reply and other
// loosely typed data are read. JSON values and plain C++ values alike.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace tenvo::util {

// The longest beginning of text of at most maxBytes bytes that does not end
// inside a UTF-8 character: for texts cut short in log lines and errors.
std::string_view Utf8Prefix(std::string_view text, size_t maxBytes);

// null → ""; a string → itself; a boolean → "true"/"false"; an integer → its
// decimal text; a floating-point number → its shortest decimal text that reads
// back to the same number, never with an exponent (1e21 → "1000000000000000000000",
// 1.5e-7 → "0.00000015"; NaN and infinities → "NaN", "+Inf", "-Inf"); binary
// data → its bytes; an object or array → its compact JSON text (text that is
// not UTF-8 written as U+FFFD; an encoding failure gives "").
std::string String(const nlohmann::json& value);

// Decimal text to an integer the way configuration values are read: one
// optional sign, then digits only, in range; nothing otherwise.
std::optional<int64_t> ParseInt64(std::string_view text);

std::string String(std::string_view text);
std::string String(const std::string& text);
std::string String(const char* text);  // nullptr → ""
std::string String(const std::vector<std::uint8_t>& bytes);
std::string String(bool b);
std::string String(double d);
std::string String(float f);  // shortest text that reads back to the same float
std::string String(std::int64_t i);
std::string String(std::uint64_t u);

// Integers of every other width and signedness.
template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, std::int64_t> && !std::same_as<I, std::uint64_t>)
std::string String(I i) {
  if constexpr (std::is_signed_v<I>) {
    return String(static_cast<std::int64_t>(i));
  } else {
    return String(static_cast<std::uint64_t>(i));
  }
}

// No value → "".
template <class T>
std::string String(const std::optional<T>& value) {
  return value ? String(*value) : std::string();
}

}  // namespace tenvo::util
