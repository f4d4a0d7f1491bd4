#include "shopdb/datetime.h"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tenvo::shopdb {

namespace {

constexpr int64_t kNanosPerDay = 86400LL * 1000000000LL;

bool isLeap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

Moment normalize(Moment m) {
  if (m.nanos >= kNanosPerDay || m.nanos < 0) {
    int64_t carry = m.nanos / kNanosPerDay;
    m.nanos %= kNanosPerDay;
    if (m.nanos < 0) {
      m.nanos += kNanosPerDay;
      --carry;
    }
    m.days += carry;
  }
  return m;
}

// A small cursor over the text being parsed.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool end() const { return i >= s.size(); }
  char peek() const { return end() ? '\0' : s[i]; }
  void spaces() {
    while (!end() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  }
  // Reads up to `max` digits; returns how many were read.
  int digits(int max, int64_t* value) {
    int count = 0;
    *value = 0;
    while (!end() && count < max && std::isdigit(static_cast<unsigned char>(s[i]))) {
      *value = *value * 10 + (s[i] - '0');
      ++i;
      ++count;
    }
    return count;
  }
};

bool parseTime(Scan& sc, Moment* m) {
  int64_t h = 0, mi = 0, sec = 0;
  if (sc.digits(2, &h) == 0 || sc.peek() != ':') return false;
  ++sc.i;
  if (sc.digits(2, &mi) != 2) return false;
  int64_t nanos = 0;
  if (sc.peek() == ':') {
    ++sc.i;
    if (sc.digits(2, &sec) != 2) return false;
    if (sc.peek() == '.') {
      ++sc.i;
      int64_t scale = 100000000;
      int count = 0;
      while (!sc.end() && std::isdigit(static_cast<unsigned char>(sc.peek()))) {
        if (count < 9) nanos += (sc.peek() - '0') * scale;
        scale /= 10;
        ++count;
        ++sc.i;
      }
      if (count == 0) return false;
    }
  }
  size_t save = sc.i;
  sc.spaces();
  if (sc.i + 2 <= sc.s.size()) {
    char a = static_cast<char>(std::toupper(static_cast<unsigned char>(sc.s[sc.i])));
    char b = static_cast<char>(std::toupper(static_cast<unsigned char>(sc.s[sc.i + 1])));
    if ((a == 'A' || a == 'P') && b == 'M') {
      if (h < 1 || h > 12) return false;
      if (a == 'A' && h == 12) h = 0;
      if (a == 'P' && h != 12) h += 12;
      sc.i += 2;
      save = sc.i;
    }
  }
  sc.i = save;
  if (h > 23 || mi > 59 || sec > 59) return false;
  m->nanos = ((h * 60 + mi) * 60 + sec) * 1000000000LL + nanos;
  m->hasTime = true;
  return true;
}

bool setDate(Moment* m, int64_t y, int64_t mo, int64_t d) {
  if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(static_cast<int>(y), static_cast<int>(mo))) {
    return false;
  }
  m->days = DaysFromCivil(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d));
  m->hasDate = true;
  return true;
}

}  // namespace

Moment Moment::Utc() const {
  Moment m = *this;
  m.nanos -= static_cast<int64_t>(offsetMinutes) * 60000000000LL;
  m.offsetMinutes = 0;
  return normalize(m);
}

int CompareMoments(const Moment& a, const Moment& b) {
  if (a.days != b.days) return a.days < b.days ? -1 : 1;
  if (a.nanos != b.nanos) return a.nanos < b.nanos ? -1 : 1;
  return 0;
}

// Howard Hinnant's days_from_civil / civil_from_days.
int64_t DaysFromCivil(int year, int month, int day) {
  int64_t y = year - (month <= 2 ? 1 : 0);
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* year, int* month, int* day) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(y + (m <= 2 ? 1 : 0));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

