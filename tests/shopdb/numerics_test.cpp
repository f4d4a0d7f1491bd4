// Exact numerics: decimal, numeric, money and smallmoney held to their last
// digit in storage, in arithmetic and in aggregates, and expressions typed as
// SQL Server types them (precision and scale of decimal results, integer
// division, money staying money, data type precedence).
#include "shopdb/emulator_fixture.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

Value Dec(std::string digits) { return db::Decimal{std::move(digits)}; }

db::DateTime At(int y, int mo, int d, int h, int mi, int s) {
  return db::DateTime{db::Date{y, mo, d}, db::Time{h, mi, s, 0}};
}

// One expression: the value and the declared type of `SELECT <expr>`, or the
// error it fails with.
struct ExprCase {
  std::string expr;
  Value value;
  std::string type;
  int error = 0;
};
void PrintTo(const ExprCase& c, std::ostream* os) { *os << c.expr; }

class ExpressionTypeTest : public EmulatorTest, public ::testing::WithParamInterface<ExprCase> {};

TEST_P(ExpressionTypeTest, HasSqlServersValueAndType) {
  const ExprCase& c = GetParam();
  BatchResult r = Conn().Execute("SELECT " + c.expr);
  if (c.error != 0) {
    EXPECT_EQ(r.error.number, c.error) << r.error.message;
    return;
  }
  ASSERT_FALSE(r.error) << r.error.message;
  const ResultSet& rs = r.statements.at(0).resultSet;
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0][0], c.value) << db::Describe(rs.rows[0][0]);
  EXPECT_EQ(rs.columns[0].type.ToString(), c.type);
}

INSTANTIATE_TEST_SUITE_P(
    Arithmetic, ExpressionTypeTest,
    ::testing::Values(
        // Integers stay integers and divide as integers, toward zero.
        ExprCase{"7 / 2", int64_t{3}, "int"}, ExprCase{"-7 / 2", int64_t{-3}, "int"},
        ExprCase{"-7 % 3", int64_t{-1}, "int"},
        ExprCase{"CAST(7 AS bigint) * 3", int64_t{21}, "bigint"},
        ExprCase{"CAST(200 AS tinyint) + CAST(100 AS tinyint)", {}, "", 8115},
        ExprCase{"2147483647 + 1", {}, "", 8115},
        // A decimal divides with SQL Server's scale; an integer literal counts
        // its own digits; the quotient is cut, not rounded.
        ExprCase{"120.000 / 7", Dec("17.142857"), "decimal(9,6)"},
        ExprCase{"CAST(10 AS decimal(18,4)) / 4", Dec("2.500000"), "decimal(20,6)"},
        ExprCase{"1.0 / 3", Dec("0.333333"), "decimal(7,6)"}, ExprCase{"2.0 / 3", Dec("0.666666"), "decimal(7,6)"},
        ExprCase{"7 / 2.0", Dec("3.500000"), "decimal(8,6)"},
        ExprCase{"0.1 + 0.2", Dec("0.3"), "decimal(2,1)"},
        ExprCase{"1.25 - 3", Dec("-1.75"), "decimal(4,2)"},
        ExprCase{"10.5 % 3", Dec("1.5"), "decimal(2,1)"},
        ExprCase{"-12.5 * 2", Dec("-25.0"), "decimal(5,1)"},
        // Past 38 digits the scale gives way as the server's table says.
        ExprCase{"CAST(0.0000009000 AS decimal(30,20)) * CAST(1.0000000000 AS decimal(30,20))",
                 Dec("0.00000090000000000"), "decimal(38,17)"},
        ExprCase{"CAST(0.0000009000 AS decimal(30,10)) * CAST(1.0000000000 AS decimal(30,10))", Dec("0.000001"),
                 "decimal(38,6)"},
        ExprCase{"CAST(1.67574 AS decimal(38,10)) / CAST(10000 AS decimal(38,10))", Dec("0.000167"),
                 "decimal(38,6)"},
        ExprCase{"CAST(99999999999999999999999999999999999999 AS decimal(38,0)) + 1", {}, "", 8115},
        // money with money or integers stays money; decimal and float win.
        ExprCase{"CAST(2.5 AS money) * 2", Dec("5.0000"), "money"},
        ExprCase{"CAST(1 AS money) / 3", Dec("0.3333"), "money"},
        ExprCase{"CAST(10 AS money) / CAST(4 AS money)", Dec("2.5000"), "money"},
        ExprCase{"CAST(1.5 AS money) + CAST(2 AS smallmoney)", Dec("3.5000"), "money"},
        ExprCase{"CAST(1.5 AS money) * 1.5", Dec("2.25000"), "decimal(22,5)"},
        ExprCase{"CAST(1.5 AS float) * 2", 3.0, "float"}, ExprCase{"CAST(0.5 AS decimal(5,1)) + 1e0", 1.5, "float"},
        // Dividing by zero is error 8134 whatever the type.
        ExprCase{"1 / 0", {}, "", 8134}, ExprCase{"1.0 / 0", {}, "", 8134}, ExprCase{"5 % 0", {}, "", 8134},
        ExprCase{"CAST(1 AS float) / 0", {}, "", 8134}, ExprCase{"CAST(1 AS money) / 0", {}, "", 8134},
        // Text converts to the other operand's number; + joins text.
        ExprCase{"'12' * 2", int64_t{24}, "int"}, ExprCase{"'a' + 'bc'", db::Text{"abc"}, "varchar(3)"},
        ExprCase{"'1.5' * 2", {}, "", 245}, ExprCase{"'x' - 'y'", {}, "", 8117}));

