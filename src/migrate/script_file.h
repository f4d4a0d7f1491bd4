// The upgrade script file format. A script holds an upward part and a
// downward part, each a list of statements, and is read line by line:
//
//   -- +migrate Up [notransaction]     starts the upward part
//   -- +migrate Down [notransaction]   starts the downward part
//   -- +migrate StatementBegin         from here on neither ";" nor a separator
//   -- +migrate StatementEnd           line ends the statement; this line does
//
// Text before the first Up or Down line is ignored. A statement ends at a
// line whose last word before any "--" ends with ";" (the line belongs to the
// statement), or at a line that is exactly the separator ("GO": no blanks,
// upper case; the line itself is dropped). Lines that begin with "-- +" never
// become statement text; other comment lines stay where they stand, and a
// statement of nothing but blank and comment lines is no statement at all.
// Lines end at "\n", a "\r" before it is dropped; a UTF-8 byte-order mark at
// the start of the file is skipped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace tenvo::migrate {

// One direction of a script.
struct ScriptPart {
  std::vector<std::string> statements;  // each its lines, every line ended by "\n"
  bool noTransaction = false;           // "notransaction" on its Up or Down line
};

struct MigrationScript {
  ScriptPart up;
  ScriptPart down;
};

// Reads a script's text. Errors: no Up or Down line at all; a statement not
// ended when its part or the file ends; a StatementBegin without its
// StatementEnd. The error text names the line where the trouble starts.
Result<MigrationScript> ParseMigration(std::string_view text, std::string_view separator);

}  // namespace tenvo::migrate
