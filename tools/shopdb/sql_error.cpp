#include "shopdb/sql_error.h"

#include <charconv>

namespace tenvo::shopdb {

namespace {
constexpr std::string_view kPrefix = "shopdb-error ";
}

Error ToError(const SqlError& e) {
  return Error::New("mssql: " + e.message + " (" + std::to_string(e.number) + ")");
}

SqlError Unsupported(std::string_view construct) {
  return SqlError::Make(msg::kUnsupported, "Unsupported by the SQL Server emulator: " + std::string(construct) + ".");
}

SqlError SyntaxNear(std::string_view token) {
  return SqlError::Make(msg::kSyntax, "Incorrect syntax near '" + std::string(token) + "'.", 15);
}

SqlError InvalidObject(std::string_view name) {
  return SqlError::Make(msg::kInvalidObject, "Invalid object name '" + std::string(name) + "'.");
}

SqlError InvalidColumn(std::string_view name) {
  return SqlError::Make(msg::kInvalidColumn, "Invalid column name '" + std::string(name) + "'.");
}

std::string EncodeForSqlite(const SqlError& e) {
  return std::string(kPrefix) + std::to_string(e.number) + ":" + std::to_string(e.severity) + ":" + e.message;
}

bool DecodeFromSqlite(std::string_view text, SqlError* out) {
  size_t at = text.find(kPrefix);
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + kPrefix.size());
  int number = 0, severity = 0;
  auto r1 = std::from_chars(text.data(), text.data() + text.size(), number);
  if (r1.ec != std::errc() || *r1.ptr != ':') return false;
  auto r2 = std::from_chars(r1.ptr + 1, text.data() + text.size(), severity);
  if (r2.ec != std::errc() || *r2.ptr != ':') return false;
  *out = SqlError::Make(number, std::string(r2.ptr + 1, text.data() + text.size()), severity);
  return true;
}

}  // namespace tenvo::shopdb
