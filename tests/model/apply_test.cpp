#include "model/apply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "model/apply_batch.h"
#include "model/synbasetable.h"
#include "model_fixture.h"
#include "support/rows_text.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using testing::FailingDatabase;
using ::testing::HasSubstr;
using testing::ShopDbTest;

// A record of T_GOODS as the server writes one: key G1 is 'G1'.
basepb::BaseSqlMsg goods(const std::string& id, const std::string& name, int64_t version = 7) {
  basepb::BaseSqlMsg m;
  m.set_keyvalue("'" + id + "'");
  m.set_insertsql("insert into T_GOODS (F_ID,F_NAME,F_PRICE) values('" + id + "',N'" + name + "',1.5000)");
  m.set_updatesql("update T_GOODS set F_ID='" + id + "',F_NAME=N'" + name + "',F_PRICE=1.5000 where F_ID = '" + id +
                  "'");
  m.set_tablename("T_GOODS");
  m.set_keycolname("F_ID");
  m.set_keycoltype("string");
  m.set_maxverion(version);
  return m;
}

basepb::BaseSqlMsg goodsDelete(const std::string& id, int64_t version = 7) {
  basepb::BaseSqlMsg m;
  m.set_keyvalue("'" + id + "'");
  m.set_deletesql("delete from T_GOODS where F_ID = '" + id + "'");
  m.set_tablename("T_GOODS");
  m.set_keycolname("F_ID");
  m.set_keycoltype("string");
  m.set_maxverion(version);
  return m;
}

// A record with its statements or key changed.
basepb::BaseSqlMsg with(basepb::BaseSqlMsg m, const std::function<void(basepb::BaseSqlMsg&)>& change) {
  change(m);
  return m;
}

// Counts the statements that reach the database outside a transaction: the
// reference's count queries and statements, never the batches.
class CountingDatabase : public db::Database {
 public:
  explicit CountingDatabase(db::Database& inner) : inner_(inner) {}
  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    if (sql.rfind("select count(*)", 0) == 0) ++countQueries;
    return inner_.Query(sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override { return inner_.Exec(sql, params); }
  Result<std::unique_ptr<db::Tx>> Begin() override { return inner_.Begin(); }
  Result<std::unique_ptr<db::Connection>> Hold() override { return inner_.Hold(); }
  int countQueries = 0;

 private:
  db::Database& inner_;
};

// Everything an apply leaves behind, to compare the two ways.
struct Outcome {
  std::string summary;
  std::string error;
  std::string tables;  // T_GOODS and T_WORKER afterwards
  int64_t watermark = 0;
  std::string diagnostics;  // standard error
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "summary: " << o.summary << "\nerror: " << o.error << "\ntables: " << o.tables
            << "\nwatermark: " << o.watermark << "\nstderr: " << o.diagnostics;
}

class ApplyTest : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (HasFatalFailure()) return;
    run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
        "F_ISGO) values ('T_GOODS', 1, 3, 'F_ID', 'string', 1), ('T_WORKER', 1, 3, 'F_ID', 'int', 1), "
        "('T_ROOM', 1, 3, 'F_ID', 'int', 1)");
  }

  // The local rows before an apply: T_GOODS holds these keys (name = key
  // in lower case), T_WORKER rows 1 and 2.
  void reset(const std::vector<std::string>& goodsKeys) {
    run("delete from T_GOODS; delete from T_WORKER; update T_SYN_BASETABLE set SYS_CHANGE_VERSION = 3");
    for (const std::string& k : goodsKeys) {
      std::string name = k;
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      run("insert into T_GOODS (F_ID, F_NAME, F_PRICE) values ('" + k + "', N'" + name + "', 1)");
    }
    run("insert into T_WORKER (F_ID, F_NAME) values (1, N'w1'), (2, N'w2')");
  }

  std::string dump(const std::string& sql) {
    auto [t, err] = db::QueryAll(*shop, sql);
    EXPECT_FALSE(err) << err.Text();
    return tenvo::testing::RowsText(t.rows);
  }

  int64_t watermark(const std::string& table) {
    auto [row, err] = SynBaseTable(shop).GetByTableName(table);
    EXPECT_FALSE(err) << err.Text();
    return row.SysChangeVersion;
  }

  Outcome apply(db::Database& on, const std::vector<basepb::BaseSqlMsg>& records, bool full,
                const ApplyOptions& options) {
    ::testing::internal::CaptureStderr();
    auto [summary, err] = UpdateInsertLocalDb(on, records, full, options);
    Outcome o;
    o.diagnostics = ::testing::internal::GetCapturedStderr();
    o.summary = summary;
    o.error = err.Text();
    o.tables = dump("select F_ID, F_NAME from T_GOODS order by F_ID") + " / " +
               dump("select F_ID, F_NAME from T_WORKER order by F_ID");
    o.watermark = watermark(records.empty() ? "T_GOODS" : records[0].tablename());
    return o;
  }

  static ApplyOptions oneByOne() {
    ApplyOptions o;
    o.batched = false;
    return o;
  }
  static ApplyOptions chunksOf(size_t records, size_t bytes) {
    ApplyOptions o;
    o.chunkRecords = records;
    o.chunkBytes = bytes;
    return o;
  }
};

