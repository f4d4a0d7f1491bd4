// Base-table download end to end: syncserver-sim serving the rows of its
// central copy over TLS to the real clients, applied to the shop database
// (the emulator, in-process or through ODBC and its TDS endpoint).
#include "service/basetable_download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#ifdef __linux__
#include <sys/resource.h>

#include <csignal>
#endif

#include "db/config.h"
#include "model/apply.h"
#include "model/synbasetable.h"
#include "service/download_spool.h"
#include "rpc/conn.h"
#include "shopdb/shopdb.h"
#include "support/every_type_table.h"
#include "support/shop_db_fixture.h"
#include "support/syncserver_sim.h"
#include "sync_fixture.h"
#include "util/identity.h"
#include "util/settings.h"

namespace tenvo::service {
namespace {

using tenvo::testing::LogCapture;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kSyncToClient = "/syn.base.table.SynBaseTableService/SyncToClient";
constexpr const char* kGetNeedSyncTables = "/syn.base.table.SynBaseTableService/GetNeedSyncTables";

// The tables of both sides: T_ALL (every column type) and T_SHORT are
// download tables, T_FIRST a first-download table, T_OTHER a download table
// centrally but an upload table in the shop. T_SHORT's name column is
// narrower in the shop than centrally.
std::string tablesOfBothSides() {
  return "CREATE TABLE T_ALL " + tenvo::testing::EveryTypeColumns() +
         "; CREATE TABLE T_FIRST (F_ID varchar(20) NOT NULL PRIMARY KEY, F_NAME nvarchar(20) NULL)"
         "; CREATE TABLE T_OTHER (F_ID int NOT NULL PRIMARY KEY);";
}

class DownloadTest : public testing::SyncTest {
 protected:
  void SetUp() override {
    documentTables_ = false;
    SyncTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string tables = tablesOfBothSides();
    runCentral(tables + "CREATE TABLE T_SHORT (F_ID int NOT NULL PRIMARY KEY, F_NAME varchar(20) NULL);");
    runCentral(
        "ALTER TABLE T_ALL ENABLE CHANGE_TRACKING; ALTER TABLE T_FIRST ENABLE CHANGE_TRACKING; "
        "ALTER TABLE T_SHORT ENABLE CHANGE_TRACKING; ALTER TABLE T_OTHER ENABLE CHANGE_TRACKING");
    runCentral(
        "insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, Key_Col_Name, Key_Col_Type, F_ISGO) values "
        "('T_ALL', 9, 'F_ID', 'int', 1), ('T_SHORT', 8, 'F_ID', 'int', 1), ('T_FIRST', 7, 'F_ID', 'string', 3), "
        "('T_OTHER', 6, 'F_ID', 'int', 1)");
    for (const db::Params& p : tenvo::testing::EveryTypeRows()) {
      auto [n, ierr] = centralDb->Exec(tenvo::testing::EveryTypeInsert("T_ALL"), p);
      ASSERT_FALSE(ierr) << ierr.Text();
    }

    run(tables + "CREATE TABLE T_SHORT (F_ID int NOT NULL PRIMARY KEY, F_NAME varchar(3) NULL);");
    run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
        "F_ISGO) values ('T_ALL', 9, -1, 'F_ID', 'int', 1), ('T_SHORT', 8, -1, 'F_ID', 'int', 1), "
        "('T_FIRST', 7, -1, 'F_ID', 'string', 3), ('T_OTHER', 6, -1, 'F_ID', 'int', 2)");
  }

  model::SynBaseTable registryRow(const std::string& table) {
    auto [row, err] = model::SynBaseTable(db.get()).GetByTableName(table);
    EXPECT_FALSE(err) << err.Text();
    return row;
  }

  // The table's version at the server: what a download moves the watermark to.
  int64_t centralVersion(const std::string& table) {
    auto [t, err] =
        db::QueryAll(*centralDb, "SELECT max(SYS_CHANGE_VERSION) FROM CHANGETABLE(CHANGES " + table + ", 0) AS CT");
    EXPECT_FALSE(err) << err.Text();
    return t.rows.empty() || db::IsNull(t.rows[0][0]) ? 0 : std::get<int64_t>(t.rows[0][0]);
  }

