// The inside of a T-SQL IN list as the sync server writes it (the receptions it
// tells the client to delete), taken apart into its values so that they are
// bound rather than pasted into a statement. The text must be SQL literals
// separated by commas, each with optional blanks around it:
//   'text'     quotes inside doubled ('O''Neil')
//   N'text'    the same, Unicode (n'...' too)
//   123, -5    integers in the range of bigint
// Anything else, an empty list included, is refused as a whole.
#pragma once

#include <string_view>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

// The values in list order: text literals as text, integers as integers.
Result<db::Params> ParseLiteralList(std::string_view text);

}  // namespace tenvo::model
