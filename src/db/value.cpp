/*
 * Turns a database value into text by visiting its variant: Describe has a form for each
 * alternative, and AsText reuses it for all but null and bool. The date and time helpers are
 * shared, so a DateTime and the local part of a DateTimeOffset read alike.
 */
#include "db/value.h"

#include <cstdio>

namespace tenvo::db {

namespace {

std::string formatDate(const Date& d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string formatTime(const Time& t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  std::string out = buf;
  // Padding to nine digits keeps leading zeros, so 5000000 becomes .005000000 and then .005;
  // without this check a zero fraction would leave a bare dot.
  if (t.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang before 17).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string Describe(const Value& v) {
  return std::visit(
      Overloaded{
          [](std::monostate) -> std::string { return "NULL"; },
          [](bool b) -> std::string { return b ? "true" : "false"; },
          [](int64_t i) -> std::string { return std::to_string(i); },
          [](double d) -> std::string {
            char buf[64];
            // Seventeen significant digits let a double be read back exactly, though 0.1 then
            // shows as 0.10000000000000001.
            std::snprintf(buf, sizeof buf, "%.17g", d);
            return buf;
          },
          [](const Text& t) -> std::string { return t.value; },
          [](const Bytes& b) -> std::string { return b.value; },
          [](const Decimal& d) -> std::string { return d.value; },
          [](const Date& d) -> std::string { return formatDate(d); },
          [](const Time& t) -> std::string { return formatTime(t); },
          [](const DateTime& dt) -> std::string {
            return formatDate(dt.date) + " " + formatTime(dt.time);
          },
          [](const DateTimeOffset& o) -> std::string {
            char buf[16];
            // The sign is split off first because / and % would both carry it: -330 gives -05:30.
            int m = o.offsetMinutes < 0 ? -o.offsetMinutes : o.offsetMinutes;
            std::snprintf(buf, sizeof buf, " %c%02d:%02d", o.offsetMinutes < 0 ? '-' : '+', m / 60,
                          m % 60);
            return formatDate(o.local.date) + " " + formatTime(o.local.time) + buf;
          },
      },
      v);
}

std::string AsText(const Value& v) {
  // Null and an empty Text both come out as an empty string, so callers can't tell them apart
  // here.
  if (IsNull(v)) return "";
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "1" : "0";
  return Describe(v);
}

}  // namespace tenvo::db