  std::string rows(db::Executor& on, const std::string& sql) {
    auto [t, err] = db::QueryAll(on, sql);
    EXPECT_FALSE(err) << err.Text();
    std::string out;
    for (const db::Row& r : t.rows) {
      if (!out.empty()) out += ";";
      for (size_t i = 0; i < r.size(); ++i) out += (i ? "|" : "") + db::Describe(r[i]);
    }
    return out;
  }

  // The shop's table holds exactly the central rows, value for value.
  void expectShopEqualsCentral(const std::string& table) {
    const std::string sql = "select * from " + table + " order by F_ID";
    EXPECT_EQ(rows(*shop, sql), rows(*centralDb, sql)) << table;
  }

  // The download spool files in the working directory.
  static std::vector<std::string> spoolFiles() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::current_path())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(kSpoolPrefix, 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::vector<std::string> requested() {
    std::vector<std::string> out;
    for (const nlohmann::json& call : sim.Calls(kSyncToClient)) {
      out.push_back(call["requests"][0]["tableName"].get<std::string>() + "@" +
                    call["requests"][0]["curVerion"].get<std::string>());
    }
    return out;
  }
};

TEST_F(DownloadTest, ChangedRowsReachTheShop) {
  // A full download: every column type arrives as stored centrally, and the
  // local rows the server did not send go (uncounted).
  run("insert into T_ALL (F_ID, F_NVARCHAR) values (2, N'old'), (50, N'local only')");
  run("delete from T_SYN_BASETABLE where F_TABLENAME <> 'T_ALL'");
  LogCapture log;
  SyncAllBaseTableToLocal(*db, *base);
  EXPECT_EQ(requested(), std::vector<std::string>{"T_ALL@-1"});
  expectShopEqualsCentral("T_ALL");
  EXPECT_THAT(log.text(), HasSubstr("同步基础表[T_ALL]成功，本地数据[1], 新增[8], 删除[0]"));
  const int64_t full = centralVersion("T_ALL");
  EXPECT_EQ(registryRow("T_ALL").SysChangeVersion, full);

  // Changes after the watermark: the server names the table, sends a delete
  // and the changed rows.
  sim.Reset();
  runCentral(
      "update T_ALL set F_NVARCHAR = N'新 ''值'' 😀', F_FLOAT = 0.0000001 where F_ID = 3; "
      "insert into T_ALL (F_ID, F_NCHAR, F_GUID) values (12, N'☃', '6F9619FF-8B86-D011-B42D-00C04FC964FF'); "
      "delete from T_ALL where F_ID = 4");
  SyncNeedTablesToLocal(*db, *base);
  nlohmann::json asked = sim.Calls(kGetNeedSyncTables);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["requests"][0]["curVerion"], std::to_string(full));
  EXPECT_EQ(requested(), std::vector<std::string>{"T_ALL@" + std::to_string(full)});
  expectShopEqualsCentral("T_ALL");
  EXPECT_THAT(log.text(), HasSubstr("同步基础表[T_ALL]成功，本地数据[1], 新增[1], 删除[1]"));
  EXPECT_EQ(registryRow("T_ALL").SysChangeVersion, centralVersion("T_ALL"));

  // Nothing new: the server names nothing, nothing is fetched; the check
  // pass fetches the table with its watermark and finds nothing to apply.
  sim.Reset();
  SyncNeedTablesToLocal(*db, *base);
  EXPECT_TRUE(requested().empty());
  EXPECT_FALSE(SyncCheckBaseTableToLocal(*db, *base));
  EXPECT_EQ(requested(), std::vector<std::string>{"T_ALL@" + std::to_string(centralVersion("T_ALL"))});
  expectShopEqualsCentral("T_ALL");
}

