// Batches whose statements share a shape (the same text but for literals of
// other values, types and lengths) around what their translation also reads:
// DDL, IDENTITY_INSERT, variables, parameters, errors. A connection that has
// run the earlier batches must answer each one exactly as a connection that
// runs it first. Every batch stands on its own (session options are set
// inside it), so that the fresh connection sees the same session. Shared by
// the in-process test and the one through shopdb-server.
#pragma once

#include <string>
#include <vector>

#include "db/database.h"

namespace tenvo::shopdb::cache_cases {

struct Step {
  std::string sql;
  db::Params params = {};
  // When set, what the rows must read (see the tests' rendering): for what a
  // parameter would answer differently from a literal in both connections.
  std::string rows = {};
};

inline const std::vector<Step>& Steps() {
  static const std::vector<Step> kSteps = {
      {"CREATE TABLE T_C (F_ID int NOT NULL PRIMARY KEY, F_V varchar(6) NULL, F_N nvarchar(6) NULL, "
       "F_D decimal(6,2) NULL, F_B varbinary(4) NULL)"},
      // Literals of one shape: types and lengths from the value, as SQL Server types them.
      {"SELECT 'abc' AS a, 1 AS b, 3000000000 AS c, 1.50 AS d, N'x' AS e, 0x0A AS f, 'abc' + 'de' AS g"},
      {"SELECT 'abcdefgh' AS a, 2147483647 AS b, 30000000000 AS c, 12.5 AS d, N'xyz' AS e, 0x0A0B AS f, "
       "'a' + 'de' AS g"},
      {"SELECT 'xyz' AS a, 7 AS b, 3000000001 AS c, 9.99 AS d, N'q' AS e, 0x0B AS f, 'xyz' + 'qq' AS g"},
      {"SELECT 1.0 / 3 AS a, 100 * 1.5 AS b, 7 / 2 AS c, 12345 * 1.5 AS d"},
      {"SELECT 2.0 / 3 AS a, 1 * 1.5 AS b, 9 / 2 AS c, 1 * 1.5 AS d"},
      {"SELECT 2.5E0 AS a, 'it''s' AS b, N'中文' AS c"},
      {"SELECT 1.5E3 AS a, 'no''''t' AS b, N'中' AS c"},
      // Keyed writes of one shape; what fits, what is cut or overflows, a duplicate key.
      {"INSERT INTO T_C (F_ID, F_V, F_N, F_D, F_B) VALUES (1, 'abc', N'x', 1.50, 0x01)"},
      {"INSERT INTO T_C (F_ID, F_V, F_N, F_D, F_B) VALUES (2, 'abcdefgh', N'x', 1.5, 0x02)"},
      {"INSERT INTO T_C (F_ID, F_V, F_N, F_D, F_B) VALUES (3, 'ab', N'yy', 1234.99, 0x0303)"},
      {"INSERT INTO T_C (F_ID, F_V, F_N, F_D, F_B) VALUES (4, 'a', N'z', 123456.99, 0x04)"},
      {"INSERT INTO T_C (F_ID, F_V, F_N, F_D, F_B) VALUES (3, 'a', N'z', 1.5, 0x04)"},
      {"INSERT INTO T_C (F_ID, F_V, F_N, F_D, F_B) VALUES (5, 'e', N'e', 5, 0x05)"},
      {"UPDATE T_C SET F_V = 'upd', F_D = 2.25 WHERE F_ID = 1"},
      {"UPDATE T_C SET F_V = 'upd+', F_D = 3 WHERE F_ID = 3"},
      {"UPDATE T_C SET F_V = 'too long', F_D = 3 WHERE F_ID = 5"},
      {"SELECT F_ID, F_V + 'x' AS c, F_D * 2 AS d FROM T_C WHERE F_ID = 1"},
      {"SELECT F_ID, F_V + 'xyz' AS c, F_D * 2.5 AS d FROM T_C WHERE F_ID = 3"},
      {"SELECT F_ID FROM T_C WHERE F_ID > -2 AND F_ID < 4"},
      {"SELECT F_ID FROM T_C WHERE F_ID > -4 AND F_ID < 2"},
      {"SELECT F_ID FROM T_C WHERE F_ID = 'abc'"},
      {"SELECT F_ID FROM T_C WHERE F_ID = '3'"},
      // A pattern the translator reads, a position SQLite reads, TOP.
      {"SELECT F_ID FROM T_C WHERE F_V LIKE 'upd%'"},
      {"SELECT F_ID FROM T_C WHERE F_V LIKE '[u]%'"},
      {"SELECT F_ID, F_V FROM T_C ORDER BY 1 DESC", {}, "5|e;3|upd+;1|upd"},
      {"SELECT F_ID, F_V FROM T_C ORDER BY 2 DESC", {}, "3|upd+;1|upd;5|e"},
      {"SELECT F_ID, F_V FROM T_C ORDER BY 3"},
      {"SELECT TOP 1 F_ID FROM T_C ORDER BY F_ID", {}, "1"},
      {"SELECT TOP 2 F_ID FROM T_C ORDER BY F_ID", {}, "1;3"},
      {"SELECT *, 'lit' AS l FROM T_C WHERE F_ID = 1"},
      {"SELECT *, 'literal' AS l FROM T_C WHERE F_ID = 3"},
      // Conditions of one shape.
      {"IF EXISTS (SELECT 1 FROM T_C WHERE F_ID = 1) SELECT 'yes' AS a ELSE SELECT 'no' AS a", {}, "yes"},
      {"IF EXISTS (SELECT 1 FROM T_C WHERE F_ID = 2) SELECT 'yes' AS a ELSE SELECT 'no' AS a", {}, "no"},
      // DDL between two statements of one shape.
      {"SELECT * FROM T_C WHERE F_ID = 1"},
      {"ALTER TABLE T_C ADD F_NEW varchar(3) NULL"},
      {"SELECT * FROM T_C WHERE F_ID = 1"},
      {"SELECT * FROM T_C WHERE F_ID = 3"},
      {"CREATE TABLE T_R (F_A int NULL)"},
      {"INSERT INTO T_R (F_A) VALUES (1)"},
      {"SELECT F_A, F_A + 1 AS n FROM T_R WHERE F_A = 1"},
      {"DROP TABLE T_R"},
      {"CREATE TABLE T_R (F_A varchar(8) NULL)"},
      {"INSERT INTO T_R (F_A) VALUES (1)"},
      {"SELECT F_A, F_A + 1 AS n FROM T_R WHERE F_A = 1"},
      // IDENTITY_INSERT around one shape of insert.
      {"CREATE TABLE T_I (F_ID int IDENTITY(1,1) NOT NULL PRIMARY KEY, F_V int NULL)"},
      {"INSERT INTO T_I (F_V) VALUES (10)"},
      {"INSERT INTO T_I (F_ID, F_V) VALUES (5, 11)"},
      {"SET IDENTITY_INSERT T_I ON; INSERT INTO T_I (F_ID, F_V) VALUES (6, 12); SET IDENTITY_INSERT T_I OFF"},
      {"INSERT INTO T_I (F_ID, F_V) VALUES (7, 13)"},
      {"SET IDENTITY_INSERT T_I ON; INSERT INTO T_I (F_ID, F_V) VALUES (8, 14); SET IDENTITY_INSERT T_I OFF; "
       "INSERT INTO T_I (F_ID, F_V) VALUES (9, 15)"},
      {"SELECT F_ID, F_V FROM T_I ORDER BY F_ID", {}, "1|10;6|12;8|14"},
      // Variables of other types under one shape, and the batch's own markers.
      {"DECLARE @v int = 5; SELECT @v + 1 AS x, 'a' AS y"},
      {"DECLARE @v varchar(3) = '5'; SELECT @v + 1 AS x, 'a' AS y"},
      {"DECLARE @v varchar(3) = 'abc'; SELECT @v + 'd' AS x, 'a' AS y"},
      {"DECLARE @w int = 1, @v int = 2; SELECT @v + 1 AS x, 'a' AS y"},
      {"SELECT ? AS p, 'x' AS q", {db::Text{"abc"}}},
      {"SELECT ? AS p, 'x' AS q", {db::Text{"abcdefg"}}},
      {"SELECT ? AS p, 'x' AS q", {db::Int(12)}},
      {"SELECT F_ID FROM T_C WHERE F_ID = ? OR F_ID = 3", {db::Int(1)}},
      // Errors, twice each.
      {"SELECT F_NOSUCH FROM T_C WHERE F_ID = 1"},
      {"SELECT F_NOSUCH FROM T_C WHERE F_ID = 1"},
      {"SELECT F_ID FROM T_NOSUCH WHERE F_ID = 2"},
      {"SELECT F_ID FROM T_NOSUCH WHERE F_ID = 2"},
      {"SELECT F_ID / 0 AS z FROM T_C WHERE F_ID = 1"},
      {"SELECT F_ID / 0 AS z FROM T_C WHERE F_ID = 1"},
      {"SELECT CAST('12x' AS int) AS z"},
      {"SELECT CAST('12' AS int) AS z"},
  };
  return kSteps;
}

}  // namespace tenvo::shopdb::cache_cases
