// Batches that name their parameters (sp_executesql's @name parameters): the
// references bind the values in their declared types, SET and SELECT assign
// them, and the batch hands back what it left in them (OUTPUT parameters).
#include "shopdb/emulator_fixture.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

Variable Var(std::string name, std::string type, std::optional<Value> value, bool output = false) {
  Variable v;
  v.name = std::move(name);
  EXPECT_FALSE(ParseDeclaredType(type, &v.type)) << type;
  v.value = std::move(value);
  v.output = output;
  return v;
}

class VariablesTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Run("CREATE TABLE T_V (F_ID int NOT NULL PRIMARY KEY, F_QTY int NULL, F_PRICE money NULL)");
    Run("INSERT INTO T_V VALUES (1, 5, 2.5), (2, 7, 10), (3, NULL, NULL)");
  }
};

// A selected parameter is a column of its declared type, NULL or not.
TEST_F(VariablesTest, ReferencesHaveTheDeclaredTypes) {
  std::vector<Variable> vars = {
      Var("@P1", "int", db::Int(42)),
      Var("@Amount", "DECIMAL(18, 4)", db::Decimal{"12.5"}),
      Var("@m", "money", db::Str("-3.25")),
      Var("@name", "nvarchar(10)", db::Str("héllo")),
      Var("@at", "datetime", db::DateTime{db::Date{2020, 1, 2}, db::Time{3, 4, 5, 123456789}}),
      Var("@g", "uniqueidentifier", db::Str("6f9619ff-8b86-d011-b42d-00c04fc964ff")),
      Var("@none", "nvarchar(40)", db::Null()),
  };
  BatchResult r = Conn().Execute("select @p1, @AMOUNT, @m, @name, @at, @g, @none, '@P1' -- @P1\n", &vars);
  ASSERT_FALSE(r.error) << r.error.message;
  const ResultSet& rs = r.statements.at(0).resultSet;
  std::vector<std::string> types;
  for (const ResultColumn& c : rs.columns) types.push_back(c.type.ToString());
  EXPECT_EQ(types, (std::vector<std::string>{"int", "decimal(18,4)", "money", "nvarchar(10)", "datetime",
                                             "uniqueidentifier", "nvarchar(40)", "varchar(3)"}));
  EXPECT_EQ(rs.rows.at(0),
            (db::Row{db::Int(42), db::Decimal{"12.5000"}, db::Decimal{"-3.2500"}, db::Str("héllo"),
                     db::DateTime{db::Date{2020, 1, 2}, db::Time{3, 4, 5, 123000000}},
                     db::Bytes{"6F9619FF-8B86-D011-B42D-00C04FC964FF"}, db::Null(), db::Str("@P1")}));
  // Parameters are values of their types in WHERE clauses and arithmetic too.
  vars = {Var("@min", "money", db::Decimal{"2.5"}), Var("@factor", "decimal(5,1)", db::Decimal{"2"})};
  r = Conn().Execute("SELECT F_ID, F_PRICE * @factor FROM T_V WHERE F_PRICE >= @min ORDER BY F_ID", &vars);
  ASSERT_FALSE(r.error) << r.error.message;
  EXPECT_EQ(r.statements.at(0).resultSet.rows,
            (std::vector<db::Row>{{db::Int(1), db::Decimal{"5.00000"}}, {db::Int(2), db::Decimal{"20.00000"}}}));
}

// SET and SELECT assign; the last row wins, no row leaves the value alone,
// and the value converts to the variable's type.
TEST_F(VariablesTest, AssignmentsChangeTheValuesTheBatchHandsBack) {
  std::vector<Variable> vars = {Var("@o", "int", db::Null(), true), Var("@total", "money", db::Null(), true),
                                Var("@text", "varchar(3)", db::Str("abc"), true)};
  BatchResult r = Conn().Execute(
      "SET @o = 42; SELECT @total = SUM(F_PRICE) FROM T_V; SELECT @text = F_ID FROM T_V WHERE F_ID < 3 ORDER BY F_ID",
      &vars);
  ASSERT_FALSE(r.error) << r.error.message;
  ASSERT_EQ(r.statements.size(), 3u);
  for (const StatementResult& s : r.statements) EXPECT_FALSE(s.hasResultSet);
  EXPECT_EQ(r.statements[0].rowsAffected, -1);  // SET reports no count
  EXPECT_EQ(r.statements[2].rowsAffected, 2);
  EXPECT_EQ(vars[0].value, Value(db::Int(42)));
  EXPECT_EQ(vars[1].value, Value(db::Decimal{"12.5000"}));
  EXPECT_EQ(vars[2].value, Value(db::Str("2")));

  r = Conn().Execute("SELECT @o = F_QTY FROM T_V WHERE F_ID = 99; SET @text = 'longer'; SET @o = @o + 1", &vars);
  ASSERT_FALSE(r.error) << r.error.message;
  EXPECT_EQ(vars[0].value, Value(db::Int(43)));
  EXPECT_EQ(vars[2].value, Value(db::Str("lon")));

  struct Case {
    const char* sql;
    int number;
  };
  for (const Case& c : {Case{"SET @o = 'x'", 245}, Case{"SELECT @o = F_ID, F_QTY FROM T_V", 141},
                        Case{"SELECT @o = 1 / 0", 8134}, Case{"SET @o += 1", 50000}}) {
    EXPECT_EQ(Conn().Execute(c.sql, &vars).error.number, c.number) << c.sql;
  }
}

TEST_F(VariablesTest, RefusesWhatTheServerRefuses) {
  std::vector<Variable> vars = {Var("@P1", "int", db::Int(1)), Var("@P2", "int", std::nullopt)};
  struct Case {
    const char* sql;
    int number;
    const char* text;
  };
  const Case cases[] = {
      {"SELECT @P1, @P2", 8178, "'@P2'"},
      {"SELECT @P1 WHERE ? = 1", 102, "'?'"},
      {"SELECT @P1x", 137, "Must declare the scalar variable \"@P1x\"."},
  };
  for (const Case& c : cases) {
    SqlError e = Conn().Execute(c.sql, &vars).error;
    EXPECT_EQ(e.number, c.number) << c.sql;
    EXPECT_NE(e.message.find(c.text), std::string::npos) << e.message;
  }
  // A declared parameter nobody uses needs no value.
  EXPECT_FALSE(Conn().Execute("SELECT @P1", &vars).error);
  SqlType type;
  EXPECT_EQ(ParseDeclaredType("nvarchar(", &type).number, 102);
  EXPECT_EQ(ParseDeclaredType("money2", &type).number, 2715);
}

}  // namespace
}  // namespace tenvo::shopdb
