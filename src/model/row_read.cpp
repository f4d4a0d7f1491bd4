/*
 * Turns the values a driver reports into text, whole numbers, floating numbers or RFC 3339 text,
 * and finds columns by name. Each conversion tests the kinds held by db::Value in turn. The number
 * readers parse text in full or give nullopt, so the caller chooses the fallback.
 */
#include "model/row_read.h"

#include <charconv>
#include <cstdio>

#include "util/json_decode.h"

namespace tenvo::model {

namespace {

// ColumnMap::at returns a reference, so its NULL must be an object that outlives the call.
const db::Value kNull;

std::string dateText(const db::Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string timeText(const db::Time& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  std::string out = buf;
  // For 120000000 ns the buffer holds ".120000000", trimmed to ".12". Since nanos is above zero,
  // some digit stops the trimming before the point is reached.
  if (t.nanos > 0) {
    std::snprintf(buf, sizeof buf, ".%09d", static_cast<int>(t.nanos));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}

}  // namespace

std::string textOf(const db::Value& v) { return db::AsText(v); }

// Only a Decimal may carry a fraction of zeros; the Text "12.0" gives nullopt, and so does a
// double, even a whole one.
std::optional<int64_t> intOf(const db::Value& v) {
  if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  std::string s;
  if (const db::Text* t = std::get_if<db::Text>(&v)) s = t->value;
  if (const db::Decimal* d = std::get_if<db::Decimal>(&v)) {
    s = d->value;
    // "12.0000" is a whole number; "12.5000" is not.
    if (auto dot = s.find('.'); dot != std::string::npos) {
      if (s.find_first_not_of('0', dot + 1) != std::string::npos) return std::nullopt;
      s.erase(dot);
    }
  }
  if (s.empty()) return std::nullopt;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole string must be used up, so "12abc" is refused, as are a leading blank or plus sign
  // and a number beyond int64_t.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<double> floatOf(const db::Value& v) {
  if (const double* d = std::get_if<double>(&v)) return *d;
  // Integers beyond 2^53 may be rounded, as a double cannot hold them all exactly.
  if (const int64_t* i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  std::string s;
  if (const db::Text* t = std::get_if<db::Text>(&v)) s = t->value;
  if (const db::Decimal* d = std::get_if<db::Decimal>(&v)) s = d->value;
  if (s.empty()) return std::nullopt;
  double out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::string rfc3339Of(const db::Value& v) {
  if (db::IsNull(v)) return "0001-01-01T00:00:00Z";
  if (const db::DateTime* dt = std::get_if<db::DateTime>(&v)) {
    return dateText(dt->date) + "T" + timeText(dt->time) + "Z";
  }
  if (const db::Date* d = std::get_if<db::Date>(&v)) return dateText(*d) + "T00:00:00Z";
  if (const db::DateTimeOffset* o = std::get_if<db::DateTimeOffset>(&v)) {
    std::string out = dateText(o->local.date) + "T" + timeText(o->local.time);
    if (o->offsetMinutes == 0) return out + "Z";
    // The sign is printed apart from the size, so the division works on a positive number: -210
    // gives 210 and then "-03:30".
    const int m = o->offsetMinutes < 0 ? -o->offsetMinutes : o->offsetMinutes;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", o->offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
    return out + buf;
  }
  return textOf(v);
}

// The first matching column wins when a name occurs twice. A result found in the row refers into
// it and is valid only as long as the row is.
const db::Value& ColumnMap::at(const db::Row& row, std::string_view name) const {
  // The second bound covers a row shorter than the column list; a column beyond its end reads as
  // NULL.
  for (size_t i = 0; i < columns_.size() && i < row.size(); ++i) {
    if (util::EqualFoldAscii(columns_[i], name)) return row[i];
  }
  return kNull;
}

}  // namespace tenvo::model
