/*
 * Finds a version in free text with a regular expression and folds its parts into one weighted
 * sum.
 */
#include "vendorsim/version_number.h"

#include <regex>

namespace tenvo::vendorsim {

namespace {

const std::regex& versionPattern() {
  static const std::regex pattern(R"(\d+(\.\d+){0,3})");
  return pattern;
}

}  // namespace

std::string FirstVersion(const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, versionPattern())) return "";
  return m.str(0);
}

int64_t VersionNumber(const std::string& text) {
  const std::string version = FirstVersion(text);
  static const int64_t kWeights[] = {1000, 100, 10, 1};
  int64_t sum = 0;
  size_t place = 0;
  size_t start = 0;
  while (start <= version.size() && place < 4 && !version.empty()) {
    size_t dot = version.find('.', start);
    if (dot == std::string::npos) dot = version.size();
    // A part beyond the 32-bit range counts as 0, as a failed conversion
    // would on the client's side.
    int64_t part = 0;
    // stoll throws only beyond 64 bits, which leaves part at 0; the comparison drops values from
    // 2147483648 up to there.
    try {
      const long long v = std::stoll(version.substr(start, dot - start));
      if (v <= INT32_MAX) part = v;
    } catch (...) {
    }
    // Parts above 9 spill into higher places: "v1.12.3" gives 1000 + 1200 + 30 = 2230, the same as
    // "2.2.3".
    sum += part * kWeights[place++];
    start = dot + 1;
  }
  return sum;
}

}  // namespace tenvo::vendorsim
