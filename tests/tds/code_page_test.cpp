// The database collation's code page through the endpoint as the service
// reaches it (db::OdbcDatabase, FreeTDS): char, varchar and text columns and
// literals without N hold only what the code page can, FreeTDS turns their
// bytes back into Unicode, and the driver describes them as SQL_CHAR,
// SQL_VARCHAR and SQL_LONGVARCHAR, the national ones as SQL_W*.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/odbc_database.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"
#include "tds/raw_odbc.h"

namespace tenvo {
namespace {

using tds_testing::RawOdbc;
using testing::ScratchDir;
using testing::ShopDbServer;

class CodePageEndpointTest : public ::testing::Test {
 protected:
  // A server of its own for `file`, with `collation` ("" for the default).
  void Start(const std::string& file, const std::string& collation = {}) {
    std::vector<std::string> options;
    if (!collation.empty()) options = {"--collation", collation};
    server_ = std::make_unique<ShopDbServer>(dir_.path() / file, "sa", "code-pages", std::filesystem::path(),
                                             options);
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    auto [odbc, err] = db::OdbcDatabase::Open(server_->ConnectionString());
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(odbc);
    raw_ = std::make_unique<RawOdbc>(server_->ConnectionString());
    ASSERT_TRUE(raw_->connected());
  }

  void Run(std::string_view sql, const db::Params& params = {}) {
    auto [n, err] = db_->Exec(sql, params);
    EXPECT_FALSE(err) << sql << "\n" << err.Text();
  }
  db::Table Select(std::string_view sql, const db::Params& params = {}) {
    auto [t, err] = db::QueryAll(*db_, sql, params);
    EXPECT_FALSE(err) << sql << "\n" << err.Text();
    return t;
  }

  ScratchDir dir_;
  std::unique_ptr<ShopDbServer> server_;
  std::unique_ptr<db::OdbcDatabase> db_;
  std::unique_ptr<RawOdbc> raw_;
};

// Chinese_PRC_CI_AS (code page 936): 中文 and ā are in it, 😀 and 한 are not.
// One value into columns of every kind, read back through ODBC.
TEST_F(CodePageEndpointTest, UnicodeAndCodePageTextThroughOdbc) {
  Start("shop.db");
  Run("CREATE TABLE T_C (F_ID int NOT NULL PRIMARY KEY, F_VC varchar(10) NULL, F_NVC nvarchar(10) NULL, "
      "F_CH char(6) NULL, F_NCH nchar(4) NULL, F_VMAX varchar(max) NULL, F_TX text NULL, F_NTX ntext NULL)");
  struct Case {
    const char* value;  // as the INSERT writes it for every column
    db::Params params;
    const char *single, *national, *fixed, *nationalFixed;
  };
  const Case cases[] = {
      {"N'中文😀'", {}, "中文??", "中文😀", "中文??", "中文😀"},
      {"'中文😀'", {}, "中文??", "中文??", "中文??", "中文??"},  // varchar before it reaches any column
      {"?", {db::Str("中文😀")}, "中文??", "中文😀", "中文??", "中文😀"},
      {"N'ā한'", {}, "ā?", "ā한", "ā?   ", "ā한  "},  // char pads to its length in bytes
  };
  int id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    db::Params params{db::Int(++id)};
    for (int k = 0; k < 7; ++k) params.insert(params.end(), c.params.begin(), c.params.end());
    std::string v = c.value;
    Run("INSERT INTO T_C VALUES (?, " + v + ", " + v + ", " + v + ", " + v + ", " + v + ", " + v + ", " + v + ")",
        params);
    db::Table t = Select("SELECT F_VC, F_NVC, F_CH, F_NCH, F_VMAX, F_TX, F_NTX FROM T_C WHERE F_ID = ?", {db::Int(id)});
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0], (db::Row{db::Str(c.single), db::Str(c.national), db::Str(c.fixed), db::Str(c.nationalFixed),
                                  db::Str(c.single), db::Str(c.single), db::Str(c.national)}));
  }
  // Long values: PLP chunks and text values well past 8000 bytes of the code page.
  std::string longChinese;
  for (int i = 0; i < 6000; ++i) longChinese += i % 100 == 99 ? "😀" : "中";
  std::string held;
  for (int i = 0; i < 6000; ++i) held += i % 100 == 99 ? "??" : "中";
  Run("INSERT INTO T_C (F_ID, F_VMAX, F_TX, F_NTX) VALUES (9, ?, ?, ?)",
      {db::Str(longChinese), db::Str(longChinese), db::Str(longChinese)});
  EXPECT_EQ(Select("SELECT F_VMAX, F_TX, F_NTX FROM T_C WHERE F_ID = 9").rows,
            (std::vector<db::Row>{{db::Str(held), db::Str(held), db::Str(longChinese)}}));

  // FreeTDS describes varchar(max) (PLP BIGVARCHAR) as SQL_VARCHAR, text as SQL_LONGVARCHAR.
  EXPECT_EQ(raw_->DataTypes("SELECT F_VC, F_NVC, F_CH, F_NCH, F_VMAX, F_TX, F_NTX, 'x', N'x' FROM T_C"),
            (std::vector<SQLSMALLINT>{SQL_VARCHAR, SQL_WVARCHAR, SQL_CHAR, SQL_WCHAR, SQL_VARCHAR, SQL_LONGVARCHAR,
                                      SQL_WLONGVARCHAR, SQL_VARCHAR, SQL_WVARCHAR}));
}

// Another collation, another code page: 1252 has é and €, not 中.
TEST_F(CodePageEndpointTest, TheServersCollationChoosesTheCodePage) {
  Start("latin.db", "SQL_Latin1_General_CP1_CI_AS");
  Run("CREATE TABLE T_L (F_ID int NOT NULL PRIMARY KEY, F_VC varchar(10) NULL, F_NVC nvarchar(10) NULL)");
  Run("INSERT INTO T_L VALUES (1, N'café €中', N'café €中'), (2, 'café €中', ?)", {db::Str("café €中")});
  EXPECT_EQ(Select("SELECT F_VC, F_NVC, SERVERPROPERTY('Collation') FROM T_L ORDER BY F_ID").rows,
            (std::vector<db::Row>{{db::Str("café €?"), db::Str("café €中"), db::Str("SQL_Latin1_General_CP1_CI_AS")},
                                  {db::Str("café €?"), db::Str("café €中"), db::Str("SQL_Latin1_General_CP1_CI_AS")}}));
  // The file keeps its collation: a server that names another does not start.
  server_.reset();
  ShopDbServer other(dir_.path() / "latin.db", "sa", "code-pages", std::filesystem::path(),
                     std::vector<std::string>{"--collation", "Chinese_PRC_CI_AS"});
  EXPECT_FALSE(other.ready());
}

}  // namespace
}  // namespace tenvo