// A server may write a key in any form the key allows (the registry types
// nvarchar keys "int" too): a full download keeps every row it sent, in
// whichever form, and removes only the row it did not send.
TEST_F(DownloadTest, AFullDownloadKeepsRowsWhateverFormTheServerWritesTheirKeysIn) {
  const std::string table = "CREATE TABLE T_CODE (F_ID nvarchar(20) NOT NULL PRIMARY KEY, F_NAME nvarchar(20) NULL)";
  runCentral(table + "; ALTER TABLE T_CODE ENABLE CHANGE_TRACKING");
  runCentral("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, Key_Col_Name, Key_Col_Type, F_ISGO) values "
             "('T_CODE', 5, 'F_ID', 'int', 1)");
  runCentral("insert into T_CODE (F_ID, F_NAME) values (N'1001', N'one'), (N'007', N'seven')");
  run(table);
  run("delete from T_SYN_BASETABLE");
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
      "F_ISGO) values ('T_CODE', 5, -1, 'F_ID', 'int', 1)");
  const std::map<std::string, std::string> written = {
      {"bare", "1001"}, {"quoted", "'1001'"}, {"national", "N'1001'"}};
  for (const auto& [form, key] : written) {
    SCOPED_TRACE(form);
    run("delete from T_CODE; insert into T_CODE (F_ID, F_NAME) values (N'1001', N'old'), (N'007', N'old'), "
        "(N'42', N'local only'); update T_SYN_BASETABLE set SYS_CHANGE_VERSION = -1");
    sim.Reset();
    sim.Faults({{"SyncToClient", {{"keyForms", {{"T_CODE", form}}}}}});
    LogCapture log;
    SyncAllBaseTableToLocal(*db, *base);
    nlohmann::json calls = sim.Calls(kSyncToClient);
    ASSERT_EQ(calls.size(), 1u);
    std::set<std::string> keys;
    for (const nlohmann::json& r : calls[0]["replies"]) keys.insert(r["keyValue"].get<std::string>());
    EXPECT_EQ(keys.count(key), 1u) << calls[0]["replies"].dump();
    expectShopEqualsCentral("T_CODE");
    EXPECT_THAT(log.text(), HasSubstr("同步基础表[T_CODE]成功，本地数据[2], 新增[0], 删除[0]"));
  }
}

TEST_F(DownloadTest, ABrokenStreamAppliesNothing) {
  run("insert into T_ALL (F_ID) values (70), (71)");
  sim.Faults({{"SyncToClient", {{"breakAfter", 3}}}});
  LogCapture log;
  SyncAllBaseTableToLocal(*db, *base);
  SyncFirstTableToLocal(*db, *base);
  EXPECT_THAT(log.text(), HasSubstr("rpc error: code = Internal desc = stream broken after 3 records"));
  EXPECT_THAT(log.text(), HasSubstr("stream broken after 0 records"));
  EXPECT_THAT(log.text(), Not(HasSubstr("同步基础表[")));
  EXPECT_EQ(rows(*shop, "select F_ID from T_ALL order by F_ID"), "70;71");
  EXPECT_EQ(registryRow("T_ALL").SysChangeVersion, -1);
  EXPECT_EQ(registryRow("T_FIRST").IsGo, model::kFirstDownloadTable);
  EXPECT_THAT(spoolFiles(), IsEmpty());

  // The next pass brings the whole table.
  sim.Reset();
  SyncAllBaseTableToLocal(*db, *base);
  expectShopEqualsCentral("T_ALL");
  EXPECT_THAT(spoolFiles(), IsEmpty());
}

#ifdef __linux__
// The disk takes no more than `bytes` of any file this process writes (the
// kernel's file size limit, its signal ignored so that the write fails with
// "File too large"), until it goes.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};
#endif

// A spool that cannot be written (no working directory to create it in, a
// disk that fills up part-way through the stream) is an error of its table:
// nothing is applied, the watermark stays, no file is left, and the next
// pass brings the table.
TEST_F(DownloadTest, ASpoolThatCannotBeWrittenAppliesNothing) {
  const std::string table = "CREATE TABLE T_BIG (F_ID int NOT NULL PRIMARY KEY, F_TEXT nvarchar(2000) NULL)";
  runCentral(table + "; ALTER TABLE T_BIG ENABLE CHANGE_TRACKING");
  runCentral("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, Key_Col_Name, Key_Col_Type, F_ISGO) values "
             "('T_BIG', 5, 'F_ID', 'int', 1)");
  run(table);
  run("delete from T_SYN_BASETABLE");
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
      "F_ISGO) values ('T_BIG', 5, -1, 'F_ID', 'int', 1)");
  // Rows enough for the spool to outgrow every file the test has written.
  uintmax_t largest = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) largest = std::max(largest, e.file_size());
  }
  const uintmax_t limit = largest + (uintmax_t{64} << 10);
  const std::string text(1000, 'x');
  for (uintmax_t n = 0; n * 2000 < 2 * limit; n += 50) {
    std::string rows;
    for (uintmax_t i = n; i < n + 50; ++i) rows += (i > n ? ",(" : "(") + std::to_string(i) + ", N'" + text + "')";
    runCentral("insert into T_BIG (F_ID, F_TEXT) values " + rows);
  }
  run("insert into T_BIG (F_ID, F_TEXT) values (-1, N'local only')");

  struct Case {
    const char* what;
    std::string error;
    bool asked;  // the stream is opened (and then abandoned)
  };
  std::vector<Case> cases = {{"the working directory is gone", "错误信息：创建下载暂存文件 ", false}};
