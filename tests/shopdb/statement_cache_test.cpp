// Plans kept by statement shape answer as a fresh translation does: one
// connection runs every batch of the case table in turn, so that each later
// statement of a shape reuses a kept plan with its own literals bound, and a
// new connection to a second database (the same batches in the same order)
// runs each batch first; the two must give the same results, column names
// and types, counts and errors.
#include <gtest/gtest.h>

#include <string>

#include "shopdb/connection.h"
#include "shopdb/statement_cache_cases.h"
#include "support/test_support.h"

namespace tenvo::shopdb {
namespace {

std::string rowsText(const std::vector<db::Row>& rows) {
  std::string out;
  for (const db::Row& row : rows) {
    if (!out.empty()) out += ';';
    for (size_t c = 0; c < row.size(); ++c) out += (c ? "|" : "") + db::AsText(row[c]);
  }
  return out;
}

std::string render(const BatchResult& r) {
  std::string out;
  for (const StatementResult& s : r.statements) {
    if (s.error) {
      out += "error " + std::to_string(s.error.number) + "/" + std::to_string(s.error.severity) + ": " +
             s.error.message + "\n";
    }
    if (s.hasResultSet) {
      for (const ResultColumn& c : s.resultSet.columns) {
        out += "[" + c.name + " " + c.type.ToString() + (c.type.nullable ? " null" : "") + "]";
      }
      out += " " + rowsText(s.resultSet.rows) + "\n";
    }
    out += "count " + std::to_string(s.rowsAffected) + "\n";
  }
  return out;
}

std::unique_ptr<Connection> open(const std::filesystem::path& file) {
  auto [c, err] = Connection::Open(file.string());
  EXPECT_FALSE(err) << err.Text();
  return std::move(c);
}

TEST(StatementCacheTest, KeptPlansAnswerAsAFreshTranslation) {
  testing::ScratchDir dir;
  std::unique_ptr<Connection> warm = open(dir.path() / "warm.db");
  ASSERT_TRUE(warm);
  for (const cache_cases::Step& step : cache_cases::Steps()) {
    BatchResult kept = warm->Execute(step.sql, step.params);
    std::unique_ptr<Connection> cold = open(dir.path() / "cold.db");
    ASSERT_TRUE(cold);
    BatchResult fresh = cold->Execute(step.sql, step.params);
    EXPECT_EQ(render(kept), render(fresh)) << step.sql;
    if (!step.rows.empty()) {
      ASSERT_FALSE(kept.statements.empty()) << step.sql;
      EXPECT_EQ(rowsText(kept.statements.back().resultSet.rows), step.rows) << step.sql;
    }
  }
}

}  // namespace
}  // namespace tenvo::shopdb
