// The T-SQL shim: names, parameters, TOP, GetDate() arithmetic, string +,
// statements without separators, identity and defaults, SQL Server error
// numbers, and refusal of what it does not support.
#include "shopdb/emulator_fixture.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

// Gives each test four items whose keys, quantities and remarks the expected results are worked
// out from. A change to these rows changes the counts and orders asserted throughout, including in
// the two parameterized suites derived from this fixture.
class TsqlTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    // The primary key is left unnamed on purpose of the duplicate-key case, which expects the name
    // PK_T_ITEM in the error text.
    Run("CREATE TABLE [dbo].[T_ITEM] ([F_ID] varchar(10) NOT NULL PRIMARY KEY, [F_NAME] nvarchar(50) NULL, "
        "F_QTY int NULL, F_REMARK varchar(20) NULL)");
    // The quantities 5, 3, 9 and 1 all differ, so ordering by F_QTY has one answer: C, A, B, D
    // downwards. A's remark is an empty string while B's and D's are NULL, which lets tests tell
    // the two apart.
    Run("INSERT INTO T_ITEM VALUES ('A', N'apple', 5, ''), ('B', N'banana', 3, NULL), ('C', N'cherry', 9, 'x'), "
        "('D', N'date', 1, NULL)");
  }

  // Reduces a query to its first column as text, in row order, so that a test can check both which
  // rows came back and their sequence.
  std::vector<std::string> Ids(std::string_view sql, const db::Params& params = {}) {
    std::vector<std::string> out;
    for (const db::Row& r : Select(sql, params).rows) out.push_back(db::AsText(r.at(0)));
    return out;
  }
};

TEST_F(TsqlTest, NamesMayBeBracketedQualifiedOrInAnyCase) {
  // Each spelling must reach the same row, whether the name is bracketed, double-quoted, in
  // another case, or qualified by schema, database or alias.
  for (const char* sql :
       {"SELECT [F_NAME] FROM [dbo].[T_ITEM] WHERE [F_ID] = 'B'", "select f_name from dbo.t_item where F_Id = 'B'",
        "SELECT t.F_NAME FROM shop.dbo.T_Item AS t WHERE t.[f_id] = 'B'",
        "SELECT x.F_NAME FROM T_ITEM x WITH (NOLOCK) WHERE dbo.x.F_ID = 'B'",
        "SELECT \"F_NAME\" FROM \"T_ITEM\" WHERE \"F_ID\" = 'B'"}) {
    EXPECT_EQ(Scalar(sql), Value{db::Text{"banana"}}) << sql;
  }
  // Column headings keep the alias as written, spaces included, and "cnt = F_QTY" in a select list
  // names a column rather than comparing two values.
  db::Table t = Select("SELECT F_ID AS [Item Id], cnt = F_QTY FROM T_ITEM WHERE F_ID = 'A'");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"Item Id", "cnt"}));
}

TEST_F(TsqlTest, ParametersBindInOrder) {
  // The first three values fill the IN list and the fourth the quantity bound. D has quantity 1,
  // which is not above 1, so only C (9) and A (5) remain, in descending order.
  EXPECT_EQ(Ids("SELECT F_ID FROM T_ITEM WHERE F_ID IN (?,?,?) AND F_QTY > ? ORDER BY F_QTY DESC",
                {db::Str("A"), db::Str("C"), db::Str("D"), int64_t{1}}),
            (std::vector<std::string>{"C", "A"}));
  // NULL and the empty string must stay distinct: IS NULL finds B and D, and the comparison with
  // '' below finds only A.
  EXPECT_EQ(Ids("SELECT F_ID FROM T_ITEM WHERE F_REMARK IS NULL ORDER BY F_ID"), (std::vector<std::string>{"B", "D"}));
  EXPECT_EQ(Ids("SELECT F_ID FROM T_ITEM WHERE F_REMARK = ''"), (std::vector<std::string>{"A"}));
  // The key is passed as a lower-case c and must still match the stored C, as comparison ignores
  // case. The quantity goes from 9 to 10.
  EXPECT_EQ(Run("UPDATE T_ITEM SET F_NAME = ?, F_QTY = F_QTY + ? WHERE F_ID = ?",
                {db::Str("cherry 2"), int64_t{1}, db::Str("c")}),
            1);
  EXPECT_EQ(Select("SELECT F_NAME, F_QTY FROM T_ITEM WHERE F_ID = 'C'").rows.at(0),
            (db::Row{db::Text{"cherry 2"}, int64_t{10}}));
  // Two markers but one value: the missing parameter must be reported as an error, not read as
  // NULL.
  EXPECT_EQ(Fail("SELECT * FROM T_ITEM WHERE F_ID = ? AND F_QTY = ?", {db::Str("A")}).number, 8178);
}

