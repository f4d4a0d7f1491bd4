// Control of flow and local variables in a batch: DECLARE, SET and SELECT
// assignments, IF ... ELSE with EXISTS, BEGIN ... END, WHILE with BREAK and
// CONTINUE, RETURN, PRINT, RAISERROR and @@ERROR, with the batch-error rules
// of SQL Server applying inside blocks.
#include "shopdb/emulator_fixture.h"
#include "support/rows_text.h"

namespace tenvo::shopdb {
namespace {

class ControlFlowTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Run("CREATE TABLE T_F (F_ID int NOT NULL PRIMARY KEY, F_NAME varchar(10) NULL)");
  }

  // "a|b;c|d": the rows of a result set.
  static std::string Render(const ResultSet& rs) { return tenvo::testing::RowsText(rs.rows); }

  // The last result set of the batch.
  static std::string LastResult(const BatchResult& r) {
    for (auto it = r.statements.rbegin(); it != r.statements.rend(); ++it) {
      if (it->hasResultSet) return Render(it->resultSet);
    }
    return "-";
  }

  std::string Ids() { return Render(Conn().Execute("SELECT F_ID FROM T_F ORDER BY F_ID").statements.at(0).resultSet); }
};

TEST_F(ControlFlowTest, RunsTheStatementsTheFlowChooses) {
  struct Case {
    const char* batch;
    int error;           // the batch's first error number, 0 for none
    const char* result;  // its last result set, "-" for none
    const char* ids;     // T_F's keys afterwards ("1;2" at the start)
  };
  const Case cases[] = {
      // Variables: DECLARE with and without a value, SET, SELECT @v = ...
      {"DECLARE @a int = 1, @b varchar(10) = 'x', @c money; SET @a = @a + 1; SELECT @a, @b, @c", 0, "2|x|NULL", "1;2"},
      {"DECLARE @a int = 2, @b int = @a * 3 SELECT @b", 0, "6", "1;2"},
      {"DECLARE @n int, @name varchar(10); SELECT @n = COUNT(*) FROM T_F; "
       "SELECT @name = F_NAME FROM T_F WHERE F_ID = 2 SELECT @n, @name",
       0, "2|b", "1;2"},
      {"DECLARE @a int = ?; SELECT @a + ?", 0, "5", "1;2"},
      // IF ... ELSE, EXISTS, nested blocks; an unknown condition is false.
      {"IF EXISTS (SELECT 1 FROM T_F WHERE F_ID = 1) SELECT 'yes' ELSE SELECT 'no'", 0, "yes", "1;2"},
      {"IF NOT EXISTS (SELECT 1 FROM T_F WHERE F_ID = 1) SELECT 'yes' ELSE SELECT 'no'", 0, "no", "1;2"},
      {"DECLARE @x int; IF @x = 1 SELECT 'a' ELSE SELECT 'b'", 0, "b", "1;2"},
      {"DECLARE @r varchar(max) = '';\n"
       "IF 1 = 1 BEGIN\n IF 2 = 3 BEGIN SET @r = @r + 'a' END ELSE BEGIN SET @r = @r + 'b' END\n"
       " SET @r = @r + 'c'\nEND\nELSE SET @r = @r + 'd'\nIF 1 = 0 SET @r = @r + 'e'\nSELECT @r",
       0, "bc", "1;2"},
      {"IF EXISTS (SELECT 1 FROM T_F WHERE F_ID = 3) UPDATE T_F SET F_NAME = 'c' WHERE F_ID = 3 "
       "ELSE INSERT INTO T_F VALUES (3, 'c') SELECT F_NAME FROM T_F WHERE F_ID = 3",
       0, "c", "1;2;3"},
      // WHILE with BREAK and CONTINUE; DECLARE without a value in a loop
      // keeps the value, with one assigns each round.
      {"DECLARE @i int = 0, @s int = 0; WHILE @i < 10 BEGIN SET @i = @i + 1; IF @i = 3 CONTINUE; IF @i > 5 BREAK; "
       "SET @s = @s + @i END SELECT @i, @s",
       0, "6|12", "1;2"},
      {"DECLARE @i int = 0; WHILE @i < 3 BEGIN DECLARE @k int; DECLARE @z int = 0; SET @k = ISNULL(@k, 0) + 1; "
       "SET @z = @z + 1; SET @i = @i + 1 END SELECT @k, @z",
       0, "3|1", "1;2"},
      {"WHILE (SELECT COUNT(*) FROM T_F) < 4 INSERT INTO T_F SELECT MAX(F_ID) + 1, 'n' FROM T_F", 0, "-", "1;2;3;4"},
      // RETURN ends the batch without an error.
      {"SELECT 1; IF 1 = 1 RETURN; SELECT 2", 0, "1", "1;2"},
      // @@ERROR: the last statement's error number, 0 after a success.
      {"INSERT INTO T_F VALUES (1, 'x'); SELECT @@ERROR", 2627, "2627", "1;2"},
      {"INSERT INTO T_F VALUES (1, 'x'); IF @@ERROR <> 0 SELECT @@ERROR", 2627, "0", "1;2"},
      // RAISERROR from severity 11 is an error that neither ends the batch
      // nor rolls back, whatever XACT_ABORT says.
      {"SET XACT_ABORT ON; BEGIN TRAN; INSERT INTO T_F VALUES (3, 'c'); RAISERROR('no %s', 16, 1, 'way'); "
       "SELECT @@ERROR, @@TRANCOUNT; COMMIT",
       50000, "50000|1", "1;2;3"},
      // Errors inside blocks: a statement error ends the statement ...
      {"IF 1 = 1 BEGIN INSERT INTO T_F VALUES (1, 'x'); INSERT INTO T_F VALUES (3, 'c') END SELECT 'on'", 2627, "on",
       "1;2;3"},
      // ... a conversion error the batch, also in a loop or a condition ...
      {"DECLARE @i int = 0; WHILE @i < 5 BEGIN SET @i = @i + 1; INSERT INTO T_F VALUES (10 + @i, 'n'); "
       "IF @i = 2 UPDATE T_F SET F_NAME = 'z' WHERE F_ID = CAST('x' AS int) END SELECT 'on'",
       245, "-", "1;2;11;12"},
      {"INSERT INTO T_F VALUES (3, 'c'); IF EXISTS (SELECT 1 FROM T_F WHERE F_ID = 'abc') SELECT 1 ELSE SELECT 2", 245,
       "-", "1;2;3"},
      // ... and with XACT_ABORT ON any error ends the batch and rolls back.
      {"SET XACT_ABORT ON; BEGIN TRAN; IF 1 = 1 BEGIN INSERT INTO T_F VALUES (3, 'c'); "
       "INSERT INTO T_F VALUES (1, 'x'); INSERT INTO T_F VALUES (4, 'd') END COMMIT",
       2627, "-", "1;2"},
      // Compile errors: nothing of the batch runs.
      {"INSERT INTO T_F VALUES (3, 'c'); SELECT @x", 137, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); SELECT @a; DECLARE @a int", 137, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); SET @nowhere = 1", 137, "-", "1;2"},
      {"DECLARE @a int; INSERT INTO T_F VALUES (3, 'c'); DECLARE @A int", 134, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); IF 1 = 1", 102, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); BEGIN SELECT 1", 102, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); END", 102, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c') ELSE SELECT 1", 102, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); BREAK", 135, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); RETURN 5", 178, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); DECLARE @t TABLE (a int)", 50000, "-", "1;2"},
      {"INSERT INTO T_F VALUES (3, 'c'); DECLARE @t text", 2739, "-", "1;2"},
  };
  for (const Case& c : cases) {
    Run("DELETE FROM T_F; INSERT INTO T_F VALUES (1, 'a'), (2, 'b')");
    Conn().ResetSession();
    const bool params = std::string(c.batch).find('?') != std::string::npos;
    BatchResult r = params ? Conn().Execute(c.batch, {db::Int(2), db::Int(3)}) : Conn().Execute(c.batch);
    EXPECT_EQ(r.error.number, c.error) << c.batch << "\n" << r.error.message;
    EXPECT_EQ(LastResult(r), c.result) << c.batch;
    Conn().ResetSession();
    EXPECT_EQ(Ids(), c.ids) << c.batch;
  }
}

