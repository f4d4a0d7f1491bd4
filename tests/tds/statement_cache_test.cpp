// Plans kept by statement shape, through the TDS endpoint as the service
// reaches it (ODBC, literals in batches, bound parameters): one connection
// to one server runs every batch of the case table in turn, a new connection
// to a second server runs each batch first; both must answer alike.
#include <gtest/gtest.h>

#include <string>

#include "db/odbc_database.h"
#include "shopdb/statement_cache_cases.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

using testing::ScratchDir;
using testing::ShopDbServer;

std::string rowsText(const std::vector<db::Row>& rows) {
  std::string out;
  for (const db::Row& row : rows) {
    if (!out.empty()) out += ';';
    for (size_t c = 0; c < row.size(); ++c) out += (c ? "|" : "") + db::AsText(row[c]);
  }
  return out;
}

bool returnsRows(const std::string& sql) {
  return sql.rfind("SELECT", 0) == 0 || sql.rfind("IF", 0) == 0 || sql.rfind("DECLARE", 0) == 0;
}

// What the batch answers: its rows with their column names and types, or
// its count, or its error.
std::string outcome(db::Database& db, const shopdb::cache_cases::Step& step, std::string* rows) {
  if (!returnsRows(step.sql)) {
    auto [n, err] = db.Exec(step.sql, step.params);
    return err ? "error " + err.Text() : "count " + std::to_string(n);
  }
  auto [t, err] = db::QueryAll(db, step.sql, step.params);
  if (err) return "error " + err.Text();
  std::string out;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    out += "[" + t.columns[c] + " " + std::to_string(static_cast<int>(t.types[c])) + "]";
  }
  *rows = rowsText(t.rows);
  return out + " " + *rows;
}

TEST(StatementCacheEndpointTest, KeptPlansAnswerAsAFreshTranslation) {
  ScratchDir dir;
  ShopDbServer warmServer(dir.path() / "warm.db", "sa", "cache-pw");
  ShopDbServer coldServer(dir.path() / "cold.db", "sa", "cache-pw");
  ASSERT_TRUE(warmServer.ready()) << warmServer.process().Stderr();
  ASSERT_TRUE(coldServer.ready()) << coldServer.process().Stderr();
  auto [warm, err] = db::OdbcDatabase::Open(warmServer.ConnectionString());
  ASSERT_FALSE(err) << err.Text();
  for (const shopdb::cache_cases::Step& step : shopdb::cache_cases::Steps()) {
    auto [cold, cerr] = db::OdbcDatabase::Open(coldServer.ConnectionString());
    ASSERT_FALSE(cerr) << cerr.Text();
    std::string keptRows, freshRows;
    EXPECT_EQ(outcome(*warm, step, &keptRows), outcome(*cold, step, &freshRows)) << step.sql;
    if (!step.rows.empty()) {
      EXPECT_EQ(keptRows, step.rows) << step.sql;
    }
  }
}

}  // namespace
}  // namespace tenvo
