// Change tracking: the database-wide version, CHANGETABLE(CHANGES ...) with
// net operations per key, minimum valid versions after clean-up, and the
// errors SQL Server gives.
#include <map>

#include "shopdb/emulator_fixture.h"
#include "support/change_cleanup_cases.h"

namespace tenvo::shopdb {
namespace {

using db::Value;

// One CHANGETABLE row without its key. The defaulted comparison lets a test compare whole maps of
// changes at once; creation is empty where the column is NULL.
struct Change {
  std::string op;
  int64_t version;
  std::optional<int64_t> creation;
  bool operator==(const Change&) const = default;
};

// GoogleTest finds this by argument lookup and uses it when a comparison fails, so a change prints
// as "U@4/1": operation, version, creation version.
void PrintTo(const Change& c, std::ostream* os) {
  *os << c.op << "@" << c.version << "/" << (c.creation ? std::to_string(*c.creation) : "NULL");
}

// Tracking is not part of the set-up, because one test needs a database where it is still off; the
// tests that use T_X on the fixture's database call Track() or create the table themselves.
class ChangeTrackingTest : public EmulatorTest {
 protected:
  // The database must be switched on before the table, or the second ALTER fails. None of the
  // three statements moves the version, so a test's first committed insert is version 1.
  void Track() {
    Run("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON (CHANGE_RETENTION = 2 DAYS, AUTO_CLEANUP = ON)");
    Run("CREATE TABLE T_X (F_ID int NOT NULL PRIMARY KEY, F_NAME varchar(20))");
    Run("ALTER TABLE T_X ENABLE CHANGE_TRACKING WITH (TRACK_COLUMNS_UPDATED = OFF)");
  }

  // Works only while tracking is on: the function gives NULL otherwise and std::get throws, so
  // tests of the switched-off state read the scalar directly.
  int64_t Version() { return std::get<int64_t>(Scalar("select CHANGE_TRACKING_CURRENT_VERSION()")); }

