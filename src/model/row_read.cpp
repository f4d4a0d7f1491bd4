#include "model/row_read.h"

#include <charconv>

namespace tenvo::model {

std::string textOf(const db::Value& v) { return db::AsText(v); }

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
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

}  // namespace tenvo::model