TEST_F(ControlFlowTest, PrintAndRaiserrorSendMessages) {
  BatchResult r = Conn().Execute(
      "PRINT 'total ' + CAST(5 AS varchar(3)); RAISERROR('%s at %d%%', 10, 3, N'note', 7); "
      "RAISERROR('bad %5s|%-3d|%x', 16, 2, 'x', 7, 255) WITH NOWAIT; PRINT @@ERROR");
  std::vector<std::string> seen;
  for (const StatementResult& s : r.statements) {
    for (const SqlError& m : s.messages) {
      seen.push_back("info " + std::to_string(m.number) + "/" + std::to_string(m.severity) + "/" +
                     std::to_string(m.state) + " " + m.message);
    }
    if (s.error) {
      seen.push_back("error " + std::to_string(s.error.number) + "/" + std::to_string(s.error.severity) + "/" +
                     std::to_string(s.error.state) + " " + s.error.message);
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"info 0/0/1 total 5", "info 50000/10/3 note at 7%",
                                            "error 50000/16/2 bad     x|7  |ff", "info 0/0/1 50000"}));
  EXPECT_EQ(r.error.number, 50000);
}

// The batch's variables beside the parameters sp_executesql declares.
TEST_F(ControlFlowTest, DeclaredVariablesBesideNamedParameters) {
  std::vector<Variable> vars(2);
  vars[0].name = "@P1";
  ASSERT_FALSE(ParseDeclaredType("int", &vars[0].type));
  vars[0].value = db::Int(4);
  vars[1].name = "@out";
  ASSERT_FALSE(ParseDeclaredType("varchar(20)", &vars[1].type));
  vars[1].output = true;
  BatchResult r = Conn().Execute(
      "DECLARE @twice int = @P1 * 2, @r varchar(20) = ''; WHILE @twice > 0 BEGIN SET @r = @r + 'x'; "
      "SET @twice = @twice - 3 END SET @out = @r; SELECT @twice",
      &vars);
  ASSERT_FALSE(r.error) << r.error.message;
  EXPECT_EQ(LastResult(r), "-1");
  EXPECT_EQ(vars[1].value, db::Value(db::Str("xxx")));
  EXPECT_EQ(Conn().Execute("DECLARE @P1 int", &vars).error.number, 134);
}

}  // namespace
}  // namespace tenvo::shopdb
