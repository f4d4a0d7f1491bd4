/*
 * Exercises the GorpVersion and GorpMigrations models against the shop test database. The fixture
 * creates gorp_version before a test body runs; tests then write through the model or with raw SQL
 * and check the outcome through GetByType or a counting query. Failures are provoked by dropping
 * the table or by wrapping db in a FailingDatabase that rejects statements containing a given
 * text. LogCapture objects show that saving writes nothing to the log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>

#include "model/gorp_version.h"
#include "model/row_read.h"
#include "model_fixture.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FailingDatabase;
using testing::ShopDbTest;

class GorpVersionTest : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so without this check
    // the next line would go on to use a db that may not have been set.
    if (HasFatalFailure()) return;
    ASSERT_FALSE(GorpVersion(db.get()).InitTable());
  }

  // The condition is pasted into the statement as it stands, so callers pass SQL text with its own
  // quotes. A failed query or a cell that is no integer gives -1, which no expected count can
  // equal.
  int64_t count(const std::string& where) {
    auto [t, err] = db::QueryAll(*db, "select count(*) from gorp_version where " + where);
    EXPECT_FALSE(err) << err.Text();
    return err ? -1 : intOf(t.rows.at(0).at(0)).value_or(-1);
  }

  static GorpVersion bef() {
    GorpVersion r;
    r.Type = kVersionBef;
    r.UpdateVer = "2.2.2";
    r.UpdateVerSum = 2220;
    r.MinSQLVer = "2.2.2.1";
    r.MinSQLVerSum = 2221;
    r.MaxSQLVer = "2.2.2.3";
    r.MaxSQLVerSum = 2223;
    r.SQLAmount = 3;
    r.Datetime = VersionRecordTime();
    r.State = kStateNormal;
    return r;
  }
};

// The fields as saved, except Datetime (compared on its own).
void expectSameFields(const GorpVersion& got, const GorpVersion& want) {
  EXPECT_EQ(got.Type, want.Type);
  EXPECT_EQ(got.UpdateVer, want.UpdateVer);
  EXPECT_EQ(got.UpdateVerSum, want.UpdateVerSum);
  EXPECT_EQ(got.MaxSQLVer, want.MaxSQLVer);
  EXPECT_EQ(got.MaxSQLVerSum, want.MaxSQLVerSum);
  EXPECT_EQ(got.MinSQLVer, want.MinSQLVer);
  EXPECT_EQ(got.MinSQLVerSum, want.MinSQLVerSum);
  EXPECT_EQ(got.SQLAmount, want.SQLAmount);
  EXPECT_EQ(got.State, want.State);
  // Save writes the listen address into the record it is given, so want has to be the record after
  // the save, not before.
  EXPECT_EQ(got.HTTPPort, want.HTTPPort);
  EXPECT_EQ(got.ErrMsg, want.ErrMsg);
}

TEST_F(GorpVersionTest, TableIsCreatedOnceWithTheColumnsOfTheRecord) {
  GorpVersion model(db.get());
  run("insert into gorp_version ([type], update_ver) values ('CUR', '2.2.1')");
  EXPECT_FALSE(model.InitTable());  // exists: left alone, rows and all
  EXPECT_EQ(count("[type] = 'CUR'"), 1);

  auto [cols, err] = db::QueryAll(*db,
                                  "select COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE "
                                  "from INFORMATION_SCHEMA.COLUMNS where TABLE_NAME = 'gorp_version' "
                                  "order by ORDINAL_POSITION");
  ASSERT_FALSE(err) << err.Text();
  std::vector<std::string> got;
  for (const db::Row& r : cols.rows) {
    // Gives name, type(length) and null, leaving out the length where the catalog has none:
    // update_ver becomes "update_ver nvarchar(255) null", sql_amount becomes "sql_amount int
    // null".
    got.push_back(textOf(r[0]) + " " + textOf(r[1]) + (IsNull(r[2]) ? "" : "(" + textOf(r[2]) + ")") +
                  (textOf(r[3]) == "YES" ? " null" : ""));
  }
  EXPECT_THAT(got, ElementsAre("type nvarchar(255)", "update_ver nvarchar(255) null", "update_ver_sum bigint null",
                               "max_sql_ver nvarchar(255) null", "max_sql_ver_sum bigint null",
                               "min_sql_ver nvarchar(255) null", "min_sql_ver_sum bigint null",
                               "sql_amount int null", "datetime datetimeoffset null", "state nvarchar(255) null",
                               "http_port nvarchar(255) null", "err_msg nvarchar(255) null"));

  run("drop table gorp_version");
  EXPECT_FALSE(model.InitTable());
  EXPECT_EQ(count("1 = 1"), 0);
}

TEST_F(GorpVersionTest, MissingTypeIsNotFound) {
  GorpVersion model(db.get());
  auto [got, err] = model.GetByType(kVersionCur);
  EXPECT_TRUE(err.IsNotFound()) << err.Text();
  // Not finding a row still returns a record bound to the database, with an empty Type and a null
  // Datetime.
  EXPECT_EQ(got.Db, db.get());
  EXPECT_EQ(got.Type, "");
  EXPECT_TRUE(db::IsNull(got.Datetime));

  run("drop table gorp_version");
  // With the table gone the query itself fails, and that must stay distinguishable from a row that
  // is merely absent.
  auto broken = model.GetByType(kVersionCur);
  EXPECT_TRUE(broken.err);
  EXPECT_FALSE(broken.err.IsNotFound());
}

TEST_F(GorpVersionTest, SaveInsertsThenUpdatesTheRowOfItsTypeWithTheListenAddress) {
  GorpVersion model(db.get());
  GorpVersion cur;
  cur.Type = kVersionCur;
  cur.UpdateVer = "2.2.1";
  cur.UpdateVerSum = 2210;
  cur.State = kStateNormal;
  cur.HTTPPort = ":9999";  // replaced by the listen address given
  cur.Datetime = VersionRecordTime();
  ASSERT_FALSE(model.Save(cur, ":2468"));
  EXPECT_EQ(cur.HTTPPort, ":2468");

  auto [got, err] = model.GetByType(kVersionCur);
  ASSERT_FALSE(err) << err.Text();
  expectSameFields(got, cur);
  // The backend reports a datetimeoffset as such or as its text.
  if (const auto* at = std::get_if<db::DateTimeOffset>(&got.Datetime)) {
    EXPECT_EQ(*at, std::get<db::DateTimeOffset>(cur.Datetime));
  } else {
    const db::Date& day = std::get<db::DateTimeOffset>(cur.Datetime).local.date;
    // Ten characters such as 2019-03-05 plus the terminator fit. Only the day is compared, since
    // the text form of the time and offset is the backend's.
    char dayText[16];
    std::snprintf(dayText, sizeof dayText, "%04d-%02d-%02d", day.year, day.month, day.day);
    EXPECT_THAT(textOf(got.Datetime), HasSubstr(dayText));
  }

  // A record copied from the row and changed: saved in place, all fields.
  GorpVersion failed = got;
  failed.UpdateVer = "2.2.2";
  failed.UpdateVerSum = 2220;
  failed.MinSQLVer = "2.2.2.1";
  failed.MaxSQLVer = "2.2.2.1";
  failed.SQLAmount = 1;
  failed.State = kStateFailed;
  failed.ErrMsg = "Invalid object name 'T_X'. handling 1_a.sql";
  failed.Datetime = db::Null();
  ASSERT_FALSE(model.Save(failed, ":1357"));
  EXPECT_EQ(count("[type] = 'CUR'"), 1);
  auto again = model.GetByType(kVersionCur);
  ASSERT_FALSE(again.err) << again.err.Text();
  expectSameFields(again.value, failed);
  EXPECT_EQ(again.value.HTTPPort, ":1357");
  EXPECT_TRUE(db::IsNull(again.value.Datetime));

  // The row read back is written back unchanged, whatever kind its time came as.
  GorpVersion last = model.GetByType(kVersionCur).value;
  last.Type = kVersionLast;
  // The CUR row holds a null time by now, so the one read after the first save is used, in
  // whichever of the two forms the backend gave it. The changed Type makes this Save an insert.
  last.Datetime = got.Datetime;
  ASSERT_FALSE(model.Save(last, ":1357"));
  EXPECT_EQ(count("1 = 1"), 2);
  EXPECT_EQ(count("[type] = 'LAST' and [datetime] is not null"), 1);
}

TEST_F(GorpVersionTest, VersionRecordTimeIsLocalTimeWithItsOffset) {
  const std::time_t before = std::time(nullptr);
  const db::Value v = VersionRecordTime();
  const auto* at = std::get_if<db::DateTimeOffset>(&v);
  ASSERT_NE(at, nullptr);
  const platform::LocalTime local = platform::ToLocalTime(before);
  EXPECT_EQ(at->offsetMinutes, local.utcOffsetSeconds / 60);
  EXPECT_EQ(at->local.date.year, local.tm.tm_year + 1900);
  // datetimeoffset keeps at most seven decimals of a second, so the time is held in steps of 100
  // nanoseconds.
  EXPECT_EQ(at->local.time.nanos % 100, 0);
}

TEST_F(GorpVersionTest, AStagedBatchSavedAgainReplacesItsRowAndNothingIsLogged) {
  tenvo::testing::LogCapture log;
  GorpVersion model(db.get());
  GorpVersion staged = bef();
  ASSERT_FALSE(model.Save(staged, ":1357"));
  staged.MaxSQLVer = "2.2.2.4";
  staged.SQLAmount = 4;
  ASSERT_FALSE(model.Save(staged, ":1357"));
  EXPECT_EQ(count("[type] = 'BEF'"), 1);
  EXPECT_EQ(model.GetByType(kVersionBef).value.MaxSQLVer, "2.2.2.4");
  // What a saved batch means is the upgrade check's to say.
  EXPECT_EQ(log.text(), "");
}

TEST_F(GorpVersionTest, FailedSavesWriteNothingAndLogNothing) {
  GorpVersion existing = bef();
  existing.MaxSQLVer = "2.2.2.2";
  // Save looks its type up first and then inserts or updates, so the row present beforehand
  // decides which statement is reached: insert needs an empty table, update an existing row.
  const struct {
    const char* name;
    const char* failing;  // statements containing this fail
    bool rowBefore;
  } cases[] = {
      {"insert", "insert into gorp_version", false},
      {"update", "update gorp_version", true},
      {"lookup", "from gorp_version", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("delete from gorp_version");
    if (c.rowBefore) {
      ASSERT_FALSE(GorpVersion(db.get()).Save(existing, ":1357"));
    }

    FailingDatabase failing(*db, c.failing);
    tenvo::testing::LogCapture log;
    GorpVersion staged = bef();
    Error err = GorpVersion(&failing).Save(staged, ":1357");
    EXPECT_THAT(err.Text(), HasSubstr(std::string("injected failure on ") + c.failing));
    // Counted through db, not through the failing wrapper, which in the lookup case would reject
    // this query too.
    EXPECT_EQ(count("[type] = 'BEF' and max_sql_ver = '2.2.2.3'"), 0);
    EXPECT_EQ(count("1 = 1"), c.rowBefore ? 1 : 0);
    EXPECT_EQ(log.text(), "");
  }
}

TEST_F(GorpVersionTest, OperationsWorkInsideATransaction) {
  // Rollback comes first because the committed CUR row stays in the table and would spoil the zero
  // expected after a rollback.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    auto [tx, err] = db->Begin();
    ASSERT_FALSE(err) << err.Text();
    GorpVersion inTx(tx.get());
    GorpVersion cur;
    cur.Type = kVersionCur;
    cur.UpdateVer = "2.2.3";
    ASSERT_FALSE(inTx.Save(cur, ":1357"));
    EXPECT_EQ(inTx.GetByType(kVersionCur).value.UpdateVer, "2.2.3");
    EXPECT_EQ(inTx.DelByType(kVersionBef), 0);
    if (commit) {
      ASSERT_FALSE(tx->Commit());
    } else {
      ASSERT_FALSE(tx->Rollback());
    }
    EXPECT_EQ(count("[type] = 'CUR'"), commit ? 1 : 0);
  }
}

TEST_F(GorpVersionTest, DelByTypeRemovesOnlyThatType) {
  run("insert into gorp_version ([type], update_ver) values ('CUR', '2.2.1'), ('BEF', '2.2.2'), ('LAST', '2.2.0')");
  GorpVersion model(db.get());
  EXPECT_EQ(model.DelByType(kVersionBef), 1);
  EXPECT_EQ(model.DelByType(kVersionBef), 0);
  EXPECT_EQ(count("1 = 1"), 2);
  EXPECT_TRUE(model.GetByType(kVersionBef).err.IsNotFound());
  EXPECT_EQ(model.GetByType(kVersionCur).value.UpdateVer, "2.2.1");

  run("drop table gorp_version");
  // DelByType hands back a count and no error, so a failing delete looks the same as one that
  // found nothing.
  EXPECT_EQ(model.DelByType(kVersionCur), 0);
}

TEST_F(GorpVersionTest, MigrationsTableExistsAndIsCleaned) {
  GorpMigrations migrations(db.get());
  EXPECT_FALSE(migrations.Exists());
  EXPECT_EQ(migrations.Clean(), 0);

  run("create table gorp_migrations (id varchar(255) not null primary key, applied_at datetime null)");
  run("insert into gorp_migrations (id, applied_at) values ('1_a.sql', GetDate()), ('2_b.sql', NULL)");
  EXPECT_TRUE(migrations.Exists());
  // Clean empties the table and returns the number of rows removed, two and then none; the table
  // itself stays.
  EXPECT_EQ(migrations.Clean(), 2);
  EXPECT_EQ(migrations.Clean(), 0);
  EXPECT_TRUE(migrations.Exists());

  FailingDatabase failing(*db, "sys.tables");
  EXPECT_FALSE(GorpMigrations(&failing).Exists());  // cannot be read: taken as missing
}

}  // namespace
}  // namespace tenvo::model
