// Text compares under the database collation wherever SQL Server compares it
// (literals, parameters, variables and computed text, not only columns), a
// column's own collation and a COLLATE clause ranking above it; string
// functions count UTF-16 units and keep NUL characters.
#include <gtest/gtest.h>

#include "emulator_fixture.h"
#include "support/text_cases.h"

namespace tenvo::shopdb {
namespace {

using namespace std::string_literals;
using tenvo::testing::Holds;
using tenvo::testing::TextCase;

class TextCollationTest : public EmulatorTest {
 protected:
  std::vector<int64_t> Ids(const std::string& sql) {
    std::vector<int64_t> ids;
    for (const db::Row& row : Select(sql).rows) ids.push_back(std::get<int64_t>(row[0]));
    return ids;
  }
};

TEST_F(TextCollationTest, LiteralsAndComputedTextCompareUnderTheDatabaseCollation) {
  for (const TextCase& c : tenvo::testing::CollationCases()) {
    EXPECT_EQ(Scalar("SELECT " + c.expr), c.want) << c.expr;
  }
}

TEST_F(TextCollationTest, StringFunctionsCountUtf16Units) {
  for (const TextCase& c : tenvo::testing::Utf16Cases()) {
    EXPECT_EQ(Scalar("SELECT " + c.expr), c.want) << c.expr;
  }
}

// Parameters are nvarchar; declared variables have their declared type.
TEST_F(TextCollationTest, ParametersAndVariablesCompareUnderIt) {
  EXPECT_EQ(Scalar("SELECT " + Holds("? = 'abc'"), {db::Str("ABC")}), db::Int(1));
  EXPECT_EQ(Scalar("SELECT " + Holds("? LIKE 'ab%' AND ? IN ('x', 'abc ')"), {db::Str("ABC"), db::Str("aBc")}),
            db::Int(1));
  EXPECT_EQ(Scalar("SELECT CHARINDEX(?, N'xAbC')", {db::Str("bc")}), db::Int(3));
  std::vector<Variable> vars = {{"@v", {}, false, db::Str("ABC")}, {"@n", {}, false, db::Str("é😀")}};
  ASSERT_FALSE(MakeType("varchar", {10}, false, &vars[0].type));
  ASSERT_FALSE(MakeType("nvarchar", {10}, false, &vars[1].type));
  BatchResult r = Conn().Execute(
      "SELECT " + Holds("@v = 'abc'") + ", " + Holds("@n = N'É😀 '") + ", LEN(@n), DATALENGTH(@n), DATALENGTH(@v)",
      &vars);
  ASSERT_FALSE(r.error) << r.error.message;
  ASSERT_EQ(r.statements.at(0).resultSet.rows.size(), 1u);
  EXPECT_EQ(r.statements[0].resultSet.rows[0], (db::Row{db::Int(1), db::Int(1), db::Int(3), db::Int(6), db::Int(3)}));
  // IF and WHILE conditions compare so too.
  EXPECT_EQ(Scalar("DECLARE @r int = 0; IF 'a' = 'A ' SET @r = 1; SELECT @r"), db::Int(1));
}

// A column's own collation wins over the database's for a literal compared
// with it; a COLLATE clause wins over both. Sorting, grouping and DISTINCT of
// expressions follow the database collation.
TEST_F(TextCollationTest, ColumnsKeepTheirOwnCollation) {
  Run("CREATE TABLE T_N (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(10) NULL, "
      "F_CS nvarchar(10) COLLATE Latin1_General_CS_AS NULL)");
  Run("INSERT INTO T_N VALUES (1, N'abc', N'abc'), (2, N'ABC', N'ABC'), (3, N'b', N'b'), (4, N'_', N'_'), "
      "(5, N'Abc ', N'Abc ')");
  struct Case {
    std::string sql;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"SELECT F_ID FROM T_N WHERE F_NAME = 'abc' ORDER BY F_ID", {1, 2, 5}},
      {"SELECT F_ID FROM T_N WHERE F_CS = 'abc' ORDER BY F_ID", {1}},
      {"SELECT F_ID FROM T_N WHERE 'ABC' = F_CS ORDER BY F_ID", {2}},
      {"SELECT F_ID FROM T_N WHERE F_CS = 'abc' COLLATE Chinese_PRC_CI_AS ORDER BY F_ID", {1, 2, 5}},
      {"SELECT F_ID FROM T_N WHERE F_NAME = 'abc' COLLATE Latin1_General_CS_AS ORDER BY F_ID", {1}},
      {"SELECT F_ID FROM T_N WHERE F_NAME IN ('x', 'ABC') ORDER BY F_ID", {1, 2, 5}},
      {"SELECT F_ID FROM T_N WHERE F_NAME LIKE 'a%' ORDER BY F_ID", {1, 2, 5}},
      {"SELECT F_ID FROM T_N WHERE F_CS LIKE 'a%' ORDER BY F_ID", {1}},
      {"SELECT F_ID FROM T_N WHERE CHARINDEX('B', F_CS) > 0 ORDER BY F_ID", {2}},
      {"SELECT F_ID FROM T_N WHERE CHARINDEX('B', F_NAME) > 0 ORDER BY F_ID", {1, 2, 3, 5}},
      {"SELECT F_ID FROM T_N ORDER BY F_NAME + N'', F_ID", {4, 1, 2, 5, 3}},
      {"SELECT F_ID FROM T_N ORDER BY F_CS, F_ID", {4, 1, 5, 2, 3}},
      {"SELECT MIN(F_ID) FROM T_N GROUP BY LTRIM(F_NAME) ORDER BY MIN(F_ID)", {1, 3, 4}},
      {"SELECT COUNT(*) FROM (SELECT DISTINCT F_NAME + N'' AS v FROM T_N) AS t", {3}},
      {"SELECT COUNT(*) FROM (SELECT DISTINCT F_CS AS v FROM T_N) AS t", {5}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.sql), c.ids) << c.sql;
}

// The other collations a database can be created with: case-sensitive,
// accent-insensitive, binary (by UTF-16 code unit).
TEST_F(TextCollationTest, TheDatabaseCollationDecides) {
  struct Case {
    const char* collation;
    std::vector<int> want;  // per condition below
  };
  const std::vector<std::string> conditions = {
      "'a' = 'A'",        "N'é' = N'e'", "'B' > 'a'", "'ABC' LIKE 'a%'", "CHARINDEX('A', 'abc') = 1",
      "UPPER('a') = 'A'", "'a' = 'a '"};
  const Case cases[] = {
      {"Chinese_PRC_CI_AS", {1, 0, 1, 1, 1, 1, 1}},
      {"Latin1_General_CS_AS", {0, 0, 1, 0, 0, 1, 1}},
      {"Chinese_PRC_CI_AI", {1, 1, 1, 1, 1, 1, 1}},
      {"Chinese_PRC_BIN2", {0, 0, 0, 0, 0, 1, 1}},
      {"SQL_Latin1_General_CP1_CS_AS", {0, 0, 1, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Options options;
    options.collation = c.collation;
    auto [db, err] = ShopDatabase::Open((dir_.path() / (std::string(c.collation) + ".db")).string(), options);
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(db->Exec("CREATE TABLE T_C (F_ID int NOT NULL PRIMARY KEY, F_V nvarchar(10) NULL)").err);
    ASSERT_FALSE(db->Exec("INSERT INTO T_C VALUES (1, N'a'), (2, N'A')").err);
    for (size_t k = 0; k < conditions.size(); ++k) {
      auto [t, qerr] = db::QueryAll(*db, "SELECT " + Holds(conditions[k]));
      ASSERT_FALSE(qerr) << qerr.Text();
      EXPECT_EQ(t.rows.at(0).at(0), db::Int(c.want[k])) << c.collation << ": " << conditions[k];
    }
    // Columns without COLLATE take the database's.
    auto [t, qerr] = db::QueryAll(*db, "SELECT COUNT(*) FROM T_C WHERE F_V = 'a'");
    ASSERT_FALSE(qerr) << qerr.Text();
    EXPECT_EQ(t.rows.at(0).at(0), db::Int(c.want[0] ? 2 : 1)) << c.collation;
  }
}

// NUL characters survive storage, parameters and comparison; nvarchar(n)
// counts UTF-16 units.
TEST_F(TextCollationTest, TextKeepsNulAndCountsUnitsInColumns) {
  Run("CREATE TABLE T_U (F_ID int NOT NULL PRIMARY KEY, F_N nvarchar(3) NULL, F_V varchar(4) NULL)");
  Run("INSERT INTO T_U VALUES (1, ?, 'a' + CHAR(0) + 'b'), (2, N'😀a', NULL)", {db::Str("x\0y"s)});
  EXPECT_EQ(Select("SELECT F_N, LEN(F_N), F_V, LEN(F_V) FROM T_U WHERE F_ID = 1").rows,
            (std::vector<db::Row>{{db::Str("x\0y"s), db::Int(3), db::Str("a\0b"s), db::Int(3)}}));
  EXPECT_EQ(Scalar("SELECT F_ID FROM T_U WHERE F_N = ?", {db::Str("X\0Y"s)}), db::Int(1));
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM T_U WHERE F_N = ?", {db::Str("x\0z"s)}), db::Int(0));
  EXPECT_EQ(Fail("INSERT INTO T_U (F_ID, F_N) VALUES (3, N'😀😀')").number, msg::kTruncated);
}

}  // namespace
}  // namespace tenvo::shopdb
