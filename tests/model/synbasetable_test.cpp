/*
 * Checks the table registry and the key-column lookups against a shop database prepared by the
 * ShopDbTest fixture. Rows go in as raw SQL through run, and are read back through a SynBaseTable
 * bound to a database pointer, so the assertions cover both the queries and the conversion of NULL
 * columns. The RegistryTest cases share one set of seven rows whose priorities, watermarks, keys
 * and kinds differ; the later ShopDbTest cases insert their own rows and compare them with the
 * database catalog. Where an error path matters, a FailingDatabase wraps the same connection and
 * is given a piece of the SQL to fail on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/synbasetable.h"
#include "model_fixture.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::FailingDatabase;
using testing::ShopDbTest;

// Keeps the order of the rows, so comparing its result checks the sorting as well as the
// selection.
std::vector<std::string> names(const std::vector<SynBaseTable>& rows) {
  std::vector<std::string> out;
  for (const SynBaseTable& r : rows) out.push_back(r.BaseTableName);
  return out;
}

// Seeds rows that each miss a filter for a different reason: T_A has a watermark other than -1,
// T_NULLKEY and T_EMPTYKEY have no usable key, and T_DOWN is of another kind. Changing a priority
// or watermark here shifts the expected lists and maxima in the tests below.
class RegistryTest : public ShopDbTest {
 protected:
  // The base SetUp has to come first, because addRow already runs SQL on the fixture's database.
  void SetUp() override {
    ShopDbTest::SetUp();
    // name, priority, version, key column, kind
    addRow("T_A", 1, 5, "'F_ID'", 2);
    addRow("T_B", 9, -1, "'F_ID'", 2);
    addRow("T_NULLKEY", 8, -1, "NULL", 2);
    addRow("T_EMPTYKEY", 7, -1, "''", 2);
    addRow("T_DOWN", 3, -1, "'F_ID'", 1);
    addRow("T_FIRST", 4, 7, "'F_ID'", 3);
    addRow("T_FIRST_FULL", 2, -1, "'F_ID'", 3);
  }
  // The key is pasted in as an SQL expression, not as text: callers pass "'F_ID'" with its quotes,
  // or NULL without them. The name is quoted here.
  void addRow(const std::string& name, int priority, int64_t version, const std::string& key,
              int kind) {
    run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, "
        "Key_Col_Type, F_ISGO) values ('" + name + "', " + std::to_string(priority) + ", " +
        std::to_string(version) + ", " + key + ", 'string', " + std::to_string(kind) + ")");
  }
  SynBaseTable registry() { return SynBaseTable{db.get()}; }
};

TEST_F(RegistryTest, ListsFilterByKindWatermarkAndKnownKeyAndSortByPriority) {
  auto [all, e1] = registry().GetAll();
  ASSERT_FALSE(e1) << e1.Text();
  // Highest priority first: 9, 8, 7, 4, 3, 2, 1. GetAll does not filter, so rows without a key are
  // listed too.
  EXPECT_THAT(names(all), ElementsAre("T_B", "T_NULLKEY", "T_EMPTYKEY", "T_FIRST", "T_DOWN",
                                      "T_FIRST_FULL", "T_A"));
  EXPECT_EQ(all.back().SysChangeVersion, 5);
  EXPECT_EQ(all.back().KeyColName, "F_ID");
  EXPECT_EQ(all.back().IsGo, 2);
  EXPECT_EQ(all[1].KeyColName, "");  // NULL reads as empty
  EXPECT_EQ(all[0].Db, db.get());

  // Of the four upload rows, T_A (watermark 5) is not waiting for a sync, and the two without a
  // key are left out even at -1, which leaves T_B. Selecting by type or by table names ignores the
  // watermark, so T_A returns there, but still drops the keyless rows. An empty name list gives an
  // empty result, not an error.
  struct Case {
    const char* what;
    Result<std::vector<SynBaseTable>> got;
    std::vector<std::string> want;
  } cases[] = {
      {"need sync upload", registry().GetNeedSyncAll(kUploadTable), {"T_B"}},
      {"need sync download", registry().GetNeedSyncAll(kDownloadTable), {"T_DOWN"}},
      {"first download at -1 only", registry().GetNeedSyncAll(kFirstDownloadTable), {"T_FIRST_FULL"}},
      {"by type", registry().GetTablesByType(kUploadTable), {"T_B", "T_A"}},
      {"by tables", registry().GetNeedByTables({"T_A", "T_NULLKEY", "T_DOWN", "T_B"}, kUploadTable),
       {"T_B", "T_A"}},
      {"by no tables", registry().GetNeedByTables({}, kUploadTable), {}},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.got.err) << c.what << ": " << c.got.err.Text();
    EXPECT_EQ(names(c.got.value), c.want) << c.what;
  }
}

// A row added by hand without a watermark reads as -1 and is picked by the
// queries that look for -1, of every kind; the highest watermark counts it as
// -1 too.
TEST_F(RegistryTest, AWatermarkLeftNullMeansTheWholeTable) {
  // SYS_CHANGE_VERSION is left out of the column list. T_NULL_NOKEY has the highest priority of
  // the new rows, yet must stay out of the download list because it has no key.
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, F_ISGO, Key_Col_Name, Key_Col_Type) values "
      "('T_UP_NULL', 6, 2, 'F_ID', 'string'), ('T_DOWN_NULL', 5, 1, 'F_ID', 'string'), "
      "('T_FIRST_NULL', 5, 3, 'F_ID', 'string'), ('T_CHILD_NULL', 1, 4, 'F_ID', 'string'), "
      "('T_NULL_NOKEY', 9, 1, NULL, NULL)");
  auto [row, err] = registry().GetByTableName("T_UP_NULL");
  ASSERT_FALSE(err) << err.Text();
  auto [stored, serr] =
      db::QueryAll(*db, "select SYS_CHANGE_VERSION from T_SYN_BASETABLE where F_TABLENAME = 'T_UP_NULL'");
  ASSERT_FALSE(serr) << serr.Text();
  // Shows that the column really holds NULL, so the mark seen in the row comes from reading it and
  // not from a column default.
  EXPECT_TRUE(db::IsNull(stored.rows.at(0).at(0)));
  EXPECT_EQ(row.SysChangeVersion, kFullTransferMark);

  struct Case {
    int kind;
    std::vector<std::string> needSyncAll;
    int64_t max;
  } cases[] = {
      {kUploadTable, {"T_B", "T_UP_NULL"}, 5},
      {kDownloadTable, {"T_DOWN_NULL", "T_DOWN"}, -1},
      {kFirstDownloadTable, {"T_FIRST_NULL", "T_FIRST_FULL"}, 7},
      {kDocumentChildTable, {"T_CHILD_NULL"}, -1},  // its only row is NULL
  };
  for (const Case& c : cases) {
    auto [need, nerr] = registry().GetNeedSyncAll(c.kind);
    EXPECT_FALSE(nerr) << nerr.Text();
    EXPECT_EQ(names(need), c.needSyncAll) << c.kind;
    for (const SynBaseTable& t : need) EXPECT_EQ(t.SysChangeVersion, kFullTransferMark) << t.BaseTableName;
    auto [max, merr] = registry().GetMaxChangeVersion(c.kind);
    EXPECT_FALSE(merr) << merr.Text();
    EXPECT_EQ(max, c.max) << c.kind;
  }

  // Once a pass has moved it, the watermark is a number and the row waits no
  // longer.
  ASSERT_FALSE(registry().SetMaxVersion("T_DOWN_NULL", 12));
  // T_DOWN still stands at -1, so it alone keeps waiting, while the maximum for the kind rises
  // from -1 to 12.
  EXPECT_THAT(names(registry().GetNeedSyncAll(kDownloadTable).value), ElementsAre("T_DOWN"));
  EXPECT_EQ(registry().GetMaxChangeVersion(kDownloadTable).value, 12);
}

TEST_F(RegistryTest, GetByTableName) {
  auto [row, err] = registry().GetByTableName("T_DOWN");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(row.IsGo, 1);
  // Pasted into the SQL text, this name would close the quote and make the condition true for
  // every row. Not found shows that it is compared as one plain value.
  auto missing = registry().GetByTableName("T_NONE' or '1'='1");
  EXPECT_TRUE(missing.err.IsNotFound()) << missing.err.Text();
}

TEST_F(RegistryTest, MaxChangeVersion) {
  // A kind without rows gives 0, which differs from the -1 of a kind whose rows all wait for a
  // full transfer.
  struct Case {
    int kind;
    int64_t want;
  } cases[] = {{kUploadTable, 5}, {kDownloadTable, -1}, {kDocumentChildTable, 0}};
  for (const Case& c : cases) {
    auto [v, err] = registry().GetMaxChangeVersion(c.kind);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(v, c.want) << c.kind;
  }
  // A failed query also returns 0, so only the error tells it apart from a kind without rows.
  FailingDatabase failing(*db, "select max(");
  auto [v, err] = SynBaseTable{&failing}.GetMaxChangeVersion(kUploadTable);
  EXPECT_TRUE(err);
  EXPECT_EQ(v, 0);
}

TEST_F(RegistryTest, WatermarkAndKindMoves) {
  ASSERT_FALSE(registry().SetMaxVersion("T_A", 42));
  auto [a, e1] = registry().GetByTableName("T_A");
  EXPECT_EQ(a.SysChangeVersion, 42);
  EXPECT_TRUE(std::holds_alternative<db::DateTime>(a.LastDateTime)) << db::Describe(a.LastDateTime);

  ASSERT_FALSE(registry().SetMaxVersion("T_A", kFullTransferMark));
  // Back at the mark, T_A waits for upload again, behind T_B because its priority is 1 against 9.
  EXPECT_THAT(names(registry().GetNeedSyncAll(kUploadTable).value), ElementsAre("T_B", "T_A"));

  ASSERT_FALSE(registry().SetFirstFromServerToServer("T_FIRST_FULL"));
  // Only the named row changes kind; T_FIRST, of the same kind before, must keep its own.
  EXPECT_EQ(registry().GetByTableName("T_FIRST_FULL").value.IsGo, kUploadTable);
  EXPECT_EQ(registry().GetByTableName("T_FIRST").value.IsGo, kFirstDownloadTable);
}

TEST_F(ShopDbTest, KeyColumnDiscovery) {
  struct Case {
    const char* table;
    const char* key;
    const char* type;
  } cases[] = {
      {"T_GOODS", "F_ID", "varchar"},
      {"T_WORKER", "F_ID", "int"},
      {"T_PRICE", "F_GOODSID", "varchar"},  // two-column key: the last one
      {"T_NOTE", "", ""},                   // no key
  };
  for (const Case& c : cases) {
    auto [key, err] = GetKeyColName(*db, c.table);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(key, c.key) << c.table;
    if (key.empty()) continue;
    auto [cols, cerr] = GetColType(*db, c.table, key);
    EXPECT_FALSE(cerr) << cerr.Text();
    EXPECT_EQ(cols.name, c.key);
    EXPECT_EQ(cols.coltype, c.type) << c.table;
    EXPECT_FALSE(cols.length.empty());
  }
  // An unknown column is not an error: all four fields come back empty, and the caller has to
  // check for that.
  auto [none, nerr] = GetColType(*db, "T_GOODS", "F_MISSING");
  EXPECT_FALSE(nerr);
  EXPECT_EQ(none.name + none.coltype + none.isnullabe + none.length, "");
}

TEST_F(ShopDbTest, CheckSynBaseTableKeyColFillsWhatTheCatalogKnows) {
  // Covers a missing key as NULL and as an empty string, a key without its type (T_ROOM), and a
  // complete row (T_DONE) that must stay as it is.
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_ISGO, SYS_CHANGE_VERSION, Key_Col_Name, "
      "Key_Col_Type) values "
      "('T_GOODS', 2, -1, NULL, NULL), ('T_WORKER', 2, -1, '', ''), ('T_ROOM', 2, -1, 'F_ID', NULL), "
      "('T_PRICE', 2, -1, NULL, NULL), ('T_NOTE', 2, -1, NULL, NULL), "
      "('T_GONE', 2, -1, NULL, NULL), ('T_DONE', 2, -1, 'X', 'string')");
  ::testing::internal::CaptureStderr();
  Error err = SynBaseTable{db.get()}.CheckSynBaseTableKeyCol();
  // Ends the capture before the assertion below can leave the test, so stderr is restored even on
  // failure.
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err) << err.Text();

  // The type is stored in the registry's own terms: the varchar key of T_GOODS becomes "string",
  // while int stays int. Tables for which no key is found keep both columns empty and are named on
  // stderr without failing the call.
  struct Want {
    const char* table;
    const char* key;
    const char* type;
  } wants[] = {
      {"T_GOODS", "F_ID", "string"}, {"T_WORKER", "F_ID", "int"}, {"T_ROOM", "F_ID", "int"},
      {"T_PRICE", "F_GOODSID", "string"}, {"T_NOTE", "", ""}, {"T_GONE", "", ""},
      {"T_DONE", "X", "string"},
  };
  for (const Want& w : wants) {
    auto [row, rerr] = SynBaseTable{db.get()}.GetByTableName(w.table);
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(row.KeyColName, w.key) << w.table;
    EXPECT_EQ(row.KeyColType, w.type) << w.table;
  }
  EXPECT_THAT(diagnostics, HasSubstr("未设置表主键： T_NOTE\n"));
  EXPECT_THAT(diagnostics, HasSubstr("未设置表主键： T_GONE\n"));
}

TEST_F(ShopDbTest, CheckSynBaseTableKeyColReportsOnlyTheFirstQuery) {
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_ISGO) values ('T_GOODS', 2), ('T_WORKER', 2)");
  // Both key lookups fail, and the two messages in a row show that the second table is still tried
  // after the first. Such failures go to stderr only; the call returns an error just when the
  // registry list itself cannot be read, as below.
  FailingDatabase keyLookupFails(*db, "INFORMATION_SCHEMA");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(SynBaseTable{&keyLookupFails}.CheckSynBaseTableKeyCol());
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("injected failure on INFORMATION_SCHEMA\ninjected failure"));

  FailingDatabase listFails(*db, "from T_SYN_BASETABLE");
  EXPECT_TRUE(SynBaseTable{&listFails}.CheckSynBaseTableKeyCol());
}

}  // namespace
}  // namespace tenvo::model