INSTANTIATE_TEST_SUITE_P(
    Functions, ExpressionTypeTest,
    ::testing::Values(
        ExprCase{"CAST(99999999999999.9999 AS decimal(18,4))", Dec("99999999999999.9999"), "decimal(18,4)"},
        ExprCase{"CAST('-12345678901234567890.123456789012345678' AS decimal(38,18))",
                 Dec("-12345678901234567890.123456789012345678"), "decimal(38,18)"},
        ExprCase{"CAST(922337203685477.5807 AS money)", Dec("922337203685477.5807"), "money"},
        ExprCase{"CAST(-922337203685477.5808 AS money)", Dec("-922337203685477.5808"), "money"},
        ExprCase{"CAST(922337203685477.5808 AS money)", {}, "", 8115},
        ExprCase{"CAST(-214748.3648 AS smallmoney)", Dec("-214748.3648"), "smallmoney"},
        ExprCase{"CAST(214748.3648 AS smallmoney)", {}, "", 8115},
        ExprCase{"CAST(CAST(12.345 AS money) AS varchar(20))", db::Text{"12.35"}, "varchar(20)"},
        ExprCase{"CAST(CAST(-7.9 AS decimal(5,1)) AS int)", int64_t{-7}, "int"},
        ExprCase{"ROUND(123.4545, 2)", Dec("123.4500"), "decimal(7,4)"},
        ExprCase{"ROUND(748.58, -2)", Dec("700.00"), "decimal(5,2)"}, ExprCase{"ROUND(748.58, -3)", {}, "", 8115},
        ExprCase{"ROUND(150.75, 0, 1)", Dec("150.00"), "decimal(5,2)"},
        ExprCase{"FLOOR(-123.45)", Dec("-124"), "decimal(5,0)"},
        ExprCase{"CEILING(CAST(123.45 AS money))", Dec("124.0000"), "money"},
        ExprCase{"ABS(-1.50)", Dec("1.50"), "decimal(3,2)"}, ExprCase{"SIGN(-0.5)", Dec("-1.0"), "decimal(2,1)"},
        ExprCase{"ISNULL(CAST(NULL AS decimal(6,2)), 7)", Dec("7.00"), "decimal(6,2)"},
        ExprCase{"CASE WHEN 1 = 1 THEN 1 ELSE 2.50 END", Dec("1.00"), "decimal(12,2)"},
        // DATEADD has the type of its date; text is read as datetime.
        ExprCase{"DATEADD(minute, 61, '2020-01-01')", At(2020, 1, 1, 1, 1, 0), "datetime"},
        ExprCase{"DATEADD(day, 1, CAST('2020-01-31' AS date))", db::Date{2020, 2, 1}, "date"},
        ExprCase{"DATEADD(hour, 1, CAST('2020-01-31' AS date))", {}, "", 9810},
        // Far from 1970 the counts stay exact; a result outside its type's
        // range, a number beyond int and a DATEDIFF beyond int are errors.
        ExprCase{"DATEADD(hour, 3000000, CAST('2019-03-05' AS datetime2))", At(2361, 5, 31, 0, 0, 0), "datetime2(7)"},
        ExprCase{"DATEADD(minute, 2000000000, CAST('0001-01-01' AS datetime2))", At(3803, 8, 26, 21, 20, 0),
                 "datetime2(7)"},
        ExprCase{"DATEADD(year, 8000, '2015-01-31')", {}, "", 517},
        ExprCase{"DATEADD(month, -24240, CAST('2019-03-05' AS date))", {}, "", 517},
        ExprCase{"DATEADD(day, -1, CAST('0001-01-01' AS date))", {}, "", 517},
        ExprCase{"DATEADD(year, -300, CAST('1800-01-01' AS datetime))", {}, "", 517},
        ExprCase{"DATEADD(year, 2147483648, '2006-07-31')", {}, "", 8115},
        ExprCase{"DATEDIFF(day, '0001-01-01', '9999-12-31 23:59:59.9999999')", int64_t{3652058}, "int"},
        ExprCase{"DATEDIFF(hour, '0001-01-01', '9999-12-31')", int64_t{87649392}, "int"},
        ExprCase{"DATEDIFF(second, '0001-01-01', '9999-12-31')", {}, "", 535},
        ExprCase{"DATEDIFF(millisecond, '2019-01-01', '2019-01-26')", {}, "", 535},
        ExprCase{"DATEDIFF(hour, CAST('2019-03-05 08:00 +08:00' AS datetimeoffset), "
                 "CAST('2019-03-05 08:00 +00:00' AS datetimeoffset))",
                 int64_t{8}, "int"},
        // NULL alone is an int; a typed NULL keeps its type.
        ExprCase{"NULL", {}, "int"}, ExprCase{"CAST(NULL AS money)", {}, "money"}));

class ExactColumnsTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Run("CREATE TABLE T_N (F_ID int NOT NULL PRIMARY KEY, F_D38 decimal(38,10) NULL, F_D18 decimal(18,4) NULL, "
        "F_M money NULL, F_SM smallmoney NULL, F_QTY int NULL)");
  }
};

// Values at the limits of each type come back to the last digit, whether
// they came as literals, text or parameters.
TEST_F(ExactColumnsTest, HoldEveryDigit) {
  Run("INSERT INTO T_N VALUES (1, 9999999999999999999999999999.9999999999, 12345678901234.5678, "
      "922337203685477.5807, 214748.3647, 1), "
      "(2, '-9999999999999999999999999999.9999999999', '-99999999999999.9999', '-922337203685477.5808', "
      "'-214748.3648', 2)");
  Run("INSERT INTO T_N VALUES (?, ?, ?, ?, ?, 3)", {int64_t{3}, Dec("0.0000000001"), Dec("-0.0001"),
                                                   Dec("-922337203685.4775"), Dec("0.0001")});
  // More decimals than the column keeps round half away from zero.
  Run("INSERT INTO T_N VALUES (4, 1.00000000005, -0.00005, 2.00005, '1.99995', 4)");
  db::Table t = Select("SELECT F_D38, F_D18, F_M, F_SM FROM T_N ORDER BY F_ID");
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(t.rows[0], (db::Row{Dec("9999999999999999999999999999.9999999999"), Dec("12345678901234.5678"),
                                Dec("922337203685477.5807"), Dec("214748.3647")}));
  EXPECT_EQ(t.rows[1], (db::Row{Dec("-9999999999999999999999999999.9999999999"), Dec("-99999999999999.9999"),
                                Dec("-922337203685477.5808"), Dec("-214748.3648")}));
  EXPECT_EQ(t.rows[2], (db::Row{Dec("0.0000000001"), Dec("-0.0001"), Dec("-922337203685.4775"), Dec("0.0001")}));
  EXPECT_EQ(t.rows[3], (db::Row{Dec("1.0000000001"), Dec("-0.0001"), Dec("2.0001"), Dec("2.0000")}));
  for (const char* tooBig : {"INSERT INTO T_N (F_ID, F_D18) VALUES (9, 100000000000000)",
                             "INSERT INTO T_N (F_ID, F_M) VALUES (9, 922337203685477.5808)",
                             "INSERT INTO T_N (F_ID, F_SM) VALUES (9, 214748.3648)"}) {
    EXPECT_EQ(Fail(tooBig).number, 8115) << tooBig;
  }
}

