// The SQLite side of the shim: user functions the translated SQL calls
// (shopdb_conv, shopdb_add, shopdb_getdate, ...) and the collations that make
// text compare case-insensitively and dates compare as dates, as on the
// shop's SQL Server. Every connection registers them before it touches the
// file, because the stored schema refers to them.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "shopdb/datetime.h"
#include "shopdb/sql_type.h"
#include "shopdb/text_compare.h"

namespace tenvo::shopdb {

// Per-connection state the functions read and write.
// An error a CATCH block is handling, and the line of the statement that
// raised it: what ERROR_NUMBER(), ERROR_MESSAGE(), ... answer there.
struct CaughtError {
  SqlError error;
  int line = 0;
};

struct SessionState {
  std::string txToken;      // unique to this connection
  uint64_t txSequence = 0;  // advanced at every commit and rollback
  Moment statementNow;      // GETDATE() of the running statement
  Moment statementUtcNow;
  std::map<int, Cell> convertedRow;  // the last value converted per column slot
  int64_t rowCount = 0;              // @@ROWCOUNT
  int lastError = 0;                 // @@ERROR
  int tranCount = 0;                 // @@TRANCOUNT
  std::optional<int64_t> lastIdentity;
  const CodePage* codePage = nullptr;  // the database collation's: char, varchar and text values are held in it
  TextCompare compare = TextCompare::kCiAs;  // how the database collation compares text
  int spid = 0;                        // @@SPID
  std::vector<CaughtError> caught;     // innermost CATCH block last
};

// Subtype SQLite carries on date values between functions, so that
// GETDATE() - 60 moves by days.
inline constexpr unsigned kMomentSubtype = 'D';

// shopdb_pattern(pattern, flags) marks a LIKE pattern with the comparison
// its operands' collation asks for (a TextCompare) and, in kLikeNational,
// whether either side is Unicode; like() reads the mark as a subtype.
inline constexpr unsigned kLikeNational = 8;

int RegisterFunctions(sqlite3* db, SessionState* state);

}  // namespace tenvo::shopdb
