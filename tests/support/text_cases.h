// Text as SQL Server compares and counts it under Chinese_PRC_CI_AS: each
// case is an expression and the one value SELECT gives for it. The emulator's
// in-process tests and its TDS endpoint tests run the same tables.
#pragma once

#include <string>
#include <vector>

#include "db/value.h"

namespace tenvo::testing {

struct TextCase {
  std::string expr;
  db::Value want;
};

inline std::string Holds(const std::string& condition) { return "CASE WHEN " + condition + " THEN 1 ELSE 0 END"; }

// Literals and computed text compare under the database collation:
// case-insensitive, accent-sensitive, kana- and width-insensitive, trailing
// spaces aside; a COLLATE clause wins.
inline std::vector<TextCase> CollationCases() {
  return {
      {Holds("'a' = 'A '"), db::Int(1)},
      {Holds("N'abc' = N'ABC '"), db::Int(1)},
      {Holds("'B' > 'a'"), db::Int(1)},
      {Holds("'_' < 'a' AND '1' < 'a'"), db::Int(1)},
      {Holds("N'é' = N'É'"), db::Int(1)},
      {Holds("N'é' = N'e'"), db::Int(0)},
      {Holds("N'résumé' < N'resumes' AND N'resume' < N'résumé'"), db::Int(1)},
      {Holds("N'ａｂ' = N'AB' AND N'ア' = N'あ'"), db::Int(1)},
      {Holds("N'Ωмega' = N'ωМEGA'"), db::Int(1)},
      {Holds("UPPER('x') + 'y' = 'XY'"), db::Int(1)},
      {Holds("'a' = 'A' COLLATE Latin1_General_CS_AS"), db::Int(0)},
      {Holds("'a' COLLATE Chinese_PRC_BIN2 < 'B'"), db::Int(0)},
      {Holds("'a' IN ('x', 'A')"), db::Int(1)},
      {Holds("'b' BETWEEN 'A' AND 'C'"), db::Int(1)},
      {"CASE 'b' WHEN 'B' THEN 1 ELSE 0 END", db::Int(1)},
      {Holds("'ABC' LIKE 'a%'"), db::Int(1)},
      {Holds("N'ÉTÉ' LIKE N'été'"), db::Int(1)},
      {Holds("'abc' LIKE 'abc '"), db::Int(0)},
      {Holds("'abc  ' LIKE 'abc'"), db::Int(1)},
      {Holds("N'abc  ' LIKE N'abc'"), db::Int(0)},
      {Holds("'b' LIKE '[A-C]' AND 'd' LIKE '[^a-c]' AND 'x_y' LIKE 'x[_]y'"), db::Int(1)},
      {Holds("'5%' LIKE '5!%' ESCAPE '!' AND '5a' NOT LIKE '5!%' ESCAPE '!'"), db::Int(1)},
      {Holds("'ABC' LIKE 'a%' COLLATE Latin1_General_CS_AS"), db::Int(0)},
      {"CHARINDEX('B', 'abc')", db::Int(2)},
      {"CHARINDEX(N'É', N'été', 2)", db::Int(3)},
      {"CHARINDEX('b', 'aBc' COLLATE Latin1_General_CS_AS)", db::Int(0)},
      {"REPLACE('aAa', 'a', 'x')", db::Str("xxx")},
      {"REPLACE(N'Été', N'é', N'e')", db::Str("ete")},
      {"UPPER(N'éлσａÿ')", db::Str("ÉЛΣＡŸ")},
      {"LOWER(N'ÉЛΣＡŸ')", db::Str("éлσａÿ")},
      {"(SELECT COUNT(*) FROM (SELECT 'x' AS v UNION SELECT 'X ') AS t)", db::Int(1)},
      {"(SELECT COUNT(DISTINCT v) FROM (SELECT N'é' AS v UNION ALL SELECT N'É' UNION ALL SELECT N'e') AS t)",
       db::Int(2)},
      {"(SELECT MAX(v) FROM (SELECT 'b' AS v UNION ALL SELECT 'C' UNION ALL SELECT 'a') AS t)", db::Str("C")},
      {"(SELECT MIN(UPPER(v) + '') FROM (SELECT 'b' AS v UNION ALL SELECT '_') AS t)", db::Str("_")},
  };
}

// Lengths and positions count UTF-16 units (a character outside the Basic
// Multilingual Plane is two); NUL is a character like any other.
inline std::vector<TextCase> Utf16Cases() {
  using namespace std::string_literals;
  return {
      {"LEN(N'中文😀')", db::Int(4)},
      {"LEN(N'😀  ')", db::Int(2)},
      {"DATALENGTH(N'中文😀')", db::Int(8)},
      {"DATALENGTH('中文')", db::Int(4)},
      {"DATALENGTH(N'ab  ')", db::Int(8)},
      {"SUBSTRING(N'😀中文', 3, 1)", db::Str("中")},
      {"SUBSTRING(N'abc', 0, 2)", db::Str("a")},
      {"LEFT(N'a😀b', 3)", db::Str("a😀")},
      {"RIGHT(N'a😀b', 3)", db::Str("😀b")},
      {"CHARINDEX(N'b', N'😀b')", db::Int(3)},
      {"CHARINDEX(N'b', N'b😀b', 2)", db::Int(4)},
      {"STUFF(N'😀abc', 3, 1, N'XY')", db::Str("😀XYbc")},
      {"STUFF(N'abc', 5, 1, N'X')", db::Null()},
      {"REPLICATE(N'😀', 2)", db::Str("😀😀")},
      {"LEN(REPLICATE(N'😀', 3000))", db::Int(4000)},
      {"DATALENGTH(REPLICATE('中', 5000))", db::Int(8000)},
      {"'中文😀😀'", db::Str("中文????")},
      {"LEN('中文😀')", db::Int(4)},
      {"LEN('a' + CHAR(0) + 'b')", db::Int(3)},
      {"'a' + CHAR(0) + 'b'", db::Str("a\0b"s)},
      {"N'x' + NCHAR(0) + N'😀'", db::Str("x\0😀"s)},
      {"UNICODE(SUBSTRING(N'a' + NCHAR(0) + N'b', 2, 1))", db::Int(0)},
      {Holds("N'a' + NCHAR(0) + N'b' = N'a' + NCHAR(0) + N'c'"), db::Int(0)},
      {"REPLACE(N'a' + NCHAR(0) + N'b', N'b', N'c')", db::Str("a\0c"s)},
  };
}

}  // namespace tenvo::testing
