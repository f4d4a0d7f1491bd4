// Named statement parameters, as sp_executesql, sp_prepare and sp_prepexec
// carry them: a declaration list ("@P1 int, @P2 nvarchar(40)") and a statement
// that names them (@P1, @P2, ... in any order, any number of times). The
// emulator binds positional ? markers, so the statement is rewritten: every
// reference to a declared parameter becomes ? and its value is appended to
// the positional list.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "shopdb/sql_error.h"

namespace tenvo::shopdb::tds {

struct ParamDecl {
  std::string name;  // with its @
  std::string type;  // as declared: "nvarchar(40)"
  bool output = false;
};

// Parses a declaration list. Fails with error 102 on a malformed entry.
SqlError ParseParamDecls(std::string_view text, std::vector<ParamDecl>* out);

// A declared parameter and the value the call gave it (none when it was
// left out).
struct NamedParam {
  std::string name;
  std::optional<db::Value> value;
};

// Rewrites `sql` for the emulator. Names compare case-insensitively; text in
// strings, quoted names and comments is left alone, and so are @@variables
// and variables that are not declared. A reference to a declared parameter
// that has no value fails with error 8178; a bare ? fails with error 102 (T-SQL
// has no such marker).
SqlError BindNamedParams(std::string_view sql, const std::vector<NamedParam>& params, std::string* outSql,
                         db::Params* outParams);

}  // namespace tenvo::shopdb::tds
