#include "lib/versum.h"

#include <array>
#include <charconv>
#include <cstddef>

namespace tenvo::lib {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

size_t digitsFrom(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && isDigit(text[end])) ++end;
  return end;
}

// The first run of digits followed by at most maxGroups groups of separator
// and digits: the leftmost, longest match of \d+(s\d+){0,maxGroups}. Only the
// ASCII digits count as digits.
std::string_view findVersion(std::string_view text, std::string_view separator, int maxGroups) {
  size_t start = 0;
  while (start < text.size() && !isDigit(text[start])) ++start;
  if (start == text.size()) return {};
  size_t end = digitsFrom(text, start);
  for (int group = 0; group < maxGroups && !separator.empty(); ++group) {
    if (text.substr(end, separator.size()) != separator) break;
    const size_t partStart = end + separator.size();
    const size_t partEnd = digitsFrom(text, partStart);
    if (partEnd == partStart) break;  // a separator not followed by a digit ends the version
    end = partEnd;
  }
  return text.substr(start, end - start);
}

// A part as a signed 32-bit decimal number; one out of that range counts as 0.
int64_t partValue(std::string_view part) {
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || ptr != part.data() + part.size()) return 0;
  return value;
}

}  // namespace

std::string CheckVer(std::string_view text, std::string_view separator) {
  return std::string(findVersion(text, separator, 3));
}

int64_t CreateVersum(std::string_view text, std::string_view separator, int count) {
  static constexpr std::array<int64_t, 4> kWeights{1000, 100, 10, 1};
  if (count != 1 && count != 2) count = 3;
  // count + 1 places, the last weighing 1: 10, 1 for count 1; 100, 10, 1 for 2.
  size_t place = kWeights.size() - static_cast<size_t>(count) - 1;

  std::string_view version = findVersion(text, separator, count);
  if (version.empty()) return 0;

  int64_t sum = 0;
  // A separator made of digits could split the match into more parts than
  // places; the places that exist are all that count.
  while (place < kWeights.size()) {
    const size_t cut = separator.empty() ? std::string_view::npos : version.find(separator);
    sum += partValue(version.substr(0, cut)) * kWeights[place++];
    if (cut == std::string_view::npos) break;
    version.remove_prefix(cut + separator.size());
  }
  return sum;
}

}  // namespace tenvo::lib