#ifdef __linux__
  cases.push_back({"the disk fills up part-way", "错误信息：写下载暂存文件 ", true});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim.Reset();
    LogCapture log;
    Error err;
    if (c.asked) {
#ifdef __linux__
      FileSizeLimit full(limit);
      err = SyncCheckBaseTableToLocal(*db, *base);
#endif
    } else {
      std::filesystem::create_directory(dir.path() / "gone");
      std::filesystem::current_path(dir.path() / "gone");
      std::filesystem::remove(dir.path() / "gone");
      err = SyncCheckBaseTableToLocal(*db, *base);
      std::filesystem::current_path(dir.path());
    }
    EXPECT_THAT(log.text(), HasSubstr("\terror\tservice/basetable_download.cpp:"));
    EXPECT_THAT(log.text(), HasSubstr("\t同步基础表暂存下载数据出错，表名 T_BIG " + c.error));
    EXPECT_THAT(err.Text(), HasSubstr(c.error.substr(std::string("错误信息：").size())));
    if (!c.asked) {
      EXPECT_THAT(requested(), IsEmpty());
    }
    EXPECT_EQ(rows(*shop, "select count(*) from T_BIG where F_ID = -1"), "1");
    EXPECT_EQ(registryRow("T_BIG").SysChangeVersion, -1);
    EXPECT_THAT(spoolFiles(), IsEmpty());
  }

  EXPECT_FALSE(SyncCheckBaseTableToLocal(*db, *base));
  expectShopEqualsCentral("T_BIG");
  EXPECT_THAT(spoolFiles(), IsEmpty());
}

// A spool read back damaged (cut short, or a record's bytes overwritten)
// applies nothing, whole table or changes: the apply reads every record
// before its first statement.
TEST_F(DownloadTest, ASpoolReadBackDamagedAppliesNothing) {
  run("insert into T_FIRST values ('L1', N'local')");
  auto record = [](const std::string& id) {
    basepb::BaseSqlMsg m;
    m.set_keyvalue("'" + id + "'");
    m.set_insertsql("insert into T_FIRST (F_ID,F_NAME) values('" + id + "',N'new')");
    m.set_updatesql("update T_FIRST set F_NAME=N'new' where F_ID = '" + id + "'");
    m.set_tablename("T_FIRST");
    m.set_keycolname("F_ID");
    m.set_keycoltype("string");
    m.set_maxverion(9);
    return m;
  };
  struct Case {
    const char* what;
    void (*damage)(const std::filesystem::path&);
    const char* error;
  } cases[] = {
      {"cut short",
       [](const std::filesystem::path& p) { std::filesystem::resize_file(p, std::filesystem::file_size(p) - 3); },
       "文件不完整，第3条记录"},
      {"a record overwritten",
       [](const std::filesystem::path& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(std::streamoff(std::filesystem::file_size(p) / 2));
         f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
       },
       "记录无法解析，第2条记录"},
  };
  for (const Case& c : cases) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (full ? ", whole table" : ", changes"));
      auto [spool, err] = DownloadSpool::Create(dir.path(), "T_FIRST");
      ASSERT_FALSE(err) << err.Text();
      for (const char* id : {"P1", "P2", "P3"}) ASSERT_FALSE(spool->Append(record(id)));
      ASSERT_FALSE(spool->Finish());
      c.damage(spool->path());
      auto [summary, aerr] = model::UpdateInsertLocalDb(*db, *spool, full);
      EXPECT_THAT(aerr.Text(), HasSubstr("读下载暂存文件 " + spool->path().string() + " 出错："));
      EXPECT_THAT(aerr.Text(), HasSubstr(c.error));
      EXPECT_EQ(summary, "");
      EXPECT_EQ(rows(*shop, "select F_ID from T_FIRST"), "L1");
      EXPECT_EQ(registryRow("T_FIRST").SysChangeVersion, -1);
      spool.reset();
      EXPECT_THAT(spoolFiles(), IsEmpty());
    }
  }
}

