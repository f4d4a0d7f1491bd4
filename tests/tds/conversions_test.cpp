// Implicit conversions by data type precedence and the values of CAST,
// CONVERT, ISNULL and DATALENGTH through shopdb-server, as the service
// reaches it over ODBC: the same table of cases as in process.
#include <gtest/gtest.h>

#include <regex>

#include "db/odbc_database.h"
#include "shopdb/conversion_cases.h"
#include "support/rows_text.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

using shopdb_cases::ConversionCase;

class ConversionEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testing::ShopDbServer>(dir_.path() / "shop.db", "sa", "conversions-pw");
    ASSERT_TRUE(server_->ready()) << server_->process().Stderr();
    auto [odbc, err] = db::OdbcDatabase::Open(server_->ConnectionString());
    ASSERT_FALSE(err) << err.Text();
    db_ = std::move(odbc);
    auto [n, setupErr] = db_->Exec(shopdb_cases::kConversionSetup);
    ASSERT_FALSE(setupErr) << setupErr.Text();
  }
  // The rows of a query, or "E" and the server's error number.
  std::string Answer(const char* sql) {
    auto [t, err] = db::QueryAll(*db_, sql);
    if (!err) return testing::RowsText(t.rows);
    std::smatch m;
    std::string text = err.Text();
    if (std::regex_search(text, m, std::regex("native error (\\d+)"))) return "E" + m[1].str();
    return text;
  }
  void Check(const std::vector<ConversionCase>& cases) {
    for (const ConversionCase& c : cases) EXPECT_EQ(Answer(c.sql), c.expected) << c.sql;
  }

  testing::ScratchDir dir_;
  std::unique_ptr<testing::ShopDbServer> server_;
  std::unique_ptr<db::OdbcDatabase> db_;
};

TEST_F(ConversionEndpointTest, OperandsMeetAtTheHigherTypeByPrecedence) { Check(shopdb_cases::PrecedenceCases()); }

TEST_F(ConversionEndpointTest, CastConvertIsnullAndDatalengthGiveTheServersValues) {
  Check(shopdb_cases::ValueCases());
}

// A download's upsert keyed by bare digits updates the text-keyed rows it
// names instead of inserting a duplicate key.
TEST_F(ConversionEndpointTest, BareDigitKeysFindTextKeyedRows) {
  auto [n, err] = db_->Exec(
      "IF EXISTS (SELECT 1 FROM T_CODE WHERE F_CODE = 007) "
      "UPDATE T_CODE SET F_NAME = N'updated' WHERE F_CODE = 007 "
      "ELSE INSERT INTO T_CODE (F_CODE, F_NAME) VALUES (N'007', N'inserted')");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Answer("SELECT F_CODE, F_NAME FROM T_CODE ORDER BY F_CODE"), "007|updated;12|twelve;7|updated");
  auto [m, mixedErr] = db_->Exec("UPDATE T_MIXED SET F_NAME = 'x' WHERE F_CODE = 1");
  EXPECT_NE(mixedErr.Text().find("Conversion failed when converting the varchar value 'abc' to data type int."),
            std::string::npos)
      << mixedErr.Text();
}

}  // namespace
}  // namespace tenvo
