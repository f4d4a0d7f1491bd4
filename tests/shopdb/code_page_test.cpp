// The database collation's code page: char, varchar and text values and the
// literals written without N hold only what it can ('?' for the rest) and
// count its bytes; nchar, nvarchar, ntext and N'...' keep any character.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator_fixture.h"
#include "shopdb/collation.h"

namespace tenvo::shopdb {
namespace {

using ::testing::HasSubstr;

std::string Text(const db::Value& v) {
  const auto* t = std::get_if<db::Text>(&v);
  return t ? t->value : "<" + db::Describe(v) + ">";
}

class CodePageTest : public EmulatorTest {};

// One value written into columns of each kind, read back. The database is
// Chinese_PRC_CI_AS (code page 936): 中文 and ā are in it, 😀 and 한 are not.
TEST_F(CodePageTest, SingleByteColumnsHoldTheCodePage) {
  Run("CREATE TABLE T_C (F_ID int NOT NULL PRIMARY KEY, F_VC varchar(10) NULL, F_NVC nvarchar(10) NULL, "
      "F_CH char(6) NULL, F_NCH nchar(4) NULL, F_TX text NULL, F_NTX ntext NULL, F_VMAX varchar(max) NULL)");
  struct Case {
    const char* value;  // as the INSERT writes it for every column
    db::Params params;
    const char *single, *national, *fixed, *nationalFixed;
  };
  const Case cases[] = {
      {"N'中文😀'", {}, "中文??", "中文😀", "中文??", "中文😀"},
      // Without N the literal is varchar: converted before it reaches the nvarchar column.
      {"'中文😀'", {}, "中文??", "中文??", "中文??", "中文??"},
      // A parameter is nvarchar, like N'...'.
      {"?", {db::Str("中文😀")}, "中文??", "中文😀", "中文??", "中文😀"},
      // char pads to its length in bytes: ā is two of them, ? one.
      {"N'ā한'", {}, "ā?", "ā한", "ā?   ", "ā한  "},
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ++id;
    db::Params params{db::Int(id)};
    for (int k = 0; k < 7; ++k) params.insert(params.end(), c.params.begin(), c.params.end());
    std::string v = c.value;
    Run("INSERT INTO T_C VALUES (?, " + v + ", " + v + ", " + v + ", " + v + ", " + v + ", " + v + ", " + v + ")",
        params);
    db::Table t = Select("SELECT F_VC, F_NVC, F_CH, F_NCH, F_TX, F_NTX, F_VMAX FROM T_C WHERE F_ID = ?", {db::Int(id)});
    ASSERT_EQ(t.rows.size(), 1u);
    const db::Row& r = t.rows[0];
    EXPECT_EQ(Text(r[0]), c.single);
    EXPECT_EQ(Text(r[1]), c.national);
    EXPECT_EQ(Text(r[2]), c.fixed);
    EXPECT_EQ(Text(r[3]), c.nationalFixed);
    EXPECT_EQ(Text(r[4]), c.single);
    EXPECT_EQ(Text(r[5]), c.national);
    EXPECT_EQ(Text(r[6]), c.single);
  }
}

// Lengths of single-byte types count the code page's bytes; conversions to
// and from binary use its bytes (UTF-16LE for national types).
TEST_F(CodePageTest, ConversionsCountAndShowTheCodePagesBytes) {
  struct Case {
    const char* expr;
    db::Value value;
  };
  const Case cases[] = {
      {"CAST(N'中文字' AS varchar(5))", db::Str("中文")},  // 字 would need bytes 5 and 6
      {"CAST(N'中文' AS char(5))", db::Str("中文 ")},
      {"CAST(N'中😀' AS varchar(10))", db::Str("中??")},
      {"CONVERT(varchar(10), N'한국')", db::Str("??")},
      {"CAST(N'中😀' AS nvarchar(10))", db::Str("中😀")},
      {"LEN(CAST(N'中文' AS varchar(10)))", db::Int(2)},
      {"CAST('中文' AS varbinary(10))", db::Bytes{"\xD6\xD0\xCE\xC4"}},
      {"CAST(N'中文' AS varbinary(10))", db::Bytes{"\x2D\x4E\x87\x65"}},
      {"CAST(0xD6D0CEC4 AS varchar(10))", db::Str("中文")},
      {"CAST(0x2D4E8765 AS nvarchar(10))", db::Str("中文")},
      {"'中' + N'😀'", db::Str("中😀")},
      {"'中' + '😀'", db::Str("中??")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scalar(std::string("SELECT ") + c.expr), c.value) << c.expr;
  }
  Run("CREATE TABLE T_L (F_ID int NOT NULL PRIMARY KEY, F_V varchar(4) NULL)");
  Run("INSERT INTO T_L VALUES (1, N'中文')");
  EXPECT_EQ(Fail("INSERT INTO T_L VALUES (2, N'中文a')").number, msg::kTruncated);
  // A variable declared varchar holds the code page too.
  std::vector<Variable> vars = {{"@v", {}, false, db::Str("中文😀")}};
  ASSERT_FALSE(MakeType("varchar", {10}, false, &vars[0].type));
  BatchResult r = Conn().Execute("SELECT @v", &vars);
  ASSERT_FALSE(r.error) << r.error.message;
  ASSERT_EQ(r.statements.at(0).resultSet.rows.size(), 1u);
  EXPECT_EQ(Text(r.statements[0].resultSet.rows[0][0]), "中文??");
}

// A literal without N is converted to the code page before it is compared:
// it finds the '?' a varchar column stored, N'...' does not.
TEST_F(CodePageTest, LiteralsCompareInTheirOwnType) {
  Run("CREATE TABLE T_K (F_ID int NOT NULL PRIMARY KEY, F_VC varchar(10) NULL, F_NVC nvarchar(10) NULL)");
  Run("INSERT INTO T_K VALUES (1, N'中文😀', N'中文😀'), (2, 'Abc', N'Abc')");
  struct Case {
    const char* where;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"F_VC = N'中文😀'", {}},   {"F_VC = '中文😀'", {1}}, {"F_VC = N'中文?\?'", {1}}, {"F_NVC = '中文😀'", {}},
      {"F_NVC = N'中文😀'", {1}}, {"F_VC = 'ABC'", {2}},   {"F_VC LIKE '中%'", {1}},   {"F_VC = F_NVC", {2}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> ids;
    for (const db::Row& row : Select(std::string("SELECT F_ID FROM T_K WHERE ") + c.where + " ORDER BY F_ID").rows) {
      ids.push_back(std::get<int64_t>(row[0]));
    }
    EXPECT_EQ(ids, c.ids) << c.where;
  }
}

// Another collation, another code page: 1252 has é and €, not 中.
TEST_F(CodePageTest, TheCollationChoosesTheCodePage) {
  Options latin;
  latin.collation = "SQL_Latin1_General_CP1_CI_AS";
  auto [db, err] = ShopDatabase::Open((dir_.path() / "latin.db").string(), latin);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_FALSE(
      db->Exec("CREATE TABLE T_C (F_ID int NOT NULL PRIMARY KEY, F_VC varchar(10) NULL, F_CH char(8) NULL)").err);
  ASSERT_FALSE(db->Exec("INSERT INTO T_C VALUES (1, N'café €中', N'café €中')").err);
  auto [t, qerr] = db::QueryAll(*db, "SELECT F_VC, F_CH, SERVERPROPERTY('Collation') FROM T_C");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_EQ(t.rows.size(), 1u);
  EXPECT_EQ(t.rows[0], (db::Row{db::Str("café €?"), db::Str("café €? "), db::Str("SQL_Latin1_General_CP1_CI_AS")}));
}

// The collation is fixed when the file is created, and reported as SQL
// Server reports it.
TEST_F(CodePageTest, TheCollationIsADatabaseOption) {
  EXPECT_EQ(Select("SELECT SERVERPROPERTY('Collation'), DATABASEPROPERTYEX(DB_NAME(), 'Collation'), "
                   "DATABASEPROPERTYEX('elsewhere', 'Collation'), "
                   "(SELECT collation_name FROM sys.databases WHERE name = DB_NAME())")
                .rows,
            (std::vector<db::Row>{{db::Str("Chinese_PRC_CI_AS"), db::Str("Chinese_PRC_CI_AS"), db::Null(),
                                   db::Str("Chinese_PRC_CI_AS")}}));
  Options other;
  other.collation = "SQL_Latin1_General_CP1_CI_AS";
  auto [reopened, err] = Connection::Open(Path(), other);
  EXPECT_THAT(err.Text(), HasSubstr("has collation Chinese_PRC_CI_AS, not SQL_Latin1_General_CP1_CI_AS"));
  Options same;
  same.collation = "chinese_prc_ci_as";
  EXPECT_FALSE(Connection::Open(Path(), same).err);
  Options unknown;
  unknown.collation = "Klingon_CI_AS";
  auto [none, unknownErr] = Connection::Open((dir_.path() / "other.db").string(), unknown);
  EXPECT_THAT(unknownErr.Text(), HasSubstr("Invalid collation 'Klingon_CI_AS'. (448)"));
}

// The five bytes TDS carries for a collation, and the code page a client's
// collation bytes name.
TEST(CollationTest, WireBytesAndTheirCodePages) {
  using Bytes = std::array<uint8_t, 5>;
  EXPECT_EQ(DefaultCollation().WireBytes(), (Bytes{0x04, 0x08, 0xD0, 0x00, 0x00}));
  EXPECT_EQ(FindCollation("SQL_Latin1_General_CP1_CI_AS")->WireBytes(), (Bytes{0x09, 0x04, 0xD0, 0x00, 0x34}));
  EXPECT_EQ(FindCollation("Latin1_General_CI_AS")->WireBytes(), (Bytes{0x09, 0x04, 0xD0, 0x00, 0x00}));
  const std::pair<Bytes, int> pages[] = {
      {{0x04, 0x08, 0xD0, 0x00, 0x00}, 936},   {{0x09, 0x04, 0xD0, 0x00, 0x34}, 1252},
      {{0x04, 0x04, 0xD0, 0x00, 0x00}, 950},   {{0x11, 0x04, 0xD0, 0x00, 0x00}, 932},
      {{0x19, 0x04, 0xD0, 0x00, 0x00}, 1251},  {{0x09, 0x04, 0xD0, 0x00, 0x6A}, 1251},  // SQL_..._CP1251_CI_AS
      {{0x09, 0x04, 0xD0, 0x04, 0x00}, 65001},                                          // a UTF-8 collation
  };
  for (const auto& [wire, page] : pages) EXPECT_EQ(CodePageOf(wire).number(), page) << int(wire[0]) << int(wire[4]);
}

TEST(CodePageUnitTest, UnrepresentableCharactersBecomeQuestionMarks) {
  const CodePage& gbk = *CodePage::Find(936);
  EXPECT_EQ(gbk.Encode("中a😀ā"),
            "\xD6\xD0"
            "a??\xA8\xA1");  // 😀 is two UTF-16 units: two '?'
  EXPECT_EQ(gbk.Decode("\xD6\xD0"
                       "a\xFF\xD6"),
            "中a??");  // 0xFF starts nothing; a lead byte cut off at the end
  size_t bytes = 0;
  EXPECT_EQ(gbk.Hold("中😀", &bytes), "中??");
  EXPECT_EQ(bytes, 4u);
  EXPECT_EQ(CodePage::Find(1252)->Encode("é€中"), "\xE9\x80?");
  EXPECT_EQ(CodePage::Find(kUtf16CodePage)->Encode("a中"), std::string("a\0\x2D\x4E", 4));
}

}  // namespace
}  // namespace tenvo::shopdb