bool ParseMoment(std::string_view text, Moment* out) {
  Scan sc{text};
  Moment m;
  m.days = DaysFromCivil(1900, 1, 1);
  sc.spaces();
  size_t start = sc.i;
  int64_t first = 0;
  int n = sc.digits(8, &first);
  if (n == 0) return false;
  char sep = sc.peek();
  if (sep == ':') {
    sc.i = start;  // a time of day only
    if (!parseTime(sc, &m)) return false;
  } else {
    if (n == 8 && (sc.end() || sep == ' ' || sep == 'T')) {
      if (!setDate(&m, first / 10000, first / 100 % 100, first % 100)) return false;
    } else if (n == 4 && (sep == '-' || sep == '/' || sep == '.')) {
      int64_t mo = 0, d = 0;
      ++sc.i;
      if (sc.digits(2, &mo) == 0 || sc.peek() != sep) return false;
      ++sc.i;
      if (sc.digits(2, &d) == 0) return false;
      if (!setDate(&m, first, mo, d)) return false;
    } else if (n <= 2 && (sep == '-' || sep == '/' || sep == '.')) {
      // month/day/year, the us_english default date order
      int64_t d = 0, y = 0;
      ++sc.i;
      if (sc.digits(2, &d) == 0 || sc.peek() != sep) return false;
      ++sc.i;
      if (sc.digits(4, &y) != 4) return false;
      if (!setDate(&m, y, first, d)) return false;
    } else {
      return false;
    }
    if (sc.peek() == 'T') {
      ++sc.i;
      if (!parseTime(sc, &m)) return false;
    } else {
      sc.spaces();
      if (std::isdigit(static_cast<unsigned char>(sc.peek())) && !parseTime(sc, &m)) return false;
    }
  }
  sc.spaces();
  if (sc.peek() == 'Z' || sc.peek() == 'z') {
    ++sc.i;
    m.hasOffset = true;
  } else if (sc.peek() == '+' || sc.peek() == '-') {
    bool negative = sc.peek() == '-';
    ++sc.i;
    int64_t oh = 0, om = 0;
    if (sc.digits(2, &oh) != 2 || sc.peek() != ':') return false;
    ++sc.i;
    if (sc.digits(2, &om) != 2 || oh > 14 || om > 59) return false;
    m.offsetMinutes = static_cast<int>((oh * 60 + om) * (negative ? -1 : 1));
    m.hasOffset = true;
  }
  sc.spaces();
  if (!sc.end()) return false;
  *out = m;
  return true;
}

Moment RoundToDigits(Moment m, int digits) {
  int64_t unit = 1;
  for (int k = digits; k < 9; ++k) unit *= 10;
  m.nanos = (m.nanos + unit / 2) / unit * unit;
  return normalize(m);
}

Moment RoundToDatetimeTicks(Moment m) {
  // datetime counts 1/300 s; 1/300 s is 3.333... ms, shown as .000, .003, .007.
  int64_t ticks = static_cast<int64_t>(std::llround(static_cast<double>(m.nanos) * 300.0 / 1e9));
  int64_t millis = (ticks * 10 + 1) / 3;
  m.nanos = millis * 1000000LL;
  return normalize(m);
}

Moment RoundToMinute(Moment m) {
  constexpr int64_t kMinute = 60000000000LL;
  // smalldatetime rounds 29.999 s and more up to the next minute
  m.nanos = (m.nanos + kMinute / 2 + 1000000LL) / kMinute * kMinute;
  return normalize(m);
}

Moment AddDays(Moment m, double days) {
  double whole = std::trunc(days);
  m.days += static_cast<int64_t>(whole);
  m.nanos += static_cast<int64_t>(std::llround((days - whole) * static_cast<double>(kNanosPerDay)));
  return normalize(m);
}

Moment AddNanos(Moment m, int64_t nanos) {
  m.nanos += nanos;
  return normalize(m);
}

std::string FormatDate(const Moment& m) {
  int y, mo, d;
  CivilFromDays(m.days, &y, &mo, &d);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, mo, d);
  return buf;
}

std::string FormatTime(const Moment& m, int digits) {
  int64_t secs = m.nanos / 1000000000LL;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  if (digits > 0) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(m.nanos % 1000000000LL));
    out += ".";
    out.append(buf, static_cast<size_t>(digits));
  }
  return out;
}

std::string FormatDateTime(const Moment& m, int digits) {
  return FormatDate(m) + " " + FormatTime(m, digits);
}

std::string FormatOffset(int offsetMinutes) {
  int a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

namespace {
Moment fromClock(bool local) {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (local) {
    localtime_r(&secs, &tm);
  } else {
    gmtime_r(&secs, &tm);
  }
  Moment m;
  m.days = DaysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  m.nanos = ((tm.tm_hour * 60LL + tm.tm_min) * 60 + tm.tm_sec) * 1000000000LL + (ms % 1000) * 1000000LL;
  m.hasDate = m.hasTime = true;
  return m;
}
}  // namespace

Moment LocalNow() {
  return fromClock(true);
}
Moment UtcNow() {
  return fromClock(false);
}

}  // namespace tenvo::shopdb
