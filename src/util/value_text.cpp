/*
 * Turns loosely typed values into text, reads integers back from text, and cuts text at a
 * character boundary. The JSON form of String picks a branch by the stored type and hands booleans
 * and numbers to the plain overloads, so a number prints alike from either source. Both
 * floating-point widths share one template. No state is kept between calls.
 */
#include "util/value_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace tenvo::util {

std::string_view Utf8Prefix(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // text[end] is the first byte left out, and exists because text is longer than maxBytes. While
  // it is a continuation byte (10xxxxxx) the cut lies inside a character and moves back: "é" is C3
  // A9, so a limit of 1 steps back to 0 and gives an empty text.
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// Shortest round-trip text in fixed notation. The longest case, the smallest
// subnormal double, needs 2 + 323 + 17 characters.
template <class F>
std::string formatFloat(F f) {
  // Handled before to_chars, which has its own spelling for these values.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

}  // namespace

std::string String(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return {};
    case nlohmann::json::value_t::string:
      return value.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return String(value.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return String(value.get<std::int64_t>());
    // Kept apart from the signed case: 18446744073709551615 does not fit an int64_t.
    case nlohmann::json::value_t::number_unsigned:
      return String(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return String(value.get<double>());
    case nlohmann::json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return std::string(bytes.begin(), bytes.end());
    }
    default:
      try {
        // -1 keeps the text on one line, and false leaves non-ASCII characters unescaped.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      } catch (const nlohmann::json::exception&) {
        return {};
      }
  }
}

std::string String(std::string_view text) { return std::string(text); }
std::string String(const std::string& text) { return text; }
std::string String(const char* text) { return text ? std::string(text) : std::string(); }
std::string String(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string String(bool b) { return b ? "true" : "false"; }
std::string String(double d) { return formatFloat(d); }
// Not widened to double, which would turn 0.1f into "0.10000000149011612" instead of "0.1".
std::string String(float f) { return formatFloat(f); }
std::string String(std::int64_t i) { return std::to_string(i); }
std::string String(std::uint64_t u) { return std::to_string(u); }

std::optional<int64_t> ParseInt64(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so "+42" must lose its plus first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops quietly at the first non-digit, so "12a" is refused only by the check that
  // ptr reached the end; a number out of range is reported through ec.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace tenvo::util
