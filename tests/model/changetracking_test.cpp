/*
 * Checks the change tracking queries against the shop database of ShopDbTest, from tracking
 * switched off to old changes being dropped. A test reads a version as its baseline, writes rows,
 * then asks for the changes past it, so the order of writes and version reads decides the expected
 * result. FailingDatabase wraps the same handle and fails statements that contain a given text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/changetracking.h"
#include "model_fixture.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FailingDatabase;
using testing::ShopDbTest;

TEST_F(ShopDbTest, CurrentVersionNeedsChangeTracking) {
  auto [off, err] = GetCTCurrentVersion(*db);
  EXPECT_TRUE(err);
  EXPECT_EQ(off, 0);

  enableChangeTracking();
  auto [before, e1] = GetCTCurrentVersion(*db);
  ASSERT_FALSE(e1) << e1.Text();
  run("insert into T_GOODS (F_ID, F_NAME) values ('A1', N'茶')");
  auto [after, e2] = GetCTCurrentVersion(*db);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_GT(after, before);
}

TEST_F(ShopDbTest, ChangesOfOneTable) {
  enableChangeTracking();
  // A tracked table without changes gives 0 and no error, while an untracked one gives an error,
  // so the value must be read together with err.
  EXPECT_EQ(GetTableChangesMaxVersion(*db, "T_GOODS").value, 0);
  EXPECT_FALSE(GetTableChangesMaxVersion(*db, "T_GOODS").err);

  run("insert into T_GOODS (F_ID, F_NAME) values ('A', 'a'), ('B', 'b'), ('C', 'c')");
  // The baseline comes after A, B and C are stored, so A is absent below and B counts as an
  // update. From a baseline before these inserts, change tracking would merge B's insert and
  // update into one insert.
  const int64_t base = GetCTCurrentVersion(*db).value;
  run("insert into T_GOODS (F_ID, F_NAME) values ('D', 'd')");
  run("update T_GOODS set F_NAME = 'b2' where F_ID = 'B'");
  run("delete from T_GOODS where F_ID = 'C'");
  const int64_t top = GetCTCurrentVersion(*db).value;
  // The delete of C is the last commit so far, so the table's highest change version equals the
  // database's current one.
  EXPECT_EQ(GetTableChangesMaxVersion(*db, "T_GOODS").value, top);

  auto [changes, err] = GetChanges(*db, "T_GOODS", "F_ID", base);
  ASSERT_FALSE(err) << err.Text();
  std::map<std::string, std::string> ops;
  for (const AutoIDChangeVersion& c : changes) {
    ops[c.AutoId] = c.SYS_CHANGE_OPERATION;
    EXPECT_GT(c.SYS_CHANGE_VERSION, base);
  }
  EXPECT_EQ(ops, (std::map<std::string, std::string>{{"B", "U"}, {"C", "D"}, {"D", "I"}}));

  // An integer key arrives as its digits.
  run("insert into T_WORKER (F_ID, F_NAME) values (7, 'w')");
  auto [workers, werr] = GetChanges(*db, "T_WORKER", "F_ID", base);
  ASSERT_FALSE(werr) << werr.Text();
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(workers[0].AutoId, "7");
}

TEST_F(ShopDbTest, ChangesNeedNamesAndATrackedTable) {
  // The empty text matches every statement, so getting the name message instead of the injected
  // failure shows that names are checked before anything is sent.
  FailingDatabase untouchable(*db, "");  // any statement would fail
  auto [none, err] = GetChanges(untouchable, "T_GOODS", "", 0);
  EXPECT_EQ(err.Text(), "主键或表名不能为空：T_GOODS");
  EXPECT_THAT(none, IsEmpty());
  EXPECT_EQ(GetChanges(untouchable, "", "F_ID", 0).err.Text(), "主键或表名不能为空：");

  enableChangeTracking();
  EXPECT_TRUE(GetChanges(*db, "T_ROOM", "F_ID", 0).err);  // not tracked
  EXPECT_TRUE(GetTableChangesMaxVersion(*db, "T_ROOM").err);
}

TEST_F(ShopDbTest, TrackedTablesWithChanges) {
  auto [untracked, e0] = GetNeedTrackingTables(*db, 0);
  EXPECT_FALSE(e0) << e0.Text();
  EXPECT_THAT(untracked, IsEmpty());

  enableChangeTracking();
  run("insert into T_GOODS (F_ID) values ('A')");
  // Read between the two inserts: T_GOODS changed at this version and T_WORKER after it, so asking
  // for changes past it must leave out T_GOODS.
  const int64_t afterGoods = GetCTCurrentVersion(*db).value;
  run("insert into T_WORKER (F_ID) values (1)");

  EXPECT_THAT(GetNeedTrackingTables(*db, 0).value, ::testing::UnorderedElementsAre("T_GOODS", "T_WORKER"));
  EXPECT_THAT(GetNeedTrackingTables(*db, afterGoods).value, ElementsAre("T_WORKER"));

  // One failing count fails the whole call, though another table has changes.
  FailingDatabase failing(*db, "changetable(changes T_WORKER");
  auto [tables, err] = GetNeedTrackingTables(failing, 0);
  EXPECT_TRUE(err);
  EXPECT_THAT(tables, IsEmpty());
}

TEST_F(ShopDbTest, MinValidVersionRisesWithCleanUp) {
  EXPECT_EQ(GetCTMinValidVersion(*db, "T_GOODS").value, 0) << "not tracked";
  run("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON");
  run("ALTER TABLE T_WORKER ENABLE CHANGE_TRACKING");
  run("insert into T_WORKER (F_ID) values (1)");
  run("insert into T_WORKER (F_ID) values (2)");
  // Two separate inserts raise the version by two, so subtracting 2 gives the version at which
  // T_WORKER was enabled. If that was 0, T_GOODS, enabled after the inserts, starts at 2.
  const int64_t enabledAt = GetCTCurrentVersion(*db).value - 2;
  run("ALTER TABLE T_GOODS ENABLE CHANGE_TRACKING");
  auto [min, err] = GetCTMinValidVersion(*db, "T_WORKER");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(min, enabledAt);
  EXPECT_EQ(GetCTMinValidVersion(*db, "T_GOODS").value, enabledAt + 2) << "tracked from the version it was switched on";

  const int64_t top = GetTableChangesMaxVersion(*db, "T_WORKER").value;
  // Dropping history up to top - 1 raises the lowest baseline from which the table's changes are
  // still complete.
  ASSERT_FALSE(shop->ForgetChanges("T_WORKER", top - 1));
  EXPECT_EQ(GetCTMinValidVersion(*db, "T_WORKER").value, top - 1);
  EXPECT_EQ(GetCTMinValidVersion(*db, "T_NOSUCH").value, 0);
  FailingDatabase failing(*db, "MIN_VALID");
  EXPECT_TRUE(GetCTMinValidVersion(failing, "T_WORKER").err);
}

TEST_F(ShopDbTest, StatementRunners) {
  run("insert into T_WORKER (F_ID, F_NAME) values (3, 'c'), (1, 'a'), (2, NULL)");
  // No matching row gives 0 without an error, while text that is not a number, as in F_NAME below,
  // gives 0 with one.
  auto [n, e1] = SelectOneIntCol(*db, "select F_ID from T_WORKER where F_ID > 5");
  EXPECT_FALSE(e1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(SelectOneIntCol(*db, "select count(*) from T_WORKER").value, 3);
  auto [bad, e2] = SelectOneIntCol(*db, "select F_NAME from T_WORKER where F_ID = 1");
  EXPECT_TRUE(e2);
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(SelectOneIntCol(*db, "select nothing from nowhere").err);

  auto [list, e3] = SelectOneColList(*db, "select F_NAME from T_WORKER order by F_ID");
  EXPECT_FALSE(e3);
  // The NULL name keeps its place as an empty string.
  EXPECT_THAT(list, ElementsAre("a", "", "c"));
  EXPECT_TRUE(SelectOneColList(*db, "select nothing from nowhere").err);
}

}  // namespace
}  // namespace tenvo::model