TEST_F(DownloadTest, AFirstDownloadTableBecomesAnUploadTable) {
  // One at a version is never fetched; one at -1 is, even when the server
  // has no row for it, and keeps -1 so that its first upload sends it whole.
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
      "F_ISGO) values ('T_LATER', 1, 5, 'F_ID', 'int', 3)");
  SyncFirstTableToLocal(*db, *base);
  EXPECT_EQ(requested(), std::vector<std::string>{"T_FIRST@-1"});
  EXPECT_EQ(registryRow("T_FIRST").IsGo, model::kUploadTable);
  EXPECT_EQ(registryRow("T_FIRST").SysChangeVersion, -1);
  EXPECT_EQ(registryRow("T_LATER").IsGo, model::kFirstDownloadTable);

  // With rows: applied, then the kind changes.
  run("update T_SYN_BASETABLE set F_ISGO = 3 where F_TABLENAME = 'T_FIRST'");
  runCentral("insert into T_FIRST values ('P1', N'现金'), ('P''2', N'card')");
  sim.Reset();
  LogCapture log;
  SyncFirstTableToLocal(*db, *base);
  expectShopEqualsCentral("T_FIRST");
  EXPECT_THAT(log.text(), HasSubstr("同步基础表[T_FIRST]成功，本地数据[0], 新增[2], 删除[0]"));
  EXPECT_EQ(registryRow("T_FIRST").IsGo, model::kUploadTable);
  EXPECT_EQ(registryRow("T_FIRST").SysChangeVersion, centralVersion("T_FIRST"));
}

// A registry row added without a watermark (NULL) is a table that has to
// come whole: the start-up passes pick it up as they pick up -1, and so do the
// periodic passes that take up its kind. Each fetch deletes the local row the
// server does not have and leaves the watermark at a number.
TEST_F(DownloadTest, AWatermarkLeftNullFetchesTheWholeTable) {
  run("delete from T_SYN_BASETABLE where F_TABLENAME in ('T_SHORT', 'T_OTHER')");
  runCentral("insert into T_FIRST values ('P1', N'现金'), ('P2', N'card')");
  struct Case {
    const char* pass;
    void (*run)(db::Database&, rpc::SynBaseTableServiceClient&);
    const char* table;
    int kind;
    const char* localOnlyRow;
    const char* asked;  // curVerion of GetNeedSyncTables, where the pass asks
  } cases[] = {
      {"start-up full pass", SyncAllBaseTableToLocal, "T_ALL", model::kDownloadTable, "(50)", nullptr},
      {"start-up first-download pass", SyncFirstTableToLocal, "T_FIRST", model::kFirstDownloadTable, "('L1')", nullptr},
      {"quick pass", SyncNeedTablesToLocal, "T_ALL", model::kDownloadTable, "(51)", "-1"},
      {"check pass", [](db::Database& d, rpc::SynBaseTableServiceClient& c) { (void)SyncCheckBaseTableToLocal(d, c); },
       "T_ALL", model::kDownloadTable, "(52)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pass);
    const std::string table = c.table;
    run("update T_SYN_BASETABLE set SYS_CHANGE_VERSION = NULL, F_ISGO = " + std::to_string(c.kind) +
        " where F_TABLENAME = '" + table + "'");
    run("insert into " + table + " (F_ID) values " + c.localOnlyRow);
    sim.Reset();
    c.run(*db, *base);
    EXPECT_EQ(requested(), std::vector<std::string>{table + "@-1"});
    if (c.asked != nullptr) {
      nlohmann::json asked = sim.Calls(kGetNeedSyncTables);
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_EQ(asked[0]["requests"][0]["curVerion"], c.asked);
    }
    expectShopEqualsCentral(table);
    EXPECT_EQ(rows(*shop, "select SYS_CHANGE_VERSION from T_SYN_BASETABLE where F_TABLENAME = '" + table + "'"),
              std::to_string(centralVersion(table)));
    EXPECT_EQ(registryRow(table).IsGo, c.kind == model::kFirstDownloadTable ? model::kUploadTable : c.kind);
  }
}

TEST_F(DownloadTest, TablesTheShopDoesNotDownloadAreNotFetched) {
  // The server names T_OTHER (an upload table here) and T_NONE (unknown).
  const int64_t mark = centralVersion("T_ALL");
  runCentral(
      "insert into T_OTHER values (1); CREATE TABLE T_NONE (F_ID int NOT NULL PRIMARY KEY); "
      "ALTER TABLE T_NONE ENABLE CHANGE_TRACKING; insert into T_NONE values (1); "
      "insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, Key_Col_Name, Key_Col_Type, F_ISGO) "
      "values ('T_NONE', 1, 'F_ID', 'int', 1)");
  run("update T_SYN_BASETABLE set SYS_CHANGE_VERSION = " + std::to_string(mark) + " where F_TABLENAME = 'T_ALL'");
  run("update T_SYN_BASETABLE set SYS_CHANGE_VERSION = 0 where F_TABLENAME = 'T_SHORT'");
  SyncNeedTablesToLocal(*db, *base);
  nlohmann::json asked = sim.Calls(kGetNeedSyncTables);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["requests"][0]["curVerion"], std::to_string(mark));
  EXPECT_EQ(asked[0]["replies"][0]["tables"], nlohmann::json::array({"T_OTHER", "T_NONE"}));
  EXPECT_TRUE(requested().empty());
  EXPECT_EQ(rows(*shop, "select count(*) from T_OTHER"), "0");
}

