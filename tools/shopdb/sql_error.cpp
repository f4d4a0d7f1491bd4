/*
 * Builds the errors the emulator raises, sorts them by how far they reach into a batch, and
 * carries them through SQLite as plain text. Small builders fill in number, text and severity, and
 * the two classifiers work from those fields alone, without looking at the message. An error
 * raised inside a SQLite function goes out through EncodeForSqlite and is rebuilt from SQLite's
 * error text by DecodeFromSqlite, so the two must agree on the format.
 */
#include "shopdb/sql_error.h"

#include <charconv>

namespace tenvo::shopdb {

namespace {
constexpr std::string_view kPrefix = "shopdb-error ";
}

Error ToError(const SqlError& e) {
  return Error::New("mssql: " + e.message + " (" + std::to_string(e.number) + ")");
}

// Works from a list with a false default: a number not named here ends the whole batch, so a new
// statement-level error has to be added.
bool EndsOnlyStatement(const SqlError& e) {
  switch (e.number) {
    case msg::kNotNull:
    case msg::kIdentityInsert:
    case msg::kCheckConflict:
    case msg::kDuplicateIndexKey:
    case msg::kDuplicateKey:
    case msg::kTruncated:
    case msg::kDivideByZero:
    case msg::kArithmeticOverflow:
    case msg::kLockTimeout:
    case msg::kCommitWithoutBegin:
    case msg::kRollbackWithoutBegin:
    case msg::kNoSuchSavepoint:
    case msg::kSaveWithoutTransaction:
    case msg::kObjectExists:
    case msg::kObjectNotFound:
    case msg::kTableAlreadyTracked:
    case msg::kTrackingNeedsPrimaryKey:
    case msg::kTableNotTracked:
    case msg::kDatabaseAlreadyTracked:
    case msg::kDatabaseTrackingInUse:
    case msg::kDatabaseNotTracked:
    case 1088:  // CREATE INDEX on a missing table
    case 1911:  // a key column that is not there
    case 1913:  // an index name taken
    case 2705:  // a column name twice in CREATE TABLE
    case 3701:  // DROP of a missing table or index
    case 8106:  // IDENTITY_INSERT for a table without identity
    case 8107:  // IDENTITY_INSERT already on for another table
    case 8110:  // two primary keys
      return true;
  }
  return false;
}

bool IsCompileError(const SqlError& e) {
  // Tested before the list, so syntax and nesting errors count through the severity 15 their
  // builders pass, not through their numbers.
  if (e.severity == 15) return true;  // syntax
  switch (e.number) {
    case msg::kMoreColumnsThanValues:
    case msg::kFewerColumnsThanValues:
    case msg::kFunctionArgs:
    case msg::kUnknownFunction:
    case msg::kInvalidColumn:
    case msg::kInvalidObject:
    case msg::kAmbiguousColumn:
    case msg::kValuesDoNotMatch:
    case msg::kImplicitConversion:
    case msg::kColumnTwice:
    case msg::kUpdateTimestamp:
    case msg::kInsertTimestamp:
    case msg::kUnknownType:
    case msg::kUpdateIdentity:
    case msg::kUnsupported:
      return true;
  }
  return false;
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

SqlError NestedTooDeeply() {
  return SqlError::Make(msg::kNestedTooDeeply,
                        "Some part of your SQL statement is nested too deeply. Rewrite the query or break it up into "
                        "smaller queries.",
                        15);
}

std::string EncodeForSqlite(const SqlError& e) {
  return std::string(kPrefix) + std::to_string(e.number) + ":" + std::to_string(e.severity) + ":" + e.message;
}

bool DecodeFromSqlite(std::string_view text, SqlError* out) {
  // SQLite's own depth limits, should a statement within kMaxNesting still
  // reach them (a long flat chain of operators nests in SQLite's tree).
  if (text == "parser stack overflow" || text.starts_with("Expression tree is too large")) {
    *out = NestedTooDeeply();
    return true;
  }
  // Searches instead of testing the start, so words put before the prefix are dropped with it.
  size_t at = text.find(kPrefix);
  if (at == std::string_view::npos) return false;
  text.remove_prefix(at + kPrefix.size());
  int number = 0, severity = 0;
  auto r1 = std::from_chars(text.data(), text.data() + text.size(), number);
  // The end test must come before the dereference, since a text cut off after the number leaves
  // nothing to read. On this failure the caller's error stays untouched.
  if (r1.ec != std::errc() || r1.ptr == text.data() + text.size() || *r1.ptr != ':') return false;
  auto r2 = std::from_chars(r1.ptr + 1, text.data() + text.size(), severity);
  if (r2.ec != std::errc() || r2.ptr == text.data() + text.size() || *r2.ptr != ':') return false;
  *out = SqlError::Make(number, std::string(r2.ptr + 1, text.data() + text.size()), severity);
  return true;
}

}  // namespace tenvo::shopdb