// Both ways on the same inputs: the same counts, summary, final tables,
// stop point, error text and diagnostics; the batches stand in for the
// count queries where nothing fails, and a chunk that fails is run again
// one record at a time.
TEST_F(ApplyTest, BatchesGiveExactlyWhatOneRecordAtATimeGives) {
  const std::string dup = "Violation of PRIMARY KEY constraint";
  struct Case {
    const char* what;
    std::vector<std::string> local;  // T_GOODS keys before
    std::vector<basepb::BaseSqlMsg> records;
    bool full;
    std::string summary;
    std::string error;                 // a part of the error text; empty for none
    std::string tables;                // afterwards
    bool fallsBack;                    // the batches cannot stand for every record
    std::vector<std::string> skipped;  // the keys of skipped deletes, in order
  };
  const Case cases[] = {
      {"update, insert, delete; skipped delete",
       {"G1", "G2"},
       {goods("G1", "one"), goods("G3", "three"), goodsDelete("G2"), goodsDelete("G9")},
       false,
       "同步基础表[T_GOODS]成功，本地数据[1], 新增[1], 删除[1]",
       "",
       "G1|one;G3|three / 1|w1;2|w2",
       false,
       {"'G9'"}},
      {"only skips: no summary, the watermark moves",
       {"G1"},
       {goodsDelete("G8"), goodsDelete("G9")},
       false,
       "",
       "",
       "G1|g1 / 1|w1;2|w2",
       false,
       {"'G8'", "'G9'"}},
      {"full: local rows not sent are deleted, uncounted",
       {"G1", "G2", "G3", "G4", "G5"},
       {goods("G1", "one"), goods("G6", "six"), goods("G4", "four"), goodsDelete("G9")},
       true,
       "同步基础表[T_GOODS]成功，本地数据[2], 新增[1], 删除[0]",
       "",
       "G1|one;G4|four;G6|six / 1|w1;2|w2",
       false,
       {"'G9'"}},
      {"duplicate keys in one stream: insert, then update, then delete",
       {},
       {goods("G5", "first"), goods("G5", "second"), goods("G6", "six"), goodsDelete("G6"), goodsDelete("G6")},
       false,
       "同步基础表[T_GOODS]成功，本地数据[1], 新增[2], 删除[1]",
       "",
       "G5|second / 1|w1;2|w2",
       false,
       {"'G6'"}},
      {"'A1' finds a1 (the collation), and a full apply keeps the row it wrote",
       {"a1", "B2", "C3", "D4"},
       {goods("A1", "upper"), with(goods("B2", "bare"), [](auto& m) { m.set_keyvalue("B2"); }),
        with(goods("C3", "quoted"), [](auto& m) { m.set_keyvalue("N'C3'"); })},
       true,
       "同步基础表[T_GOODS]成功，本地数据[3], 新增[0], 删除[0]",
       "",
       "A1|upper;B2|bare;C3|quoted / 1|w1;2|w2",
       false,  // the batch knows a1 is 'A1' by the same rule
       {}},
      {"a trailing comment in a statement",
       {"G1"},
       {with(goods("G1", "one"), [](auto& m) { m.set_updatesql(m.updatesql() + " -- from the server"); }),
        goods("G2", "two")},
       false,
       "同步基础表[T_GOODS]成功，本地数据[1], 新增[1], 删除[0]",
       "",
       "G1|one;G2|two / 1|w1;2|w2",
       false,
       {}},
      {"a statement that removes the row of a later record",
       {"G1", "G2"},
       {with(goods("G1", "one"), [](auto& m) { m.set_updatesql("delete from T_GOODS where F_ID in ('G1', 'G2')"); }),
        goods("G2", "two")},
       false,
       "同步基础表[T_GOODS]成功，本地数据[1], 新增[1], 删除[0]",
       "",
       "G2|two / 1|w1;2|w2",
       true,
       {}},
      {"a failing insert in the middle of a chunk stops there",
       {"G1"},
       {goods("G2", "two"), goods("G3", "three"),
        with(goods("G4", "four"), [](auto& m) { m.set_insertsql("insert into T_GOODS (F_ID) values('G1')"); }),
        goods("G5", "five"), goods("G1", "one")},
       false,
       "",
       "同步基础表时插入信息失败： insert into T_GOODS (F_ID) values('G1') 错误: ",
       "G1|g1;G2|two;G3|three / 1|w1;2|w2",
       true,
       {}},
      {"a failing update",
       {"G1", "G2"},
       {goods("G2", "two"),
        with(goods("G1", "one"), [](auto& m) { m.set_updatesql("update T_GOODS set F_ID = 'G2' where F_ID = 'G1'"); })},
       false,
       "",
       "同步基础表时更新数据失败！ update T_GOODS set F_ID = 'G2' where F_ID = 'G1'  错误: ",
       "G1|g1;G2|two / 1|w1;2|w2",
       true,
       {}},
      {"a count that fails counts as absent",
       {},
       {with(goods("x", ""),
             [](auto& m) {
               m.set_tablename("T_WORKER");
               m.set_keyvalue("x7");
               m.set_insertsql("insert into T_WORKER (F_ID, F_NAME) values (7, N'w7')");
               m.set_updatesql("update T_WORKER set F_NAME = N'never' where F_ID = 7");
             }),
        with(goods("x", ""),
             [](auto& m) {
               m.set_tablename("T_WORKER");
               m.set_keycoltype("int");
               m.set_keyvalue("1");
               m.set_insertsql("insert into T_WORKER (F_ID, F_NAME) values (1, N'dup')");
               m.set_updatesql("update T_WORKER set F_NAME = N'one' where F_ID = 1");
             })},
       false,
       "同步基础表[T_WORKER]成功，本地数据[1], 新增[1], 删除[0]",
       "",
       " / 1|one;2|w2;7|w7",
       true,
       {}},
      {"full: a record of another table stops it after the records before",
       {"G1", "G2"},
       {goods("G1", "one"), goods("G3", "three"),
        with(goods("G4", "four"), [](auto& m) { m.set_tablename("T_WORKER"); }), goods("G5", "five")},
       true,
       "",
       "全局更新时中存在不一样的表名，表1： T_GOODS  表2: T_WORKER",
       "G1|one;G2|g2;G3|three / 1|w1;2|w2",
       false,
       {}},
      {"a record without an insert statement goes the reference way",
       {"G1"},
       {goods("G2", "two"), with(goods("G1", "one"), [](auto& m) { m.clear_insertsql(); })},
       false,
       "同步基础表[T_GOODS]成功，本地数据[1], 新增[1], 删除[0]",
       "",
       "G1|one;G2|two / 1|w1;2|w2",
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset(c.local);
    const Outcome reference = apply(*db, c.records, c.full, oneByOne());
    EXPECT_EQ(reference.summary, c.summary);
    if (c.error.empty()) {
      EXPECT_EQ(reference.error, "");
    } else {
      EXPECT_THAT(reference.error, HasSubstr(c.error));
      if (c.error.find("插入") != std::string::npos) {
        EXPECT_THAT(reference.error, HasSubstr(dup));
      }
    }
    EXPECT_EQ(reference.tables, c.tables);
    EXPECT_EQ(reference.watermark, c.error.empty() ? 7 : 3);
    std::string diagnostics;
    for (const std::string& key : c.skipped) {
      diagnostics += "本地不存在，服务器也已经删除,跳过! 表名：T_GOODS  id: " + key + "\n";
    }
    EXPECT_EQ(reference.diagnostics, diagnostics);

    for (const ApplyOptions& options : {chunksOf(3, size_t{1} << 20), chunksOf(100, 600), ApplyOptions{}}) {
      SCOPED_TRACE("chunks of " + std::to_string(options.chunkRecords) + " records, " +
                   std::to_string(options.chunkBytes) + " bytes");
      reset(c.local);
      CountingDatabase counting(*db);
      const Outcome batched = apply(counting, c.records, c.full, options);
      EXPECT_EQ(batched, reference);
      EXPECT_EQ(counting.countQueries > 0, c.fallsBack);
    }
  }
}

// The next download after a failed one brings the same records again: the
// rows the failed one inserted are now updated.
TEST_F(ApplyTest, AfterAFailureTheNextDownloadRepeatsTheRecordsAsUpdates) {
  reset({});
  std::vector<basepb::BaseSqlMsg> records = {goods("G1", "one"), goods("G2", "two"), goods("G3", "three")};
  records[1].set_insertsql("insert into T_GOODS (F_ID, F_PRICE) values ('G2', 'not money')");
  auto [summary, err] = UpdateInsertLocalDb(*db, records, false);
  EXPECT_THAT(err.Text(), HasSubstr("同步基础表时插入信息失败： insert into T_GOODS (F_ID, F_PRICE) values ('G2', "
                                    "'not money') 错误: "));
  EXPECT_EQ(summary, "");
  EXPECT_EQ(watermark("T_GOODS"), 3);

  // The session options the batches set are off again on the pooled
  // connections: an error ends only its statement, counts come back.
  auto [n, derr] = db->Exec("insert into T_GOODS (F_ID) values ('G1'); insert into T_GOODS (F_ID) values ('G7')");
  EXPECT_THAT(derr.Text(), HasSubstr("PRIMARY KEY"));
  auto [m, uerr] = db->Exec("update T_GOODS set F_PRICE = 2");
  ASSERT_FALSE(uerr) << uerr.Text();
  EXPECT_EQ(m, 2);
  ASSERT_FALSE(db->Exec("delete from T_GOODS where F_ID = 'G7'").err);

  records[1] = goods("G2", "two");
  auto [again, aerr] = UpdateInsertLocalDb(*db, records, false);
  ASSERT_FALSE(aerr) << aerr.Text();
  EXPECT_EQ(again, "同步基础表[T_GOODS]成功，本地数据[1], 新增[2], 删除[0]");
  EXPECT_EQ(dump("select F_ID, F_NAME from T_GOODS order by F_ID"), "G1|one;G2|two;G3|three");
  EXPECT_EQ(watermark("T_GOODS"), 7);
}

TEST_F(ApplyTest, FailuresBeforeAndAfterTheRecords) {
  reset({"G1"});
  // Nothing to apply.
  auto [s1, e1] = UpdateInsertLocalDb(*db, {}, true);
  EXPECT_EQ(e1.Text(), "没有需要操作的记录");

  // The local keys cannot be read.
  basepb::BaseSqlMsg wrongKey = with(goods("G2", "two"), [](auto& m) { m.set_keycolname("F_NOPE"); });
  ::testing::internal::CaptureStderr();
  auto [s2, e2] = UpdateInsertLocalDb(*db, {wrongKey}, true);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e2.Text(), "找出表T_GOODS中所有主键的值出错，主键：F_NOPE");

  // A local row that cannot be deleted at the end.
  FailingDatabase failing(*db, "where F_ID = 'G1'");
  auto [s3, e3] = UpdateInsertLocalDb(failing, {goods("G2", "two")}, true, oneByOne());
  EXPECT_EQ(e3.Text(),
            "同步基础表时删除已经不存在的本地数据出错! 表名：T_GOODS  id: 'G1' 错误： injected failure on "
            "where F_ID = 'G1'");
  EXPECT_EQ(watermark("T_GOODS"), 3);

  // The watermark cannot be moved.
  reset({});
  FailingDatabase noRegistry(*db, "T_Syn_BaseTable");
  auto [s4, e4] = UpdateInsertLocalDb(noRegistry, {goods("G2", "two")}, false);
  EXPECT_EQ(e4.Text(), "更新T_Syn_BaseTable变更记录号时出错:injected failure on T_Syn_BaseTable");
  EXPECT_EQ(s4, "");
  EXPECT_EQ(dump("select F_ID from T_GOODS"), "G2");
}

