/*
 * Checks the lookup and update of values in T_SYSTEM, and the age limit for clearing T_DISPOSE, on
 * the fixture's database. Changes are confirmed by reading back through the same connection.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/system.h"
#include "model_fixture.h"

namespace tenvo::model {
namespace {

using testing::ShopDbTest;

TEST_F(ShopDbTest, SystemValues) {
  run("insert into T_SYSTEM (F_ID, F_VALUE) values ('TenantID', '1001'), ('Empty', NULL)");
  System system{db.get()};

  auto [tenant, err] = system.GetValueByID("TenantID");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(tenant, "1001");
  EXPECT_EQ(system.GetValueByID("Empty").value, "");
  auto missing = system.GetValueByID("Version");
  EXPECT_TRUE(missing.err.IsNotFound());
  EXPECT_EQ(missing.value, "");

  // The result is the number of rows changed. The quote and the semicolon must be stored unchanged
  // as part of the value.
  EXPECT_EQ(system.UpdateValue("TenantID", "O'Neil; drop table T_SYSTEM --"), 1);
  EXPECT_EQ(system.GetValueByID("TenantID").value, "O'Neil; drop table T_SYSTEM --");
  // An unknown ID is not inserted, so the count is 0.
  EXPECT_EQ(system.UpdateValue("Version", "1.0"), 0);

  // Without the table, UpdateValue gives the same 0 as for an unknown ID, while GetValueByID
  // returns an error that is not "not found".
  run("drop table T_SYSTEM");
  EXPECT_EQ(system.UpdateValue("TenantID", "x"), 0);
  EXPECT_TRUE(system.GetValueByID("TenantID").err);
  EXPECT_FALSE(system.GetValueByID("TenantID").err.IsNotFound());
}

TEST_F(ShopDbTest, DisposeHistoryOlderThanSixtyDaysIsRemoved) {
  // The rows at 61 and 59 days lie on either side of the limit. The undated row stays, since a
  // comparison with NULL is never true.
  run("insert into T_DISPOSE (F_ID, F_MONTH) values ('old', GetDate()-61), ('recent', GetDate()-59), "
      "('undated', NULL)");
  SQLDispose dispose{db.get()};
  EXPECT_EQ(dispose.ClearHistory(), 1);
  EXPECT_EQ(dispose.ClearHistory(), 0);
  auto [rest, err] = db::QueryAll(*db, "select F_ID from T_DISPOSE order by F_ID");
  ASSERT_FALSE(err);
  ASSERT_EQ(rest.rows.size(), 2u);
}

}  // namespace
}  // namespace tenvo::model
