/*
 * Turns database values and client keys into T-SQL literal text. SqlLiteral first settles the two
 * cases that need the column type, Unicode text and uniqueidentifier, then hands the rest to
 * Writer, which chooses the form by the kind of value held. SqlLiteral, Writer and KeyLiteral all
 * pass text through quote, so the doubling of quotes has one home.
 */
#include "syncserver/literal.h"

#include <charconv>
#include <cstdio>

namespace tenvo::syncserver {

namespace {

std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string date(const db::Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

// hh:mm:ss, then the fraction without trailing zeros when there is one.
std::string time(const db::Time& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.hour, t.minute, t.second);
  std::string out = buf;
  // Nanoseconds are padded to nine digits so that leading zeros survive: 120000000 gives ".12",
  // 5000000 gives ".005". The cut to seven digits matches the finest fraction SQL Server's time
  // types hold, so 123456789 gives ".1234567".
  if (t.nanos > 0) {
    std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(t.nanos));
    std::string frac = buf;
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac.substr(0, 7);
  }
  return out;
}

// The sign is taken off before dividing, so that it appears once: -330 gives "-05:30".
std::string offset(int minutes) {
  char buf[16];
  const int a = minutes < 0 ? -minutes : minutes;
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", minutes < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

struct Writer {
  std::string operator()(std::monostate) const { return "NULL"; }
  std::string operator()(bool b) const { return b ? "1" : "0"; }
  std::string operator()(int64_t i) const { return std::to_string(i); }
  std::string operator()(double d) const {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, end) : "NULL";
  }
  std::string operator()(const db::Text& t) const { return quote(t.value); }
  std::string operator()(const db::Bytes& b) const {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "0x";
    // Read as unsigned char, so that bytes from 0x80 up still give an index from 0 to 15. An empty
    // value gives a bare "0x", T-SQL's empty binary.
    for (unsigned char c : b.value) {
      out += hex[c >> 4];
      out += hex[c & 15];
    }
    return out;
  }
  std::string operator()(const db::Decimal& d) const { return d.value; }
  std::string operator()(const db::Date& d) const { return "'" + date(d) + "'"; }
  std::string operator()(const db::Time& t) const { return "'" + time(t) + "'"; }
  std::string operator()(const db::DateTime& dt) const { return "'" + date(dt.date) + " " + time(dt.time) + "'"; }
  std::string operator()(const db::DateTimeOffset& o) const {
    return "'" + date(o.local.date) + " " + time(o.local.time) + " " + offset(o.offsetMinutes) + "'";
  }
};

// A uniqueidentifier's text: the emulator gives its 36 characters, a driver
// may give its 16 bytes in SQL Server's mixed order.
std::string guidText(const std::string& b) {
  if (b.size() != 16) return b;
  // The first three groups are stored with their bytes reversed: 33 22 11 00 55 44 77 66 is
  // written 00112233-4455-6677.
  static const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const unsigned char c = static_cast<unsigned char>(b[order[i]]);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace

std::string SqlLiteral(const db::Value& v, db::ColumnType type) {
  if (type == db::ColumnType::kNationalText) {
    if (const db::Text* t = std::get_if<db::Text>(&v)) return "N" + quote(t->value);
  }
  if (type == db::ColumnType::kGuid) {
    if (const db::Bytes* b = std::get_if<db::Bytes>(&v)) return quote(guidText(b->value));
  }
  return std::visit(Writer{}, v);
}

std::string KeyLiteral(const std::string& keyValue, const std::string& keyColType) {
  // rfind from position 0 can match only at the start, so it is a prefix test. An empty "string"
  // key counts as unquoted and becomes ''.
  const bool quoted = !keyValue.empty() && (keyValue.front() == '\'' || keyValue.rfind("N'", 0) == 0);
  if (keyColType == "string" && !quoted) return quote(keyValue);
  return keyValue;
}

}  // namespace tenvo::syncserver
