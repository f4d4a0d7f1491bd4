// TRY ... CATCH and THROW through shopdb-server, as an upgrade script run
// over ODBC meets them: the same table of batches as in process.
#include <gtest/gtest.h>

#include <regex>

#include "db/odbc_database.h"
#include "shopdb/try_catch_cases.h"
#include "support/rows_text.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

TEST(TryCatchEndpointTest, TryCatchHandlesRunTimeErrorsAsSqlServerDoes) {
  testing::ScratchDir dir;
  testing::ShopDbServer server(dir.path() / "shop.db", "sa", "try-catch-pw");
  ASSERT_TRUE(server.ready()) << server.process().Stderr();
  auto [db, err] = db::OdbcDatabase::Open(server.ConnectionString());
  ASSERT_FALSE(err) << err.Text();
  auto [n, setupErr] = db->Exec(shopdb_cases::kTryCatchSetup);
  ASSERT_FALSE(setupErr) << setupErr.Text();
  for (const shopdb_cases::TryCatchCase& c : shopdb_cases::TryCatchCases()) {
    std::string batch = std::string("SET NOCOUNT ON; ") + c.batch;
    auto [t, qerr] = db::QueryAll(*db, batch);
    int number = 0;
    std::smatch m;
    std::string text = qerr.Text();
    if (qerr && std::regex_search(text, m, std::regex("native error (\\d+)"))) number = std::stoi(m[1].str());
    EXPECT_EQ(number, c.error) << c.batch << "\n" << text;
    if (!c.error) {
      EXPECT_EQ(testing::RowsText(t.rows), c.rows) << c.batch;
    }
  }
}

}  // namespace
}  // namespace tenvo
