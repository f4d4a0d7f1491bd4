// The upgrade script file format, case by case.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "migrate/script_file.h"

namespace tenvo::migrate {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// Feeds script texts to ParseMigration with "GO" as the separator line and compares the statements
// and noTransaction flags of the Up and Down parts. ParseCase holds one accepted text with the
// result expected for both parts; a flag left out of a case is expected to be false. Texts that
// must be refused sit in a second table with a piece of the message instead. A case is plain data,
// so a new rule of the format needs a new row and no new code.
struct ParseCase {
  const char* name;
  std::string text;
  Lines up;
  Lines down;
  bool upNoTx = false;
  bool downNoTx = false;
};

TEST(ParseMigrationTest, Statements) {
  // Expected statements are in normal form: CRLF has become LF, leading blank lines are gone, and
  // the last line has a line feed even if the file ended without one. A separator with no text
  // collected before it adds nothing, so "select 2;" followed by two GO lines is still the end of
  // a single statement.
  const ParseCase cases[] = {
      {"GO lines end statements and are dropped",
       "-- +migrate Up\ncreate table a (x int)\nGO\ninsert into a values (1)\nGO\n"
       "-- +migrate Down\ndrop table a\nGO\n",
       {"create table a (x int)\n", "insert into a values (1)\n"},
       {"drop table a\n"}},
      {"only an exact GO line separates",
       "-- +migrate Up\nselect 1\ngo\n GO\nGO  \nGo\nselect 2;\nGO\nGO\n",
       {"select 1\ngo\n GO\nGO  \nGo\nselect 2;\n"},
       {}},
      {"a semicolon ends the statement when it is the last thing before a comment",
       "-- +migrate Up\n"
       "create table a (x int); -- first\n"
       "insert into a\n  values (1);\n"
       "select ';' -- not the end;\n from a;\n"
       "select 1 -- a; b\n;\n"
       "select 2; select 3\n;   \n",
       {"create table a (x int); -- first\n", "insert into a\n  values (1);\n", "select ';' -- not the end;\n from a;\n",
        "select 1 -- a; b\n;\n", "select 2; select 3\n;   \n"},
       {}},
      {"text before the first part is ignored; comment lines stay in place; CRLF and byte-order mark",
       "\xEF\xBB\xBF" "create table ignored;\r\n-- +migrate Up notransaction\r\n\r\n-- make a\r\n"
       "create table a (x int)\r\nGO\r\n\r\n-- nothing follows\r\n-- +migrate Down\r\ndrop table a;\r\n",
       {"-- make a\ncreate table a (x int)\n"},
       {"drop table a;\n"},
       true,
       false},
      {"StatementBegin/End: neither ; nor GO ends the statement inside",
       "-- +migrate Up\n-- +migrate StatementBegin\ncreate procedure p as\nbegin\n  select 1;\nGO\nend\n"
       "-- +migrate StatementEnd\nselect 2;\n-- +migrate Down notransaction\ndrop procedure p;\n",
       {"create procedure p as\nbegin\n  select 1;\nGO\nend\n", "select 2;\n"},
       {"drop procedure p;\n"},
       false,
       true},
      {"lines beginning -- + are never statement text",
       "-- +migrate Up\nselect 1\n-- +goose this is not the end;\n-- +migrate Unknown;\n;\n",
       {"select 1\n;\n"},
       {}},
      {"the parts may come in any order and either may be missing",
       "-- +migrate Down\ndrop table a;\n-- +migrate Up\ncreate table a (x int);\n",
       {"create table a (x int);\n"},
       {"drop table a;\n"}},
      {"a file that ends without a line feed",
       "-- +migrate Up\nselect 1;",
       {"select 1;\n"},
       {}},
  };
  for (const ParseCase& c : cases) {
    // Names the case in failure messages, since both tables share one loop body for their rows.
    SCOPED_TRACE(c.name);
    auto [script, err] = ParseMigration(c.text, "GO");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_THAT(script.up.statements, ElementsAreArray(c.up));
    EXPECT_THAT(script.down.statements, ElementsAreArray(c.down));
    EXPECT_EQ(script.up.noTransaction, c.upNoTx);
    EXPECT_EQ(script.down.noTransaction, c.downNoTx);
  }
}

TEST(ParseMigrationTest, Errors) {
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"no Up or Down line", "create table a (x int);\n", "没有 -- +migrate Up 或 -- +migrate Down 行"},
      {"Up in lower case or indented is no Up line",
       "-- +migrate up\n -- +migrate Up\n--+migrate Up\n-- +migrateUp\nselect 1;\n",
       "没有 -- +migrate Up 或 -- +migrate Down 行"},
      {"the last statement is not ended", "-- +migrate Up\nselect 1;\n\ncreate table a (x int)\n\n",
       "第 4 行开始的语句没有结束"},
      {"a statement runs into the next part", "-- +migrate Up\ncreate table a (x int)\n-- +migrate Down\ndrop table a;\n",
       "第 2 行开始的语句没有结束"},
      {"StatementBegin without StatementEnd", "-- +migrate Up\nselect 1;\n-- +migrate StatementBegin\nselect 2;\nGO\n",
       "第 3 行的 -- +migrate StatementBegin 没有对应的 StatementEnd"},
      {"StatementBegin running into the next part",
       "-- +migrate Up\n-- +migrate StatementBegin\nselect 1;\n-- +migrate Down\nselect 2;\n",
       "第 2 行的 -- +migrate StatementBegin 没有对应的 StatementEnd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [script, err] = ParseMigration(c.text, "GO");
    // Asserted first because the text of an error means something only if there is one.
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace tenvo::migrate