// Local key literals: the type word decides for numbers; text, binary, GUID
// and dates are written as row-to-SQL writes them, so that a key the server
// sends in the same form is seen.
TEST_F(ApplyTest, LocalKeyLiterals) {
  run("insert into T_GOODS (F_ID) values ('O''Neil'), ('A1')");
  run("insert into T_WORKER (F_ID) values (12), (-3)");
  run("insert into T_ROOM (F_ID) values (N'房间1')");
  struct Case {
    const char* column;
    const char* type;
    const char* table;
    const char* filter;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"F_ID", "string", "T_GOODS", "", {"'A1'", "'O''Neil'"}},
      {"F_ID", "int", "T_GOODS", "F_ID like 'O%'", {"'O''Neil'"}},
      {"F_ID", "int", "T_WORKER", "", {"-3", "12"}},
      {"F_ID", "string", "T_WORKER", "F_ID > 0", {"'12'"}},
      {"F_ID", "int", "T_ROOM", "", {"N'房间1'"}},
  };
  for (const Case& c : cases) {
    auto [keys, err] = FindAllFieldValues(*db, c.column, c.type, c.table, c.filter);
    ASSERT_FALSE(err) << err.Text();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.table << " " << c.type;
  }
  auto [none, err] = FindAllFieldValues(*db, "F_ID", "int", "T_MISSING", "");
  EXPECT_TRUE(err);
  EXPECT_TRUE(none.empty());
}