// One table's failure is logged and the next table follows; the check pass
// returns the last failure (a later success does not clear it), and nothing
// once every table goes through. A stream that breaks (here: a table the
// server does not offer) is logged and ends only its table.
TEST_F(DownloadTest, FailuresAreLoggedAndTheNextTableFollows) {
  // T_SHORT's second row does not fit the shop's column.
  runCentral("insert into T_SHORT values (1, 'abc'), (2, 'too long'), (3, 'xyz')");
  run("update T_SYN_BASETABLE set F_PRIORITY = 10 - F_PRIORITY where F_TABLENAME in ('T_ALL', 'T_SHORT')");
  run("insert into T_SYN_BASETABLE (F_TABLENAME, F_PRIORITY, SYS_CHANGE_VERSION, Key_Col_Name, Key_Col_Type, "
      "F_ISGO) values ('T_MISSING', 10, -1, 'F_ID', 'int', 1)");
  LogCapture log;
  Error err = SyncCheckBaseTableToLocal(*db, *base);
  EXPECT_THAT(log.text(), HasSubstr("rpc error: code = NotFound desc = table T_MISSING is not offered"));
  EXPECT_THAT(log.text(), HasSubstr("同步基础表出错，表名 T_SHORT 错误信息：同步基础表时插入信息失败： insert into "
                                    "T_SHORT (F_ID,F_NAME) values(2,'too long') 错误: "));
  EXPECT_THAT(err.Text(), HasSubstr("同步基础表时插入信息失败： insert into T_SHORT"));
  EXPECT_EQ(requested(), (std::vector<std::string>{"T_MISSING@-1", "T_SHORT@-1", "T_ALL@-1"}));
  expectShopEqualsCentral("T_ALL");
  EXPECT_EQ(rows(*shop, "select F_ID from T_SHORT"), "1");
  EXPECT_EQ(registryRow("T_SHORT").SysChangeVersion, -1);
  EXPECT_THAT(spoolFiles(), IsEmpty());

  // Mended at the server, the next download repeats the first row as an
  // update.
  runCentral("update T_SHORT set F_NAME = 'ok' where F_ID = 2");
  EXPECT_FALSE(SyncCheckBaseTableToLocal(*db, *base));
  EXPECT_THAT(log.text(), HasSubstr("同步基础表[T_SHORT]成功，本地数据[1], 新增[2], 删除[0]"));
  expectShopEqualsCentral("T_SHORT");

  // Without a connection no stream opens: each table fails at once.
  rpc::SynBaseTableServiceClient disconnected(nullptr);
  err = SyncCheckBaseTableToLocal(*db, disconnected);
  EXPECT_EQ(err.Text(), "rpc: the connection is not open");
}

}  // namespace
}  // namespace tenvo::service