  // key -> change, as CHANGETABLE reports it after `since`.
  std::map<std::string, Change> Changes(const std::string& table, int64_t since, const std::string& keys = "F_ID") {
    std::map<std::string, Change> out;
    db::Table t = Select("SELECT " + keys +
                         ", SYS_CHANGE_OPERATION, SYS_CHANGE_VERSION, SYS_CHANGE_CREATION_VERSION "
                         "FROM CHANGETABLE(CHANGES " +
                         table + ", " + std::to_string(since) + ") AS CT");
    // The three SYS_CHANGE columns are selected last, so everything before them is key. With
    // "F_SHOPID, F_GOODSID" there are five columns, k is 2 and a key reads "s1|g2".
    size_t k = t.columns.size() - 3;
    for (const db::Row& r : t.rows) {
      std::string key;
      for (size_t i = 0; i < k; ++i) key += (i ? "|" : "") + db::AsText(r[i]);
      // A net change means one row per key. Without this check the map would silently keep just
      // the last of two rows.
      EXPECT_FALSE(out.count(key)) << "two rows for key " << key;
      std::optional<int64_t> creation;
      if (!db::IsNull(r[k + 2])) creation = std::get<int64_t>(r[k + 2]);
      out[key] = Change{db::AsText(r[k]), std::get<int64_t>(r[k + 1]), creation};
    }
    return out;
  }
};

TEST_F(ChangeTrackingTest, IsOffUntilTheDatabaseSwitchesItOn) {
  // Off is NULL in SQL, which differs from version 0, the value right after switching on.
  EXPECT_TRUE(db::IsNull(Scalar("select CHANGE_TRACKING_CURRENT_VERSION()")));
  // The C++ call reports the same state as success with an empty optional, not as an error.
  auto [v, err] = db_->ChangeTrackingVersion();
  EXPECT_FALSE(err);
  EXPECT_FALSE(v.has_value());
  Run("CREATE TABLE T_X (F_ID int NOT NULL PRIMARY KEY)");
  EXPECT_EQ(Fail("ALTER TABLE T_X ENABLE CHANGE_TRACKING").message,
            "Change tracking must be enabled on database 'shop' before it can be enabled on table 'T_X'.");
  Run("ALTER DATABASE shop SET CHANGE_TRACKING = ON");
  EXPECT_EQ(Version(), 0);
  // Only the current database, by name or as CURRENT, is accepted here; another name is an error.
  EXPECT_EQ(Fail("ALTER DATABASE other SET CHANGE_TRACKING = ON").number, 5011);
}

TEST_F(ChangeTrackingTest, ReportsTheNetOperationPerKeyAfterAVersion) {
  Track();
  Run("INSERT INTO T_X VALUES (1, 'a')");                 // version 1
  Run("INSERT INTO T_X VALUES (2, 'b')");                 // 2
  Run("INSERT INTO T_X VALUES (3, 'c')");                 // 3
  Run("UPDATE T_X SET F_NAME = 'a2' WHERE F_ID = 1");     // 4
  Run("DELETE FROM T_X WHERE F_ID = 2");                  // 5
  Run("INSERT INTO T_X VALUES (4, 'd')");                 // 6
  Run("UPDATE T_X SET F_NAME = 'd2' WHERE F_ID = 4");     // 7
  Run("INSERT INTO T_X VALUES (5, 'e')");                 // 8
  Run("DELETE FROM T_X WHERE F_ID = 5");                  // 9
  Run("UPDATE T_X SET F_NAME = F_NAME WHERE F_ID = 99");  // no row: no change, no version
  EXPECT_EQ(Version(), 9);
  // The lower bound is exclusive: key 3, last changed at version 3, is missing. An operation is
  // net of what happened after the bound, so key 1, created at 1, shows as an update.
  EXPECT_EQ(Changes("T_X", 3), (std::map<std::string, Change>{
                                   {"1", {"U", 4, 1}},  // updated
                                   {"2", {"D", 5, 2}},  // deleted
                                   {"4", {"I", 7, 6}},  // created after 3, then updated: still an insert
                                   {"5", {"D", 9, 8}},  // created and deleted after 3
                               }));
  // From 0 the same history reads differently: key 1 was inserted at 1 and updated at 4, which
  // nets to an insert carrying the later version 4. Key 5 stays visible as a delete although it
  // came and went within the range.
  EXPECT_EQ(Changes("T_X", 0),
            (std::map<std::string, Change>{
                {"1", {"I", 4, 1}}, {"2", {"D", 5, 2}}, {"3", {"I", 3, 3}}, {"4", {"I", 7, 6}}, {"5", {"D", 9, 8}}}));
  EXPECT_TRUE(Changes("T_X", 9).empty());
  // The statements the service runs.
  EXPECT_EQ(Scalar("select count(*) from changetable(changes T_X, 5) as changedTable"), Value{int64_t{2}});
  EXPECT_EQ(Scalar("SELECT max(SYS_CHANGE_VERSION) FROM CHANGETABLE(CHANGES T_X, 0) AS CT"), Value{int64_t{9}});
  // After version 6 two keys remain: 4, last changed at 7, and 5, deleted at 9.
  db::Table t = Select("SELECT F_ID,SYS_CHANGE_OPERATION,SYS_CHANGE_VERSION FROM CHANGETABLE(CHANGES T_X, 6) AS CT");
  EXPECT_EQ(t.columns, (std::vector<std::string>{"F_ID", "SYS_CHANGE_OPERATION", "SYS_CHANGE_VERSION"}));
  ASSERT_EQ(t.rows.size(), 2u);
  // Both the version and the key may be parameters, bound in order of appearance: changes after 6,
  // key 5.
  EXPECT_EQ(Select("SELECT SYS_CHANGE_OPERATION FROM CHANGETABLE(CHANGES T_X, ?) AS CT WHERE F_ID = ?",
                   {int64_t{6}, int64_t{5}})
                .rows.at(0)
                .at(0),
            Value{db::Text{"D"}});
  // A re-inserted key is an insert again.
  Run("INSERT INTO T_X VALUES (2, 'again')");
  // The creation version starts over at 10; the earlier life of key 2, from 2 to 5, no longer
  // counts.
  EXPECT_EQ(Changes("T_X", 9).at("2"), (Change{"I", 10, 10}));
}

TEST_F(ChangeTrackingTest, OneVersionPerCommittedTransaction) {
  Track();
  Run("CREATE TABLE T_Y (F_ID varchar(5) NOT NULL PRIMARY KEY)");
  Run("ALTER TABLE T_Y ENABLE CHANGE_TRACKING");
  Run("INSERT INTO T_X VALUES (1, 'a'), (2, 'b'), (3, 'c')");  // one statement, one version
  EXPECT_EQ(Version(), 1);
  // Three statements on two tracked tables commit together, so the changes in T_X and T_Y all
  // carry version 2.
  Run("BEGIN TRAN UPDATE T_X SET F_NAME = 'z' WHERE F_ID = 1 INSERT INTO T_Y VALUES ('k') "
      "DELETE FROM T_X WHERE F_ID = 3 COMMIT");
  EXPECT_EQ(Version(), 2);
  // Key 2 is absent because the transaction did not touch it. Keys 1 and 3 keep creation version 1
  // from the multi-row insert.
  EXPECT_EQ(Changes("T_X", 1), (std::map<std::string, Change>{{"1", {"U", 2, 1}}, {"3", {"D", 2, 1}}}));
  EXPECT_EQ(Changes("T_Y", 1), (std::map<std::string, Change>{{"k", {"I", 2, 2}}}));
  // Rolled back work leaves neither changes nor a version behind.
  Run("BEGIN TRAN DELETE FROM T_X ROLLBACK");
  EXPECT_EQ(Version(), 2);
  EXPECT_EQ(Changes("T_X", 2).size(), 0u);
  // Untracked tables do not move the version.
  Run("CREATE TABLE T_FREE (a int)");
  Run("INSERT INTO T_FREE VALUES (1)");
  EXPECT_EQ(Version(), 2);
  // Every connection shares the counter.
  auto [other, err] = ShopDatabase::Open(Path());
  ASSERT_FALSE(err);
  ASSERT_FALSE(other->Exec("INSERT INTO T_Y VALUES ('m')").err);
  // The insert went through the second handle, and the fixture's own connection sees the version
  // it produced.
  EXPECT_EQ(Version(), 3);
}

TEST_F(ChangeTrackingTest, KeysOfSeveralColumnsAndKeyUpdates) {
  Track();
  Run("CREATE TABLE T_STOCK (F_SHOPID varchar(5) NOT NULL, F_GOODSID varchar(5) NOT NULL, F_QTY int, "
      "CONSTRAINT PK_T_STOCK PRIMARY KEY (F_SHOPID, F_GOODSID))");
  Run("ALTER TABLE T_STOCK ENABLE CHANGE_TRACKING");
  Run("INSERT INTO T_STOCK VALUES ('s1', 'g1', 1), ('s1', 'g2', 2)");  // 1
  Run("UPDATE T_STOCK SET F_QTY = 5 WHERE F_GOODSID = 'g1'");          // 2
  Run("UPDATE T_STOCK SET F_GOODSID = 'g3' WHERE F_GOODSID = 'g2'");   // 3: the key moves
  Run("UPDATE T_STOCK SET F_SHOPID = 'S1' WHERE F_GOODSID = 'g1'");    // 4: same key, other case
  // Moving a key is recorded as a delete of g2 and an insert of g3, both at version 3. Changing
  // only the case of s1 is a plain update, since the collation treats both spellings as equal, and
  // the row is reported under the new spelling.
  EXPECT_EQ(Changes("T_STOCK", 1, "F_SHOPID, F_GOODSID"),
            (std::map<std::string, Change>{{"S1|g1", {"U", 4, 1}}, {"s1|g2", {"D", 3, 1}}, {"s1|g3", {"I", 3, 3}}}));
}

TEST_F(ChangeTrackingTest, CleanUpForgetsOldChangesAndRaisesTheMinimumValidVersion) {
  Track();
  Run("CREATE TABLE T_Y (F_ID int NOT NULL PRIMARY KEY)");
  Run("ALTER TABLE T_Y ENABLE CHANGE_TRACKING");
  // Each insert commits by itself, so key i gets version i.
  for (int i = 1; i <= 5; ++i) Run("INSERT INTO T_X VALUES (?, 'x')", {int64_t{i}});
  Run("INSERT INTO T_Y VALUES (1)");  // 6
  EXPECT_EQ(Scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_X'))"), Value{int64_t{0}});
  // Forgets up to and including version 3, leaving keys 4 and 5. The minimum becomes 3, not 4,
  // because a reader that last synchronized at 3 still finds everything after it.
  ASSERT_FALSE(db_->ForgetChanges("T_X", 3));
  EXPECT_EQ(Changes("T_X", 0).size(), 2u);
  EXPECT_EQ(Scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('dbo.T_X'))"), Value{int64_t{3}});
  EXPECT_EQ(Scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_Y'))"), Value{int64_t{0}});
  EXPECT_EQ(Changes("T_Y", 0).size(), 1u);
  // This call does not name T_Y, yet its change at version 6 goes and its minimum rises to 6.
  ASSERT_FALSE(db_->ForgetChanges("", 6));
  EXPECT_TRUE(Changes("T_Y", 0).empty());
  // The catalog view has to agree with CHANGE_TRACKING_MIN_VALID_VERSION.
  EXPECT_EQ(Scalar("SELECT min_valid_version FROM sys.change_tracking_tables WHERE object_id = OBJECT_ID('T_Y')"),
            Value{int64_t{6}});
  EXPECT_EQ(Version(), 6);  // clean-up does not move the current version
  EXPECT_TRUE(db::IsNull(Scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_NOPE'))")));
}

// The automatic clean-up on the emulator's clock: the database's retention
// and AUTO_CLEANUP decide what goes, and every tracked table's minimum valid
// version rises, changed or not.
TEST_F(ChangeTrackingTest, CleanUpFollowsTheRetentionOnTheClock) {
  for (const auto& c : testing::kCleanUpCases) {
    SCOPED_TRACE(std::string(c.options) + ", " + std::to_string(c.after) + " minutes after");
    // A new file for each case keeps the clock, the version counter and the tracking options of
    // one case out of the next.
    testing::ScratchDir dir;
    auto [db, err] = ShopDatabase::Open((dir.path() / "clean.db").string());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(testing::LoadCleanUpHistory(*db, c));
    // The history is loaded first, so that moving the clock ages it.
    ASSERT_FALSE(db->AdvanceClock(std::chrono::minutes(c.after)));
    // An empty result becomes -1 instead of an access to a missing row.
    auto scalar = [&](const std::string& sql) {
      auto [t, e] = db::QueryAll(*db, sql);
      EXPECT_FALSE(e) << e.Text();
      return t.rows.empty() ? int64_t{-1} : std::get<int64_t>(t.rows.at(0).at(0));
    };
    EXPECT_EQ(scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_X'))"), c.minValidX);
    EXPECT_EQ(scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_Y'))"), c.minValidY);
    EXPECT_EQ(scalar("SELECT count(*) FROM CHANGETABLE(CHANGES T_X, 0) AS CT"), c.changesLeftX);
    EXPECT_EQ(scalar("SELECT count(*) FROM CHANGETABLE(CHANGES T_Y, 0) AS CT"), c.changesLeftY);
    // Each history ends at version 4, and clean-up must leave that alone whatever it forgets.
    EXPECT_EQ(scalar("SELECT CHANGE_TRACKING_CURRENT_VERSION()"), 4);
  }
}

// A table tracked after the clean-up point keeps the version it started at;
// the clock moves for every handle on the file.
TEST_F(ChangeTrackingTest, CleanUpKeepsALaterTablesStartAndTheClockIsTheFiles) {
  Track();  // 2 days
  Run("INSERT INTO T_X VALUES (1, 'a')");  // 1
  ASSERT_FALSE(db_->AdvanceClock(std::chrono::hours(24)));
  Run("INSERT INTO T_X VALUES (2, 'b')");  // 2
  Run("CREATE TABLE T_Z (F_ID int NOT NULL PRIMARY KEY)");
  // T_Z starts at the current version, 2, which is its minimum from then on.
  Run("ALTER TABLE T_Z ENABLE CHANGE_TRACKING");
  auto [other, err] = ShopDatabase::Open(Path());
  ASSERT_FALSE(err) << err.Text();
  // Version 1 is now exactly as old as the retention, and that is enough for it to go; version 2
  // stays.
  ASSERT_FALSE(other->AdvanceClock(std::chrono::hours(24)));  // 48 hours after version 1, 24 after 2
  EXPECT_EQ(Scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_X'))"), Value{int64_t{1}});
  // Clean-up has reached only version 1, and a minimum never drops to that point: T_Z keeps 2.
  EXPECT_EQ(Scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_Z'))"), Value{int64_t{2}});
  EXPECT_EQ(Changes("T_X", 0).size(), 1u);
  // Advances add up across handles: 24 hours here on top of the other handle's make version 2 48
  // hours old, so T_X loses its last change.
  ASSERT_FALSE(db_->AdvanceClock(std::chrono::hours(24)));
  EXPECT_EQ(Scalar("SELECT CHANGE_TRACKING_MIN_VALID_VERSION(OBJECT_ID('T_X'))"), Value{int64_t{2}});
  EXPECT_EQ(Changes("T_X", 0).size(), 0u);
}

TEST_F(ChangeTrackingTest, FailsLikeSqlServerOnTablesItCannotTrack) {
  Track();
  Run("CREATE TABLE T_LOG (F_TEXT varchar(10))");
  Run("CREATE TABLE T_PLAIN (F_ID int PRIMARY KEY)");
  // T_PLAIN has a primary key and could be tracked; it simply was not enabled.
  SqlError e = Fail("select count(*) from changetable(changes T_PLAIN, 0) as c");
  EXPECT_EQ(e.number, 22105);
  EXPECT_EQ(e.message, "Change tracking is not enabled on table 'T_PLAIN'.");
  EXPECT_EQ(Fail("SELECT * FROM CHANGETABLE(CHANGES T_NOPE, 0) AS CT").number, 208);
  // CHANGETABLE must have an alias; this differs from the accepted form only by the missing AS CT.
  EXPECT_EQ(Fail("SELECT * FROM CHANGETABLE(CHANGES T_X, 0)").number, 22104);
  // T_LOG has no primary key, which tracking needs to identify rows.
  EXPECT_EQ(Fail("ALTER TABLE T_LOG ENABLE CHANGE_TRACKING").number, 4997);
  EXPECT_EQ(Fail("ALTER TABLE T_X ENABLE CHANGE_TRACKING").number, 4996);
  // Refused while T_X is still tracked. The same statement succeeds below, once the table has been
  // disabled.
  EXPECT_EQ(Fail("ALTER DATABASE CURRENT SET CHANGE_TRACKING = OFF").number, 22115);
  // Switched off, a table records nothing and CHANGETABLE refuses it.
  Run("ALTER TABLE T_X DISABLE CHANGE_TRACKING");
  Run("INSERT INTO T_X VALUES (1, 'a')");
  EXPECT_EQ(Version(), 0);
  EXPECT_EQ(Fail("SELECT * FROM CHANGETABLE(CHANGES T_X, 0) AS CT").number, 22105);
  Run("ALTER DATABASE CURRENT SET CHANGE_TRACKING = OFF");
  EXPECT_TRUE(db::IsNull(Scalar("select CHANGE_TRACKING_CURRENT_VERSION()")));
}

}  // namespace
}  // namespace tenvo::shopdb