// A full download never deletes a row whose key the server sent, whatever
// form either side wrote the key in: the server's keyValue may be bare
// digits, quoted or N-quoted (the registry's "int" covers nvarchar keys
// too), the local literal follows the column's type. Rows the server did
// not send go.
TEST_F(ApplyTest, AFullDownloadKeepsEveryRowWhoseKeyTheServerSentInAnyForm) {
  run("CREATE TABLE T_KEY_INT (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(20) NULL)");
  run("CREATE TABLE T_KEY_TEXT (F_ID nvarchar(20) NOT NULL PRIMARY KEY, F_NAME nvarchar(20) NULL)");
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
      "F_ISGO) values ('T_KEY_INT', 1, 3, 'F_ID', 'int', 1), ('T_KEY_TEXT', 1, 3, 'F_ID', 'int', 1)");
  // A record as a server may write it: the key literal in its chosen form,
  // the statements naming the row by it.
  auto record = [](const std::string& table, const std::string& key, const std::string& name) {
    basepb::BaseSqlMsg m;
    m.set_keyvalue(key);
    m.set_insertsql("insert into " + table + " (F_ID,F_NAME) values(" + key + ",N'" + name + "')");
    m.set_updatesql("update " + table + " set F_NAME=N'" + name + "' where F_ID = " + key);
    m.set_tablename(table);
    m.set_keycolname("F_ID");
    m.set_keycoltype("int");
    m.set_maxverion(7);
    return m;
  };
  struct Case {
    const char* what;
    std::string table;
    std::string local;  // values of the local rows before
    std::vector<std::pair<std::string, std::string>> sent;  // key literal, name
    std::string summary;
    std::string after;
  };
  const Case cases[] = {
      {"an int key sent bare, quoted and N-quoted",
       "T_KEY_INT",
       "(1001, N'old'), (7, N'old'), (99, N'extra')",
       {{"1001", "bare"}, {"N'7'", "national"}, {"'5'", "quoted"}},
       "同步基础表[T_KEY_INT]成功，本地数据[2], 新增[1], 删除[0]",
       "5|quoted;7|national;1001|bare"},
      {"an int key sent with leading zeros",
       "T_KEY_INT",
       "(7, N'old'), (99, N'extra')",
       {{"007", "bare"}, {"'0099'", "quoted"}},
       "同步基础表[T_KEY_INT]成功，本地数据[2], 新增[0], 删除[0]",
       "7|bare;99|quoted"},
      {"an nvarchar key of digits sent bare",
       "T_KEY_TEXT",
       "(N'1001', N'old'), (N'007', N'old'), (N'42', N'extra')",
       {{"1001", "bare"}, {"007", "zeros"}},
       "同步基础表[T_KEY_TEXT]成功，本地数据[2], 新增[0], 删除[0]",
       "007|zeros;1001|bare"},
      {"an nvarchar key sent quoted, N-quoted, in another case and with blanks",
       "T_KEY_TEXT",
       "(N'A1', N'old'), (N'it''s', N'old'), (N'1001', N'old'), (N'x9', N'extra')",
       {{"'a1'", "quoted"}, {"N'IT''S '", "national"}, {"N'1001'", "digits"}},
       "同步基础表[T_KEY_TEXT]成功，本地数据[3], 新增[0], 删除[0]",
       "1001|digits;A1|quoted;it's|national"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<basepb::BaseSqlMsg> records;
    for (const auto& [key, name] : c.sent) records.push_back(record(c.table, key, name));
    for (const ApplyOptions& options : {oneByOne(), ApplyOptions{}}) {
      SCOPED_TRACE(options.batched ? "batched" : "one record at a time");
      run("delete from " + c.table + "; insert into " + c.table + " (F_ID, F_NAME) values " + c.local);
      auto [summary, err] = UpdateInsertLocalDb(*db, records, true, options);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(summary, c.summary);
      EXPECT_EQ(dump("select F_ID, F_NAME from " + c.table + " order by F_ID"), c.after);
    }
  }
}

