// Implicit conversions by data type precedence and the values of CAST,
// CONVERT, ISNULL and DATALENGTH, as a table of queries over one small
// database, shared by the in-process tests and those through shopdb-server.
#pragma once

#include <vector>

namespace tenvo::shopdb_cases {

// T_CODE is keyed by text that spells numbers, as a shop's item codes often
// are; T_MIXED has a code that spells none.
inline constexpr const char* kConversionSetup =
    "CREATE TABLE T_CODE (F_CODE nvarchar(10) NOT NULL PRIMARY KEY, F_NAME nvarchar(20) NULL, F_AT datetime NULL, "
    "F_PRICE decimal(9,2) NULL);"
    "INSERT INTO T_CODE VALUES (N'007', N'seven', '2024-01-02 10:05:00', 1.10), (N'7', N'bare', '2024-01-03', 2.50), "
    "(N'12', N'twelve', NULL, NULL);"
    "CREATE TABLE T_MIXED (F_CODE varchar(10) NOT NULL PRIMARY KEY, F_NAME varchar(20) NULL);"
    "INSERT INTO T_MIXED VALUES ('1', 'one'), ('abc', 'letters')";

// A batch and what it answers: its last result's rows as RowsText writes
// them ("a|b;c"), or "E" and the number of the error it fails with.
struct ConversionCase {
  const char* sql;
  const char* expected;
};

// Operands of different types meet at the higher type by precedence.
inline const std::vector<ConversionCase>& PrecedenceCases() {
  static const std::vector<ConversionCase> kCases = {
      // Text compared with a number is read as a number: '007' and '7' both
      // equal 7, and text that spells no number fails once a row is compared.
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE = 007 ORDER BY F_NAME", "bare;seven"},
      {"SELECT F_NAME FROM T_CODE WHERE 7 = F_CODE ORDER BY F_NAME", "bare;seven"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE = '007'", "seven"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE > 8", "twelve"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE <> 7", "twelve"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE BETWEEN 6 AND 8 ORDER BY F_NAME", "bare;seven"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE NOT BETWEEN 6 AND 8", "twelve"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE IN (12, 7) ORDER BY F_NAME", "bare;seven;twelve"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE NOT IN (7)", "twelve"},
      {"SELECT F_NAME FROM T_CODE WHERE F_CODE IN ('007', '12') ORDER BY F_NAME", "seven;twelve"},
      {"SELECT CASE F_CODE WHEN 7 THEN 'hit' ELSE 'miss' END FROM T_CODE ORDER BY F_NAME", "hit;hit;miss"},
      {"SELECT F_NAME FROM T_MIXED WHERE F_CODE = '1'", "one"},
      {"SELECT F_NAME FROM T_MIXED WHERE F_CODE = 1", "E245"},
      {"SELECT F_NAME FROM T_MIXED WHERE F_CODE IN (1, 2)", "E245"},
      {"SELECT count(*) FROM T_MIXED WHERE F_CODE = 1 AND 1 = 0", "0"},
      {"SELECT count(*) FROM T_CODE WHERE F_CODE = 'abc' OR F_CODE = 12", "1"},
      // The result of CASE and COALESCE has the highest type among them; a
      // text branch that is taken converts, and fails when it is no number.
      {"SELECT CASE WHEN 1 = 0 THEN 'a' ELSE 1 END", "1"},
      {"SELECT CASE WHEN 1 = 1 THEN 'a' ELSE 1 END", "E245"},
      {"SELECT CASE WHEN 1 = 1 THEN '2' ELSE 1 END + 1", "3"},
      {"SELECT CASE WHEN 1 = 1 THEN CAST(1.5 AS decimal(5,1)) ELSE 1e0 END", "1.5"},
      {"SELECT COALESCE(NULL, '5', 1) + 1", "6"},
      {"SELECT COALESCE('x', 1)", "E245"},
      // ISNULL has its first argument's type.
      {"SELECT ISNULL(CAST(NULL AS int), '12') + 1", "13"},
      {"SELECT ISNULL(CAST(NULL AS int), 'x')", "E245"},
      // Arithmetic reads text as the number's type.
      {"SELECT '1' + 1", "2"},
      {"SELECT 'a' + 1", "E245"},
      {"SELECT F_CODE + 1 FROM T_CODE ORDER BY F_NAME", "8;8;13"},
      // Text meets a date as a date; bad text is error 241.
      {"SELECT F_NAME FROM T_CODE WHERE F_AT = '2024-01-03'", "bare"},
      {"SELECT F_NAME FROM T_CODE WHERE F_AT < '20240103'", "seven"},
      {"SELECT F_NAME FROM T_CODE WHERE F_AT > '2024-13-45'", "E241"},
      // Decimal meets float as float; an integer meets decimal as decimal.
      {"SELECT CASE WHEN CAST(0.30000000000000004 AS decimal(20,17)) = 0.1e0 + 0.2e0 THEN 1 ELSE 0 END", "1"},
      {"SELECT F_NAME FROM T_CODE WHERE F_PRICE = 2.5e0", "bare"},
      {"SELECT F_NAME FROM T_CODE WHERE F_PRICE > 2", "bare"},
      {"SELECT F_NAME FROM T_CODE WHERE F_PRICE = '1.1'", "seven"},
  };
  return kCases;
}

// CAST, CONVERT, ISNULL and DATALENGTH with SQL Server's documented answers.
inline const std::vector<ConversionCase>& ValueCases() {
  static const std::vector<ConversionCase> kCases = {
      {"SELECT ISNULL(CAST(NULL AS varchar(2)), 'abcdef')", "ab"},
      {"SELECT CAST(3.5E+38 AS real)", "E8115"},
      {"SELECT CAST(300 AS tinyint)", "E220"},
      {"SELECT CAST(-1 AS tinyint)", "E220"},
      {"SELECT CAST(40000 AS smallint)", "E220"},
      {"SELECT CAST(CAST(3000000000 AS bigint) AS int)", "E8115"},
      {"SELECT CAST(N'abc' AS int)", "E245"},
      {"SELECT CAST(F_AT AS varchar) FROM T_CODE WHERE F_NAME = 'seven'", "Jan  2 2024 10:05AM"},
      {"SELECT CAST(CAST('2024-11-20 21:07' AS datetime) AS varchar(30))", "Nov 20 2024  9:07PM"},
      {"SELECT CAST(CAST('2024-01-02' AS date) AS varchar(30))", "2024-01-02"},
      {"SELECT CAST(123456789e0 AS varchar)", "1.23457e+008"},
      {"SELECT CAST(123456e0 AS varchar)", "123456"},
      {"SELECT CAST(0.5e0 AS varchar)", "0.5"},
      {"SELECT CAST(0.00001e0 AS varchar)", "1e-005"},
      {"SELECT CONVERT(varchar(40), CAST(123456789e0 AS float), 2)", "1.234567890000000e+008"},
      {"SELECT CONVERT(varchar, CAST('2024-01-02 10:05:06.1234567' AS datetime2), 121)", "2024-01-02 10:05:06.1234567"},
      {"SELECT CONVERT(varchar, CAST('2024-01-02 10:05:06.12' AS datetime2(3)), 121)", "2024-01-02 10:05:06.120"},
      {"SELECT CONVERT(varchar, CAST('2024-01-02 10:05:06.123' AS datetime), 121)", "2024-01-02 10:05:06.123"},
      {"SELECT DATALENGTH('abc'), DATALENGTH(N'abc'), DATALENGTH(CAST('ab' AS char(5)))", "3|6|5"},
      {"SELECT DATALENGTH(1), DATALENGTH(CAST(1 AS bigint)), DATALENGTH(0x0102), DATALENGTH(NULL)", "4|8|2|NULL"},
      {"SELECT DATALENGTH(F_NAME), DATALENGTH(F_AT), DATALENGTH(F_PRICE) FROM T_CODE WHERE F_CODE = N'7'", "8|8|5"},
      {"SELECT CASE WHEN @@SPID > 0 THEN 1 ELSE 0 END", "1"},
  };
  return kCases;
}

}  // namespace tenvo::shopdb_cases
