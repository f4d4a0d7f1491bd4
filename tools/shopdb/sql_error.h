// SQL Server errors as the emulator raises them: the message number, severity,
// state and text that a real server would send, and the one place that knows
// the texts of the messages callers test for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tenvo::shopdb {

struct SqlError {
  int number = 0;  // 0 means no error
  int severity = 16;
  int state = 1;
  std::string message;
  // The line of the batch the failing statement starts on (the offending
  // token's for a syntax error), counted from 1; 0 while not known.
  int line = 0;

  explicit operator bool() const { return number != 0; }
  static SqlError Make(int number, std::string message, int severity = 16) {
    return SqlError{number, severity, 1, std::move(message), 0};
  }
};

// The form a driver gives a server error: "mssql: <message> (<number>)".
Error ToError(const SqlError& e);

// Message numbers the emulator uses. They are SQL Server's own numbers; the
// emulator's own refusals use kUnsupported (the first user-defined number, so
// it never collides with a server message).
namespace msg {
inline constexpr int kSyntax = 102;
inline constexpr int kUnclosedQuote = 105;
inline constexpr int kMoreColumnsThanValues = 109;
inline constexpr int kFewerColumnsThanValues = 110;
inline constexpr int kSelectAssignsAndReads = 141;
inline constexpr int kFunctionArgs = 174;
inline constexpr int kNestedTooDeeply = 191;
inline constexpr int kUnknownFunction = 195;
inline constexpr int kOperandClash = 206;
inline constexpr int kInvalidColumn = 207;
inline constexpr int kInvalidObject = 208;
inline constexpr int kAmbiguousColumn = 209;
inline constexpr int kValuesDoNotMatch = 213;
inline constexpr int kIntegerTypeOverflow = 220;
inline constexpr int kConversionFailed = 245;
inline constexpr int kDateConversion = 241;
inline constexpr int kImplicitConversion = 257;
inline constexpr int kColumnTwice = 264;
inline constexpr int kUpdateTimestamp = 272;
inline constexpr int kInsertTimestamp = 273;
inline constexpr int kIncompatibleOperands = 402;
inline constexpr int kNotNull = 515;
inline constexpr int kDateAddOverflow = 517;
inline constexpr int kDateDiffOverflow = 535;
inline constexpr int kIdentityInsert = 544;
inline constexpr int kCheckConflict = 547;
inline constexpr int kDuplicateIndexKey = 2601;
inline constexpr int kDuplicateKey = 2627;
inline constexpr int kObjectExists = 2714;
inline constexpr int kUnknownType = 2715;
inline constexpr int kCommitWithoutBegin = 3902;
inline constexpr int kRollbackWithoutBegin = 3903;
inline constexpr int kNoSuchSavepoint = 6401;
inline constexpr int kSaveWithoutTransaction = 628;
inline constexpr int kObjectNotFound = 4902;
inline constexpr int kTableAlreadyTracked = 4996;
inline constexpr int kTrackingNeedsPrimaryKey = 4997;
inline constexpr int kTableNotTracked = 4998;
inline constexpr int kDatabaseNotFound = 5011;
inline constexpr int kDatabaseAlreadyTracked = 5088;
inline constexpr int kUpdateIdentity = 8102;
inline constexpr int kConvertToNumeric = 8114;
inline constexpr int kArithmeticOverflow = 8115;
inline constexpr int kInvalidOperand = 8117;
inline constexpr int kDivideByZero = 8134;
inline constexpr int kTruncated = 8152;
inline constexpr int kParameterMissing = 8178;
inline constexpr int kLockTimeout = 1222;
inline constexpr int kChangeTableNotTracked = 22105;
inline constexpr int kChangeTableAlias = 22104;
inline constexpr int kDatabaseTrackingInUse = 22115;
inline constexpr int kDatabaseNotTracked = 22117;
inline constexpr int kUnsupported = 50000;
}  // namespace msg

// How far an error reaches in its batch, as SQL Server decides it. Without
// XACT_ABORT a statement-terminating error (a key, NOT NULL or CHECK
// violation, a truncation, divide by zero, arithmetic overflow, a lock
// time-out, COMMIT without BEGIN, ...) ends only its statement and the batch
// goes on; every other error (conversion errors, compile errors, the
// emulator's refusals) ends the batch, and neither kind rolls back. With XACT_ABORT ON every error ends
// the batch, and a run-time one also rolls back the open transaction;
// compile errors never do.
bool EndsOnlyStatement(const SqlError& e);
// Errors SQL Server finds while compiling: syntax, names, the shape of a
// statement. The emulator's refusals count as such.
bool IsCompileError(const SqlError& e);

// "Unsupported by the SQL Server emulator: <what>." The construct is named so
// a failing test says what the emulator would have to learn.
SqlError Unsupported(std::string_view construct);
SqlError SyntaxNear(std::string_view token);
SqlError InvalidObject(std::string_view name);
SqlError InvalidColumn(std::string_view name);

// How deep a batch may nest: parentheses, BEGIN ... END and IF/WHILE bodies,
// and what the translator writes for SQLite. SQLite parses a statement on a
// stack of 100 entries, which a parenthesis takes one of, a function call
// three, a CASE or a subquery five: the translator weighs each level so
// (translator_internal.h), and refuses a batch deeper than this before
// SQLite would, as SQL Server refuses one with error 191.
inline constexpr int kMaxNesting = 84;
// Error 191, "Some part of your SQL statement is nested too deeply".
SqlError NestedTooDeeply();

// User functions raise server errors through SQLite by prefixing the message
// with the number; the connection turns such texts back into SqlErrors.
std::string EncodeForSqlite(const SqlError& e);
bool DecodeFromSqlite(std::string_view text, SqlError* out);

}  // namespace tenvo::shopdb