// Which local keys a full download's server keys name, as the shop database
// compares them: equal texts, and a bare number against the other side's
// number; two quoted texts only as texts. Each server key is kept as a hash
// of the form it is compared in.
TEST(NamedKeysTest, NamesTheRowsTheShopDatabaseWouldFind) {
  struct Case {
    std::vector<std::string> server;
    std::string local;
    bool named;
  } cases[] = {
      {{"'A1'", "'B2'"}, "'a1'", true},
      {{"N'IT''S '"}, "'it''s'", true},
      {{"'x'"}, "x", true},
      {{"1001"}, "N'1001'", true},     // a bare number names the quoted text of that number
      {{"007"}, "'7'", true},
      {{"-0"}, "0", true},
      {{"'007'"}, "7", true},          // a bare local number is named by a quoted one
      {{"'7'", "'9'"}, "7", true},
      {{"'007'"}, "'7'", false},       // two quoted texts compare as texts
      {{"'7'"}, "'007'", false},
      {{"N'7'"}, "N'07'", false},
      {{"'G1'", "'G3'"}, "'G2'", false},
      {{"7", "9"}, "8", false},
      {{}, "7", false},
  };
  for (const Case& c : cases) {
    NamedKeys named;
    named.Reserve(c.server.size());
    for (const std::string& k : c.server) named.Add(k);
    named.Seal();
    EXPECT_EQ(named.Names(c.local), c.named) << ::testing::PrintToString(c.server) << " " << c.local;
  }
}

}  // namespace
}  // namespace tenvo::model
