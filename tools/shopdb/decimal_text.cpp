#include "shopdb/decimal_text.h"

#include <cctype>

namespace tenvo::shopdb {

bool RescaleDecimal(std::string_view text, int scale, std::string* out, int* integerDigits, bool allowExponent) {
  size_t i = 0, n = text.size();
  while (i < n && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  while (n > i && std::isspace(static_cast<unsigned char>(text[n - 1]))) --n;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // digits holds every significant digit; the value is digits * 10^exponent.
  std::string digits;
  long exponent = 0;
  bool sawDigit = false, sawPoint = false;
  for (; i < n; ++i) {
    char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      sawDigit = true;
      digits.push_back(c);
      if (sawPoint) --exponent;
    } else if (c == '.' && !sawPoint) {
      sawPoint = true;
    } else {
      break;
    }
  }
  if (!sawDigit) return false;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    if (!allowExponent) return false;
    ++i;
    bool expNegative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) expNegative = text[i++] == '-';
    if (i >= n) return false;
    long e = 0;
    for (; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
      if (e < 100000) e = e * 10 + (text[i] - '0');
    }
    exponent += expNegative ? -e : e;
  }
  if (i != n) return false;

  // Bring the digits to exactly `scale` decimals.
  long shift = exponent + scale;  // digits * 10^shift is the value times 10^scale
  bool roundUp = false;
  if (shift >= 0) {
    digits.append(static_cast<size_t>(shift), '0');
  } else {
    size_t drop = static_cast<size_t>(-shift);
    if (drop > digits.size()) {
      digits.clear();
    } else {
      roundUp = digits[digits.size() - drop] >= '5';
      digits.resize(digits.size() - drop);
    }
  }
  if (digits.empty()) digits.push_back('0');
  if (roundUp) {
    int k = static_cast<int>(digits.size()) - 1;
    while (k >= 0 && digits[k] == '9') digits[k--] = '0';
    if (k < 0) {
      digits.insert(digits.begin(), '1');
    } else {
      ++digits[k];
    }
  }
  // digits now is the value times 10^scale, as an integer.
  if (static_cast<int>(digits.size()) <= scale) {
    digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
  }
  std::string whole = digits.substr(0, digits.size() - scale);
  std::string frac = digits.substr(digits.size() - scale);
  size_t firstNonZero = whole.find_first_not_of('0');
  whole = firstNonZero == std::string::npos ? "0" : whole.substr(firstNonZero);
  bool zero = whole == "0" && frac.find_first_not_of('0') == std::string::npos;
  if (integerDigits) *integerDigits = whole == "0" ? 0 : static_cast<int>(whole.size());
  std::string result = (negative && !zero) ? "-" : "";
  result += whole;
  if (scale > 0) result += "." + frac;
  *out = std::move(result);
  return true;
}

}  // namespace tenvo::shopdb