TEST_F(TsqlTest, TopLimitsSelectUpdateAndDelete) {
  EXPECT_EQ(Ids("SELECT TOP 2 F_ID FROM T_ITEM ORDER BY F_QTY DESC"), (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(Ids("SELECT TOP (?) F_ID FROM T_ITEM ORDER BY F_ID", {int64_t{1}}), (std::vector<std::string>{"A"}));
  // TOP and ORDER BY inside a subquery must be applied there: the smallest quantity is 1, which
  // belongs to D.
  EXPECT_EQ(Ids("SELECT F_ID FROM T_ITEM WHERE F_QTY = (SELECT TOP 1 F_QTY FROM T_ITEM ORDER BY F_QTY)"),
            (std::vector<std::string>{"D"}));
  // A, B and C all have more than 1, but the limit lets two of them change. Without an ORDER BY it
  // is not fixed which two, so the checks that follow rely on counts alone.
  EXPECT_EQ(Run("UPDATE TOP (2) T_ITEM SET F_REMARK = 'top' WHERE F_QTY > 1"), 2);
  EXPECT_EQ(Scalar("SELECT count(*) FROM T_ITEM WHERE F_REMARK = 'top'"), Value{int64_t{2}});
  EXPECT_EQ(Run("DELETE TOP (1) FROM T_ITEM WHERE F_REMARK = 'top'"), 1);
  // A limit above the number of rows is no error. Four rows less the one just deleted leaves
  // three, and all three go.
  EXPECT_EQ(Run("DELETE TOP (?) T_ITEM", {int64_t{10}}), 3);
  EXPECT_EQ(Scalar("SELECT count(*) FROM T_ITEM"), Value{int64_t{0}});
}

TEST_F(TsqlTest, GetDateMinusDaysMovesByDays) {
  Run("CREATE TABLE T_DISPOSE (F_ID varchar(50) PRIMARY KEY, F_MONTH datetime)");
  // The two dates lie one day on either side of the 60-day limit used below. The NULL month
  // compares as neither older nor newer, so that row must survive the delete.
  Run("INSERT INTO T_DISPOSE VALUES ('old', GetDate()-61), ('young', GetDate() - 59), ('none', NULL)");
  EXPECT_EQ(Run("delete from T_DISPOSE where F_MONTH < (Select GetDate()-60)"), 1);
  EXPECT_EQ(Ids("SELECT F_ID FROM T_DISPOSE ORDER BY F_ID"), (std::vector<std::string>{"none", "young"}));
  // The value is the server's time: exactly 59 days before now, to the day.
  EXPECT_EQ(Scalar("SELECT DATEDIFF(day, F_MONTH, GetDate()) FROM T_DISPOSE WHERE F_ID = 'young'"), Value{int64_t{59}});
  // Only the row just set to the current time is newer than a day ago; the other remaining row is
  // 59 days old, so the count is 1.
  Run("UPDATE T_DISPOSE SET F_MONTH = (Select GetDate()) WHERE F_ID = 'none'");
  EXPECT_EQ(Scalar("SELECT count(*) FROM T_DISPOSE WHERE F_MONTH > GetDate() - 1"), Value{int64_t{1}});
}

TEST_F(TsqlTest, PlusConcatenatesTextAndAddsNumbers) {
  EXPECT_EQ(Scalar("SELECT F_ID + '-' + F_NAME FROM T_ITEM WHERE F_ID = 'A'"), Value{db::Text{"A-apple"}});
  // Multiplication binds first: 5 + 6 - 1 is 10, where working from left to right would give 20.
  EXPECT_EQ(Scalar("SELECT F_QTY + 2 * 3 - 1 FROM T_ITEM WHERE F_ID = 'A'"), Value{int64_t{10}});
  // An int outranks a varchar in type precedence, so the text is converted and added, giving 3 and
  // not '12'.
  EXPECT_EQ(Scalar("SELECT '1' + 2"), Value{int64_t{3}});
  // B's remark is NULL, and concatenating anything with NULL gives NULL, not 'x'.
  EXPECT_TRUE(db::IsNull(Scalar("SELECT F_REMARK + 'x' FROM T_ITEM WHERE F_ID = 'B'")));
  // The same precedence applies to columns: the name is converted to int, and a text such as
  // 'apple' cannot be, hence the conversion error.
  EXPECT_EQ(Fail("SELECT F_NAME + F_QTY FROM T_ITEM").number, 245);
}

TEST_F(TsqlTest, BatchesNeedNoSeparators) {
  // Statements end here in three ways: at a line break, at a mere space before SELECT, and at a
  // semicolon. All five must be found and run in order, since the later ones depend on the row the
  // first inserts.
  BatchResult r = Conn().Execute(
      "INSERT INTO T_ITEM (F_ID) VALUES ('E')\n"
      "UPDATE T_ITEM SET F_QTY = 0 WHERE F_ID = 'E' SELECT F_ID FROM T_ITEM WHERE F_QTY = 0;"
      "DELETE FROM T_ITEM WHERE F_ID = 'E'; SELECT count(*) FROM T_ITEM");
  ASSERT_FALSE(r.error) << r.error.message;
  ASSERT_EQ(r.statements.size(), 5u);
  EXPECT_EQ(r.statements[0].rowsAffected, 1);
  // No other item has quantity 0, so this row shows that the UPDATE ran before the SELECT.
  EXPECT_EQ(r.statements[2].resultSet.rows.at(0).at(0), Value{db::Text{"E"}});
  EXPECT_EQ(r.statements[3].rowsAffected, 1);
  EXPECT_EQ(r.statements[4].resultSet.rows.at(0).at(0), Value{int64_t{4}});
  // INSERT ... SELECT and UNION stay one statement.
  r = Conn().Execute(
      "INSERT INTO T_ITEM (F_ID, F_QTY) SELECT F_ID + '2', F_QTY FROM T_ITEM WHERE F_ID = 'A' "
      "UNION ALL SELECT 'Z', 0");
  ASSERT_FALSE(r.error) << r.error.message;
  // A SELECT or UNION taken as the start of a new statement would give more than one result here.
  // The two rows counted are 'A2', copied from A, and 'Z'.
  EXPECT_EQ(r.statements.size(), 1u);
  EXPECT_EQ(r.statements[0].rowsAffected, 2);
}

TEST_F(TsqlTest, IdentityAndDefaultsAreFilledIn) {
  // The seed is 100 and the step 10, so the three rows inserted next get 100, 110 and 120.
  // Defaults are written in one and two pairs of parentheses, and both forms must be accepted.
  Run("CREATE TABLE T_LINE (F_ID int IDENTITY(100, 10) NOT NULL PRIMARY KEY, F_NOTE varchar(10) DEFAULT ('n/a'), "
      "F_AT datetime NOT NULL DEFAULT (getdate()), F_FLAG bit NOT NULL DEFAULT ((1)))");
  Run("INSERT INTO T_LINE (F_NOTE) VALUES ('a'), ('b')");
  Run("INSERT INTO T_LINE DEFAULT VALUES");
  // F_AT is left out of the query because its default is the time of the run and has no fixed
  // value to compare with.
  db::Table t = Select("SELECT F_ID, F_NOTE, F_FLAG FROM T_LINE ORDER BY F_ID");
  ASSERT_EQ(t.rows.size(), 3u);
  EXPECT_EQ(t.rows[0], (db::Row{int64_t{100}, db::Text{"a"}, true}));
  EXPECT_EQ(t.rows[2], (db::Row{int64_t{120}, db::Text{"n/a"}, true}));
  // SCOPE_IDENTITY() is numeric in SQL Server, not int, so the value is expected as a decimal
  // although the column holds integers.
  EXPECT_EQ(Scalar("SELECT SCOPE_IDENTITY()"), Value{db::Decimal{"120"}});
  EXPECT_EQ(Fail("INSERT INTO T_LINE (F_ID) VALUES (5)").number, 544);
  // An explicit value above the current one moves the counter: after 500 the next generated value
  // is 510, not 130. The option is switched off in between, so that the last insert generates its
  // key again.
  Run("SET IDENTITY_INSERT T_LINE ON; INSERT INTO T_LINE (F_ID, F_NOTE) VALUES (500, 'x'); "
      "SET IDENTITY_INSERT T_LINE OFF; INSERT INTO T_LINE (F_NOTE) VALUES ('after')");
  EXPECT_EQ(Scalar("SELECT F_ID FROM T_LINE WHERE F_NOTE = 'after'"), Value{int64_t{510}});
  EXPECT_EQ(Fail("UPDATE T_LINE SET F_ID = 1").number, 8102);
}

struct ErrorCase {
  std::string sql;
  int number;
  std::string message;  // the whole text, or a part of it
};
// Test listings show the statement, not the object's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.number << ": " << c.sql; }

// Adds a table with a two-column key for the duplicate-key and NULL cases. Every case runs as its
// own test with its own SetUp.
class ErrorNumberTest : public TsqlTest, public ::testing::WithParamInterface<ErrorCase> {
 protected:
  void SetUp() override {
    TsqlTest::SetUp();
    // The constraint is named here, unlike the one on T_ITEM, so that the error text is checked
    // for both given and generated names.
    Run("CREATE TABLE T_PAIR (F_SHOP varchar(5) NOT NULL, F_NO int NOT NULL, CONSTRAINT PK_PAIR PRIMARY KEY (F_SHOP, "
        "F_NO))");
    Run("INSERT INTO T_PAIR VALUES ('s1', 1)");
  }
};

TEST_P(ErrorNumberTest, MatchesSqlServer) {
  const ErrorCase& c = GetParam();
  // The statement runs twice, here and through db_ below, and must fail alike both times. In the
  // case that inserts ('s2', 1) and ('s1', 1), a leftover s2 row would make the second run report
  // (s2, 1) instead of (s1, 1).
  SqlError e = Fail(c.sql);
  EXPECT_EQ(e.number, c.number) << c.sql << ": " << e.message;
  EXPECT_NE(e.message.find(c.message), std::string::npos) << e.message;
  // The database user sees the driver's form.
  auto [n, err] = db_->Exec(c.sql);
  // The expected text is built from the full message of the first run, so even a case that lists
  // only a fragment has its whole message compared between the two paths.
  EXPECT_EQ(err.Text(), "mssql: " + e.message + " (" + std::to_string(c.number) + ")");
}

// Duplicate values are reported as the statement gives them: 'a' collides with the stored 'A' and
// is shown as (a). A missing table is named as the statement wrote it, with or without dbo,
// whereas the NULL error gives the full shop.dbo.T_PAIR.
INSTANTIATE_TEST_SUITE_P(
    Errors, ErrorNumberTest,
    ::testing::Values(
        ErrorCase{"INSERT INTO T_ITEM (F_ID) VALUES ('a')", 2627,
                  "Violation of PRIMARY KEY constraint 'PK_T_ITEM'. Cannot insert duplicate key in object "
                  "'dbo.T_ITEM'. The duplicate key value is (a)."},
        ErrorCase{"INSERT INTO T_PAIR VALUES ('s2', 1), ('s1', 1)", 2627,
                  "Violation of PRIMARY KEY constraint 'PK_PAIR'. Cannot insert duplicate key in object 'dbo.T_PAIR'. "
                  "The duplicate key value is (s1, 1)."},
        ErrorCase{"UPDATE T_ITEM SET F_ID = 'A' WHERE F_ID = 'B'", 2627, "The duplicate key value is (A)."},
        ErrorCase{"SELECT * FROM dbo.T_MISSING", 208, "Invalid object name 'dbo.T_MISSING'."},
        ErrorCase{"DELETE FROM T_MISSING", 208, "Invalid object name 'T_MISSING'."},
        ErrorCase{"SELECT F_MISSING FROM T_ITEM", 207, "Invalid column name 'F_MISSING'."},
        ErrorCase{"UPDATE T_ITEM SET F_MISSING = 1", 207, "Invalid column name 'F_MISSING'."},
        ErrorCase{"SELECT * FROM T_ITEM WHERE", 102, "Incorrect syntax near"},
        ErrorCase{"SELECT F_ID FROM T_ITEM WHERE F_ID = 'A' ORDER", 102, "Incorrect syntax near"},
        ErrorCase{"SELECT F_ID, FROM T_ITEM", 102, "Incorrect syntax near the keyword 'FROM'."},
        ErrorCase{"SELECT 'unclosed", 105, "Unclosed quotation mark"},
        ErrorCase{"INSERT INTO T_PAIR (F_SHOP) VALUES ('s9')", 515,
                  "Cannot insert the value NULL into column 'F_NO', table 'shop.dbo.T_PAIR'; column does not allow "
                  "nulls. INSERT fails."},
        ErrorCase{"UPDATE T_ITEM SET F_ID = NULL", 515, "UPDATE fails."},
        ErrorCase{"INSERT INTO T_ITEM VALUES ('Q', 'q')", 213,
                  "Column name or number of supplied values does not match table definition."},
        ErrorCase{"CREATE TABLE T_ITEM (a int)", 2714, "There is already an object named 'T_ITEM' in the database."},
        ErrorCase{"COMMIT", 3902, "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION."}));

// The pair holds the statement and the text its refusal must contain.
class UnsupportedTest : public TsqlTest, public ::testing::WithParamInterface<std::pair<std::string, std::string>> {};

// What the shim does not know it refuses, naming it, and changes nothing.
TEST_P(UnsupportedTest, IsRefusedByName) {
  const auto& [sql, construct] = GetParam();
  SqlError e = Fail(sql);
  EXPECT_NE(e.message.find(construct), std::string::npos) << sql << ": " << e.message;
  // The keys are read again after the refusal, so a DELETE or INSERT carried out before the error
  // was raised would show up here.
  EXPECT_EQ(Ids("SELECT F_ID FROM T_ITEM ORDER BY F_ID"), (std::vector<std::string>{"A", "B", "C", "D"}));
}

// The second text is the shim's name for the construct, which need not occur in the statement:
// DECLARE @t TABLE is refused as "table variables". The soundex entry expects a message about an
// unknown function instead.
INSTANTIATE_TEST_SUITE_P(
    Constructs, UnsupportedTest,
    ::testing::Values(
        std::pair{"MERGE T_ITEM AS t USING T_ITEM AS s ON t.F_ID = s.F_ID WHEN MATCHED THEN DELETE;", "MERGE"},
        std::pair{"DELETE FROM T_ITEM OUTPUT deleted.F_ID WHERE F_ID = 'A'", "OUTPUT"},
        std::pair{"INSERT INTO T_ITEM (F_ID) OUTPUT inserted.F_ID VALUES ('Q')", "OUTPUT"},
        std::pair{"UPDATE T_ITEM SET F_QTY = 0 FROM T_ITEM JOIN T_ITEM x ON x.F_ID = T_ITEM.F_ID", "UPDATE ... FROM"},
        std::pair{"DELETE T_ITEM FROM T_ITEM JOIN T_ITEM x ON 1 = 1", "DELETE ... FROM"},
        std::pair{"SELECT soundex(F_NAME) FROM T_ITEM", "'soundex' is not a recognized built-in function name"},
        std::pair{"SELECT F_ID INTO T_COPY FROM T_ITEM", "SELECT ... INTO"},
        std::pair{"DECLARE @t TABLE (F_ID int)", "table variables"},
        std::pair{"DECLARE @n int; UPDATE T_ITEM SET @n = F_QTY", "variables (@n)"},
        std::pair{"SELECT TOP 50 PERCENT F_ID FROM T_ITEM", "TOP ... PERCENT"},
        std::pair{"UPDATE T_ITEM SET F_QTY += 1", "compound assignment"},
        std::pair{"TRUNCATE TABLE T_ITEM", "TRUNCATE TABLE"}, std::pair{"EXEC sp_who", "EXEC"},
        std::pair{"SELECT * FROM T_ITEM CROSS APPLY (SELECT 1 AS x) AS y", "APPLY"},
        std::pair{"CREATE TABLE T_CK (a int CHECK (a > 0))", "CHECK constraints"},
        std::pair{"SET ANSI_NULLS OFF", "SET ANSI_NULLS OFF"},
        std::pair{"SELECT F_ID FROM T_ITEM FOR XML AUTO", "FOR XML"}));

// The session options drivers send at login (Microsoft ODBC and JDBC,
// tedious, go-mssqldb) are taken where they restate how the emulator behaves;
// settings that would change what it does not model stay refused.
TEST_F(TsqlTest, SessionSetsOfDriversAreTakenWhereTheyChangeNothing) {
  // These run one after another on one connection, so each is also accepted with the earlier
  // settings in force. ARITHABORT is the one option listed both ON and OFF.
  const char* accepted[] = {
      "SET ANSI_NULLS ON",
      "SET ANSI_NULL_DFLT_ON ON",
      "SET ANSI_PADDING ON",
      "SET ANSI_WARNINGS ON",
      "SET ARITHABORT ON",
      "SET ARITHABORT OFF",
      "SET CONCAT_NULL_YIELDS_NULL ON",
      "SET QUOTED_IDENTIFIER ON",
      "SET ANSI_NULLS, QUOTED_IDENTIFIER, ANSI_WARNINGS ON",
      "SET CURSOR_CLOSE_ON_COMMIT OFF",
      "SET IMPLICIT_TRANSACTIONS OFF",
      "SET NUMERIC_ROUNDABORT OFF",
      "SET ANSI_NULL_DFLT_OFF OFF",
      "SET FMTONLY OFF",
      "SET NO_BROWSETABLE OFF",
      "SET DATEFIRST 7",
      "SET DATEFORMAT mdy",
      "SET LANGUAGE us_english",
      "SET TEXTSIZE 2147483647",
      "SET ROWCOUNT 0",
      "SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
      "SET LOCK_TIMEOUT 5000",
      "SET LOCK_TIMEOUT -1",
      "SET NOCOUNT ON",
      "SET XACT_ABORT OFF",
      // tedious's login batch, as it sends it
      "set textsize 2147483647\nset quoted_identifier on\nset arithabort on\nset numeric_roundabort off\n"
      "set ansi_warnings on\nset ansi_padding on\nset ansi_nulls on\nset concat_null_yields_null on\n"
      "set implicit_transactions off\nset language us_english\nset dateformat mdy\nset datefirst 7\n"
      "set transaction isolation level read committed\nset ansi_null_dflt_on on\nset xact_abort off",
  };
  for (const char* sql : accepted) {
    BatchResult r = Conn().Execute(sql);
    EXPECT_FALSE(r.error) << sql << ": " << r.error.message;
  }
  // The second text is what the message names. When a list of options is refused, only the first
  // is named, with its value; for DATEFORMAT, LANGUAGE and ANSI_DEFAULTS the value is left out.
  const std::pair<const char*, const char*> refused[] = {
      {"SET IMPLICIT_TRANSACTIONS ON", "SET IMPLICIT_TRANSACTIONS ON"},
      {"SET CURSOR_CLOSE_ON_COMMIT ON", "SET CURSOR_CLOSE_ON_COMMIT ON"},
      {"SET NUMERIC_ROUNDABORT ON", "SET NUMERIC_ROUNDABORT ON"},
      {"SET ANSI_WARNINGS OFF", "SET ANSI_WARNINGS OFF"},
      {"SET ANSI_NULLS, QUOTED_IDENTIFIER OFF", "SET ANSI_NULLS OFF"},
      {"SET FMTONLY ON", "SET FMTONLY ON"},
      {"SET DATEFIRST 1", "SET DATEFIRST 1"},
      {"SET ROWCOUNT 10", "SET ROWCOUNT 10"},
      {"SET DATEFORMAT dmy", "SET DATEFORMAT"},
      {"SET LANGUAGE Deutsch", "SET LANGUAGE"},
      {"SET TRANSACTION ISOLATION LEVEL SNAPSHOT", "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"},
      {"SET ANSI_DEFAULTS ON", "SET ANSI_DEFAULTS"},
  };
  for (const auto& [sql, construct] : refused) {
    SqlError e = Fail(sql);
    // The whole message is compared, so added detail such as the value after SET LANGUAGE would
    // fail the case.
    EXPECT_EQ(e.message, "Unsupported by the SQL Server emulator: " + std::string(construct) + ".") << sql;
  }
}

TEST(ScriptTest, SplitsOnGoLines) {
  // Only a line holding GO alone, in either case, with an optional count or trailing comment,
  // separates batches. The GO inside a comment and the one that begins 'GOOD' must stay in their
  // batches.
  std::vector<ScriptBatch> batches = SplitScript(
      "CREATE TABLE a (x int)\n"
      "go\n"
      "\n"
      "INSERT INTO a VALUES (1) -- GO in a comment is not a separator\n"
      "GO 2\n"
      "SELECT 'GOOD'\n"
      "  GO  -- trailing comment\n");
  // Three batches are written, but GO 2 yields the one before it twice, which makes four.
  ASSERT_EQ(batches.size(), 4u);
  EXPECT_EQ(batches[0].text, "CREATE TABLE a (x int)\n");
  EXPECT_EQ(batches[1].firstLine, 4);
  EXPECT_EQ(batches[1].text, batches[2].text);
  EXPECT_EQ(batches[3].text, "SELECT 'GOOD'\n");
}

TEST_F(TsqlTest, ScriptErrorsNameTheLine) {
  Error e = db_->RunScript("INSERT INTO T_ITEM (F_ID) VALUES ('E')\nGO\n\nSELECT * FROM T_NOPE\nGO\n");
  EXPECT_EQ(e.Text(), "script line 4: mssql: Invalid object name 'T_NOPE'. (208)");
  // The batch before the failing one stays in effect: four items and the inserted E make five.
  EXPECT_EQ(Scalar("SELECT count(*) FROM T_ITEM"), Value{int64_t{5}});
}

}  // namespace
}  // namespace tenvo::shopdb