// Stored as text, the values still compare, sort, group and add up as
// numbers: against literals and parameters, in keys, and when computed.
TEST_F(ExactColumnsTest, CompareSortAndAddUpAsNumbers) {
  Run("INSERT INTO T_N (F_ID, F_D18, F_M, F_QTY) VALUES (1, 9.5, 0.1, 3), (2, 10.25, 0.2, 3), (3, -2, 0.3, 4), "
      "(4, 100, NULL, 1)");
  auto ids = [&](std::string_view sql, const db::Params& params = {}) {
    std::vector<int64_t> out;
    for (const db::Row& r : Select(sql, params).rows) out.push_back(std::get<int64_t>(r.at(0)));
    return out;
  };
  EXPECT_EQ(ids("SELECT F_ID FROM T_N ORDER BY F_D18"), (std::vector<int64_t>{3, 1, 2, 4}));
  EXPECT_EQ(ids("SELECT F_ID FROM T_N WHERE F_D18 > 9.75 ORDER BY F_ID"), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(ids("SELECT F_ID FROM T_N WHERE F_D18 = 10.250"), (std::vector<int64_t>{2}));
  EXPECT_EQ(ids("SELECT F_ID FROM T_N WHERE F_D18 = ?", {Dec("9.50")}), (std::vector<int64_t>{1}));
  EXPECT_EQ(ids("SELECT F_ID FROM T_N WHERE F_D18 BETWEEN ? AND 50 ORDER BY F_ID", {int64_t{-2}}),
            (std::vector<int64_t>{1, 2, 3}));
  // Computed values compare with numbers as numbers too.
  EXPECT_EQ(ids("SELECT F_ID FROM T_N WHERE F_D18 * F_QTY > 29 ORDER BY F_ID"), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(ids("SELECT F_ID FROM T_N WHERE ISNULL(F_M, 0) < 0.15 ORDER BY F_ID"), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(ids("SELECT F_ID FROM T_N ORDER BY F_D18 * -1"), (std::vector<int64_t>{4, 2, 1, 3}));
  EXPECT_EQ(ids("SELECT F_ID FROM T_N WHERE F_M + F_M = 0.6"), (std::vector<int64_t>{3}));

  // Aggregates: exact sums in SUM's and AVG's types, numeric MIN and MAX.
  BatchResult r = Conn().Execute(
      "SELECT SUM(F_M), SUM(F_D18), AVG(F_D18), AVG(F_M), MIN(F_D18), MAX(F_D18), SUM(F_QTY), AVG(F_QTY) FROM T_N");
  ASSERT_FALSE(r.error) << r.error.message;
  const ResultSet& rs = r.statements.at(0).resultSet;
  EXPECT_EQ(rs.rows.at(0), (db::Row{Dec("0.6000"), Dec("117.7500"), Dec("29.437500"), Dec("0.2000"), Dec("-2.0000"),
                                    Dec("100.0000"), int64_t{11}, int64_t{2}}));
  std::vector<std::string> types;
  for (const ResultColumn& c : rs.columns) types.push_back(c.type.ToString());
  EXPECT_EQ(types, (std::vector<std::string>{"money", "decimal(38,4)", "decimal(38,6)", "money", "decimal(18,4)",
                                             "decimal(18,4)", "int", "int"}));
  db::Table running = Select("SELECT SUM(F_M) OVER (ORDER BY F_ID) FROM T_N ORDER BY F_ID");
  ASSERT_EQ(running.rows.size(), 4u);
  EXPECT_EQ(running.rows[2][0], Dec("0.6000"));
  db::Table groups = Select("SELECT F_QTY, SUM(F_D18) FROM T_N GROUP BY F_QTY ORDER BY F_QTY");
  ASSERT_EQ(groups.rows.size(), 3u);
  EXPECT_EQ(groups.rows[1], (db::Row{int64_t{3}, Dec("19.7500")}));
}

TEST_F(EmulatorTest, DecimalKeysCompareAsNumbers) {
  Run("CREATE TABLE T_K (F_KEY decimal(10,2) NOT NULL PRIMARY KEY, F_NAME varchar(10) NULL)");
  Run("INSERT INTO T_K VALUES (1.5, 'a'), (10, 'b'), (2, 'c')");
  EXPECT_EQ(Fail("INSERT INTO T_K VALUES ('1.50', 'again')").number, 2627);
  EXPECT_EQ(Scalar("SELECT F_NAME FROM T_K WHERE F_KEY = 10.00"), Value{db::Text{"b"}});
  EXPECT_EQ(Run("UPDATE T_K SET F_KEY = F_KEY * 2 WHERE F_KEY < 5"), 2);
  db::Table t = Select("SELECT F_KEY FROM T_K ORDER BY F_KEY");
  EXPECT_EQ(t.rows, (std::vector<db::Row>{{Dec("3.00")}, {Dec("4.00")}, {Dec("10.00")}}));
}

// Arithmetic on columns takes their declared types: an int column is
// decimal(10,0) beside a decimal, and whole-number decimals do not divide as
// integers.
TEST_F(ExactColumnsTest, ColumnArithmeticTakesTheDeclaredTypes) {
  Run("INSERT INTO T_N (F_ID, F_D18, F_M, F_QTY) VALUES (1, 120, 10, 7)");
  BatchResult r = Conn().Execute(
      "SELECT F_D18 / F_QTY, F_M / F_QTY, F_QTY / 2, F_M * F_D18, n.F_D18 + 1, F_QTY * 1.5 FROM T_N AS n");
  ASSERT_FALSE(r.error) << r.error.message;
  const ResultSet& rs = r.statements.at(0).resultSet;
  EXPECT_EQ(rs.rows.at(0), (db::Row{Dec("17.142857142857142"), Dec("1.4285"), int64_t{3}, Dec("1200.00000000"),
                                    Dec("121.0000"), Dec("10.5")}));
  std::vector<std::string> types;
  for (const ResultColumn& c : rs.columns) types.push_back(c.type.ToString());
  EXPECT_EQ(types, (std::vector<std::string>{"decimal(29,15)", "money", "int", "decimal(38,8)", "decimal(19,4)",
                                             "decimal(13,1)"}));
  // Through a derived table and a CTE the types carry on.
  EXPECT_EQ(Scalar("SELECT x.v / 7 FROM (SELECT F_D18 AS v FROM T_N) AS x"), Value{Dec("17.142857")});
  EXPECT_EQ(Scalar("WITH c AS (SELECT F_M * 2 AS v FROM T_N) SELECT v / 3 FROM c"), Value{Dec("6.6666")});
  EXPECT_EQ(Scalar("SELECT x.F_M / 3 FROM (SELECT * FROM T_N) AS x"), Value{Dec("3.3333")});
  // A recursive CTE's columns have its anchor's types.
  r = Conn().Execute("WITH n (i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5) SELECT MAX(i) * 1.5 FROM n");
  ASSERT_FALSE(r.error) << r.error.message;
  EXPECT_EQ(r.statements.at(0).resultSet.rows.at(0).at(0), Value{Dec("7.5")});
  EXPECT_EQ(r.statements.at(0).resultSet.columns.at(0).type.ToString(), "decimal(13,1)");
}

}  // namespace
}  // namespace tenvo::shopdb
