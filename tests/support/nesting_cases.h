// Batches nested deeper than the emulator takes them, which it refuses with
// SQL Server's error 191, and long or deep batches within the limit that run.
// Shared by the in-process test (tests/shopdb) and the one through
// shopdb-server (tests/tds). The table is T (F_ID int NOT NULL PRIMARY KEY)
// holding the one row 1.
#pragma once

#include <string>
#include <vector>

namespace tenvo::testing {

inline std::string Repeat(const std::string& part, size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (size_t k = 0; k < times; ++k) out += part;
  return out;
}

inline std::string Nested(size_t depth, const std::string& open, const std::string& inside, const std::string& close) {
  return Repeat(open, depth) + inside + Repeat(close, depth);
}

struct NestingCase {
  const char* what;
  std::string batch;
  // Empty: the batch fails with error 191. Otherwise the value its last
  // result set's first row starts with.
  std::string value;
  bool throughServer = false;  // also run through shopdb-server (the heavy and telling ones)
};

inline std::vector<NestingCase> NestingCases() {
  std::vector<NestingCase> cases = {
      {"3000 parentheses", "SELECT " + Nested(3000, "(", "1", ")"), "", true},
      {"100,000 parentheses", "SELECT " + Nested(100000, "(", "1", ")"), "", true},
      {"100 parentheses in WHERE", "SELECT F_ID FROM T WHERE " + Nested(100, "(", "F_ID = 1", ")"), ""},
      {"unclosed deep parentheses", "SELECT " + Repeat("(", 5000) + "1", ""},
      {"100 nested CASE", "SELECT " + Nested(100, "CASE WHEN 1 = 1 THEN ", "1", " END"), "", true},
      {"3000 nested CASE", "SELECT " + Nested(3000, "CASE WHEN 1 = 1 THEN ", "1", " END"), ""},
      {"50 nested subqueries", "SELECT " + Nested(50, "(SELECT ", "1", ")"), "", true},
      {"40 nested IN subqueries",
       "SELECT F_ID FROM T WHERE F_ID IN " + Nested(40, "(SELECT F_ID FROM T WHERE F_ID IN ", "(1)", ")"), ""},
      {"40 nested derived tables", "SELECT * FROM " + Nested(40, "(SELECT * FROM ", "T", ") AS x"), ""},
      {"100 nested function calls", "SELECT " + Nested(100, "ABS(", "1", ")"), ""},
      {"3000 nested BEGIN", Nested(3000, "BEGIN ", "SELECT 1", " END"), "", true},
      {"3000 nested IF", Repeat("IF 1 = 1 ", 3000) + "SELECT 1", "", true},
      {"3000 nested WHILE", Repeat("WHILE 1 = 0 ", 3000) + "SELECT 1", ""},
      {"3000 unary minus", "SELECT " + Repeat("- ", 3000) + "1", "", true},
      {"3000 NOT", "SELECT F_ID FROM T WHERE " + Repeat("NOT ", 3000) + "F_ID = 1", "", true},
      {"deep value in UPDATE", "UPDATE T SET F_ID = " + Nested(3000, "(", "1", ")"), ""},
      {"deep DECLARE value", "DECLARE @x int = " + Nested(3000, "(", "1", ")") + "; SELECT @x", ""},
      {"deep IF condition", "IF " + Nested(3000, "(", "1 = 1", ")") + " SELECT 1", ""},
      {"deep statement after a shallow one", "SELECT 1; SELECT " + Nested(3000, "(", "1", ")"), ""},
      // Within the limit: deep enough to matter, and long flat lists.
      {"70 parentheses", "SELECT " + Nested(70, "(", "1", ")"), "1", true},
      {"10 nested CASE", "SELECT " + Nested(10, "CASE WHEN 1 = 1 THEN ", "2", " END"), "2"},
      {"10 nested subqueries", "SELECT " + Nested(10, "(SELECT ", "3", ")"), "3", true},
      {"20 nested function calls", "SELECT " + Nested(20, "ABS(", "-4", ")"), "4"},
      {"60 nested BEGIN", Nested(60, "BEGIN ", "SELECT 5", " END"), "5", true},
      {"60 nested IF", Repeat("IF 1 = 1 ", 60) + "SELECT 6", "6"},
      {"20 unary minus", "SELECT " + Repeat("- ", 20) + "7", "7"},
      {"a 25-term sum", "SELECT 0" + Repeat(" + 1", 25), "25"},
      {"500 ORs", "SELECT F_ID FROM T WHERE F_ID = 0" + Repeat(" OR F_ID = 1", 500), "1", true},
      {"a 2000-value IN list", "SELECT F_ID FROM T WHERE F_ID IN (0" + Repeat(", 1", 2000) + ")", "1", true},
      {"a 500-column select list", "SELECT 0" + Repeat(", 1", 499) + ", 8 AS last", "0"},
      {"1000 statements", Repeat("SELECT 1; ", 999) + "SELECT 9", "9", true},
  };
  return cases;
}

}  // namespace tenvo::testing
