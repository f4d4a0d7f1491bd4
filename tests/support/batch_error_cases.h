// Batches that fail, as SQL Server answers them: a syntax error anywhere
// stops the whole batch before it runs; a missing table is found when its
// statement runs; divide by zero and arithmetic overflow end only their
// statement (the next one reads @@ERROR); every error names the line its
// statement starts on (a syntax error, the line of the token it names).
// Shared by the in-process tests and those through shopdb-server.
#pragma once

#include <vector>

namespace tenvo::testing {

// Each batch runs on a fresh connection against T_E holding the row 1, and
// the rows with F_ID > 1 are deleted after it.
inline constexpr const char* kBatchErrorTable =
    "CREATE TABLE T_E (F_ID int NOT NULL, CONSTRAINT PK_T_E PRIMARY KEY (F_ID))";
inline constexpr const char* kBatchErrorRow = "INSERT INTO T_E VALUES (1)";
inline constexpr const char* kBatchErrorCleanUp = "DELETE FROM T_E WHERE F_ID > 1";

struct BatchErrorCase {
  const char* batch;
  std::vector<int> errors;  // the numbers of the errors it reports, in order
  const char* message;      // the first error's text
  int line;                 // the first error's line
  const char* ids;          // T_E's ids afterwards, "1;2"
};

inline const std::vector<BatchErrorCase>& BatchErrorCases() {
  static const std::vector<BatchErrorCase> cases = {
      // A syntax error anywhere: nothing runs.
      {"INSERT INTO T_E VALUES (2);\nSELECT 3 +", {102}, "Incorrect syntax near '+'.", 2, "1"},
      {"INSERT INTO T_E VALUES (2)\nSELECT * FROM T_E WHERE;", {102}, "Incorrect syntax near ';'.", 2, "1"},
      {"INSERT INTO T_E VALUES (2)\nSELECT 1 AS a b c", {102}, "Incorrect syntax near 'b'.", 2, "1"},
      {"INSERT INTO T_E VALUES (2)\nSELECT F_ID FROM T_E\nORDER BY",
       {102},
       "Incorrect syntax near the keyword 'BY'.",
       3,
       "1"},
      {"INSERT INTO T_E VALUES (2)\n\nSELECT (1", {102}, "Incorrect syntax near '1'.", 3, "1"},
      {"INSERT INTO T_E VALUES (2)\nSELECT 'abc",
       {105},
       "Unclosed quotation mark after the character string 'abc'.",
       2,
       "1"},
      {"INSERT INTO T_E VALUES (2)\nIF 1 = 1\nBEGIN\n  SELECT @nope\nEND",
       {137},
       "Must declare the scalar variable \"@nope\".",
       4,
       "1"},
      // ... also in a statement naming a table that an earlier one creates.
      {"INSERT INTO T_E VALUES (2)\nCREATE TABLE T_NEW (A int)\nSELECT A FROM T_NEW WHERE",
       {102},
       "Incorrect syntax near the keyword 'WHERE'.",
       3,
       "1"},
      {"INSERT INTO T_E VALUES (2)\nSELECT * FROM T_NOWHERE\nWHERE",
       {102},
       "Incorrect syntax near the keyword 'WHERE'.",
       3,
       "1"},
      // Names resolve when their statement runs: a table the batch creates
      // is there; a missing one ends the batch there.
      {"CREATE TABLE T_LATER (A int)\nINSERT INTO T_LATER VALUES (2)\nINSERT INTO T_E SELECT A FROM T_LATER\n"
       "DROP TABLE T_LATER",
       {},
       "",
       0,
       "1;2"},
      {"INSERT INTO T_E VALUES (2)\nSELECT * FROM T_NOWHERE\nINSERT INTO T_E VALUES (3)",
       {208},
       "Invalid object name 'T_NOWHERE'.",
       2,
       "1;2"},
      // Divide by zero and overflow end their statement; @@ERROR tells.
      {"INSERT INTO T_E VALUES (2)\nSELECT 1 / 0\nINSERT INTO T_E VALUES (3 + @@ERROR)",
       {8134},
       "Divide by zero error encountered.",
       2,
       "1;2;8137"},
      {"UPDATE T_E SET F_ID = F_ID / 0\nINSERT INTO T_E VALUES (@@ERROR)",
       {8134},
       "Divide by zero error encountered.",
       1,
       "1;8134"},
      {"INSERT INTO T_E VALUES (2)\nINSERT INTO T_E VALUES (2147483647 + 1)\nINSERT INTO T_E VALUES (@@ERROR)",
       {8115},
       "Arithmetic overflow error converting expression to data type int.",
       2,
       "1;2;8115"},
      // ... but with XACT_ABORT ON they end the batch and roll back.
      {"SET XACT_ABORT ON\nBEGIN TRAN\nINSERT INTO T_E VALUES (2)\nSELECT 1 / 0\nINSERT INTO T_E VALUES (3)\nCOMMIT",
       {8134},
       "Divide by zero error encountered.",
       4,
       "1"},
      // A conversion error still ends the batch.
      {"INSERT INTO T_E VALUES (2)\nINSERT INTO T_E VALUES ('x')\nINSERT INTO T_E VALUES (3)",
       {245},
       "Conversion failed when converting the varchar value 'x' to data type int.",
       2,
       "1;2"},
      // Inside a loop: the line of the failing statement, each time round.
      {"DECLARE @i int = 0\nWHILE @i < 2\nBEGIN\n  SET @i = @i + 1\n  INSERT INTO T_E VALUES (@i)\nEND",
       {2627},
       "Violation of PRIMARY KEY constraint 'PK_T_E'. Cannot insert duplicate key in object 'dbo.T_E'. "
       "The duplicate key value is (1).",
       5,
       "1;2"},
      {"DECLARE @i int = 0\nWHILE @i < 3\nBEGIN\n  SET @i = @i + 1\n  IF @i > 1\n    SELECT 1 / 0\n"
       "  INSERT INTO T_E VALUES (@i * 100000 + @@ERROR)\nEND",
       {8134, 8134},
       "Divide by zero error encountered.",
       6,
       "1;100000;208134;308134"},
  };
  return cases;
}

}  // namespace tenvo::testing
