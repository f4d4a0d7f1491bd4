/*
 * Checks how ClientAppVersion stores one row per published kind and reads it back. Save looks the
 * kind up first, inserts when there is no row and otherwise updates the stored one, replaces the
 * published address with one built from the given host and file, and then hands the row and the
 * write's error to a callback. The tests record those callbacks, compare them with the table, and
 * use FailingDatabase to break either the lookup or the write.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/client_app_version.h"
#include "model/row_read.h"
#include "model_fixture.h"
#include "support/client_app_version_table.h"
#include "support/test_support.h"

namespace tenvo::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FailingDatabase;
using testing::ShopDbTest;

// Starts with a slash, and Save puts another between host and file, so the stored addresses below
// have a double slash.
constexpr const char* kTorvoFile = "/file/2.2.2/TORVO服务器/update.inf";

// What a save handed to its callback.
struct Calls {
  // The row is copied because the callback gets it by reference; the handle is kept as a pointer
  // so that a test can compare it with the one the model was given.
  struct Call {
    db::Executor* db;
    ClientAppVersion row;
    std::string written;  // the write's error text
  };
  std::vector<Call> seen;
  // The returned callback holds this object's address, so the Calls must outlive the Save that
  // uses it.
  ClientAppVersion::FuncCall record() {
    return [this](db::Executor* db, const ClientAppVersion& row, const Error& written) {
      seen.push_back({db, row, written.Text()});
    };
  }
};

class ClientAppVersionTest : public ShopDbTest {
 protected:
  void SetUp() override {
    ShopDbTest::SetUp();
    if (HasFatalFailure()) return;
    run(tenvo::testing::kClientAppVersionTableSql);
  }

  // Builds a record as a publisher would send it. The values are derived from uid and version, so
  // a test can tell which release a stored column came from, and the address differs from the
  // local one that Save must put in its place.
  static ClientAppVersion published(const std::string& uid, const std::string& ver) {
    ClientAppVersion p;
    p.UID = uid;
    p.ClientUID = "client-" + uid;
    p.Kind = kKindTorvoServer;
    p.UpdateVer = ver;
    p.UpdateURL = "http://vendor.example/packages/" + ver + ".rar";
    p.UpdateDate = db::DateTime{{2026, 12, 1}, {8, 30, 0, 0}};
    p.CheckSum = "sum-" + ver;
    p.UpdateMessage = "修复了 " + ver + " 的问题";
    return p;
  }

  std::vector<std::string> uids() {
    // Sorted, so callers can compare with ElementsAre, which is strict about order.
    auto [t, err] = db::QueryAll(*db, "select uid from client_app_version order by uid");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const db::Row& r : t.rows) out.push_back(textOf(r[0]));
    return out;
  }
};

TEST_F(ClientAppVersionTest, SaveInsertsThePublishedRecordThenUpdatesItsKindInPlace) {
  ClientAppVersion model(db.get());
  Calls calls;
  tenvo::testing::LogCapture log;
  auto [first, err] = model.Save(published("u-1", "2.2.2"), kTorvoFile, ":1357", calls.record());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(first.UID, "u-1");
  EXPECT_EQ(first.UpdateURL, std::string(":1357/") + kTorvoFile);  // ":1357//file/2.2.2/..."

  auto [stored, gerr] = model.GetByKind(kKindTorvoServer);
  ASSERT_FALSE(gerr) << gerr.Text();
  EXPECT_EQ(stored.UID, "u-1");
  EXPECT_EQ(stored.ClientUID, "client-u-1");
  EXPECT_EQ(stored.UpdateVer, "2.2.2");
  EXPECT_EQ(stored.UpdateURL, ":1357//file/2.2.2/TORVO服务器/update.inf");
  EXPECT_EQ(stored.CheckSum, "sum-2.2.2");
  EXPECT_EQ(stored.UpdateMessage, "修复了 2.2.2 的问题");
  EXPECT_EQ(rfc3339Of(stored.UpdateDate), "2026-12-01T08:30:00Z");

  // A newer release of the same kind: the row keeps its uid, client uid and kind.
  ClientAppVersion newer = published("u-2", "2.2.3");
  // The stored row has a date by now, so the null read back below shows that the update overwrites
  // the column instead of skipping an empty value.
  newer.UpdateDate = db::Null();
  auto [second, serr] = model.Save(newer, "/file/2.2.3/TORVO服务器/update.inf", "127.0.0.1:8080", calls.record());
  ASSERT_FALSE(serr) << serr.Text();
  // One row is left: u-2 was matched by kind and its uid dropped in favour of the stored u-1.
  EXPECT_THAT(uids(), ElementsAre("u-1"));
  auto all = model.GetAll();
  ASSERT_FALSE(all.err) << all.err.Text();
  ASSERT_EQ(all.value.size(), 1u);
  const ClientAppVersion& row = all.value[0];
  EXPECT_EQ(row.UID, "u-1");
  EXPECT_EQ(row.ClientUID, "client-u-1");
  EXPECT_EQ(row.Kind, kKindTorvoServer);
  EXPECT_EQ(row.UpdateVer, "2.2.3");
  EXPECT_EQ(row.UpdateURL, "127.0.0.1:8080//file/2.2.3/TORVO服务器/update.inf");
  EXPECT_TRUE(db::IsNull(row.UpdateDate));
  EXPECT_EQ(row.CheckSum, "sum-2.2.3");
  EXPECT_EQ(row.UpdateMessage, "修复了 2.2.3 的问题");

  // The callback saw the handle and each row as saved.
  ASSERT_EQ(calls.seen.size(), 2u);
  EXPECT_EQ(calls.seen[0].db, db.get());
  EXPECT_EQ(calls.seen[0].row.UID, "u-1");
  EXPECT_EQ(calls.seen[0].written, "");
  EXPECT_EQ(calls.seen[1].row.UID, "u-1");
  EXPECT_EQ(calls.seen[1].row.UpdateVer, "2.2.3");
  EXPECT_EQ(calls.seen[1].written, "");
  EXPECT_EQ(second.UpdateURL, row.UpdateURL);
  // What a saved package means is the package download's to say.
  EXPECT_EQ(log.text(), "");
}

TEST_F(ClientAppVersionTest, FailedWriteIsReturnedAndStillCalledBackWithIt) {
  const struct {
    const char* name;
    const char* failing;
    // Decides which write Save attempts: a row of the kind leads to the update, none to the
    // insert. The failing text must name that same statement.
    bool rowBefore;
  } cases[] = {
      {"insert", "insert into client_app_version", false},
      {"update", "update client_app_version", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("delete from client_app_version");
    if (c.rowBefore) {
      run("insert into client_app_version (uid, kind, update_ver) values ('u-0', 'Tenvo', '2.2.0')");
    }
    FailingDatabase failing(*db, c.failing);
    ClientAppVersion model(&failing);
    ClientAppVersion p = published("u-9", "2.2.9");
    p.Kind = kKindTenvo;
    Calls calls;
    tenvo::testing::LogCapture log;
    // This file has no leading slash, so the address comes out with a single one.
    auto [row, err] = model.Save(p, "file/2.2.9/Tenvo/tenvo-sync.exe", ":1357", calls.record());
    EXPECT_THAT(err.Text(), HasSubstr(std::string("injected failure on ") + c.failing));
    EXPECT_EQ(log.text(), "");
    ASSERT_EQ(calls.seen.size(), 1u);
    EXPECT_EQ(calls.seen[0].db, &failing);
    // Even when the update fails, the row handed over already has the stored uid, since that comes
    // from the lookup before the write.
    EXPECT_EQ(calls.seen[0].row.UID, c.rowBefore ? "u-0" : "u-9");
    EXPECT_EQ(calls.seen[0].row.UpdateVer, "2.2.9");
    EXPECT_EQ(calls.seen[0].written, err.Text());
    EXPECT_EQ(row.UpdateURL, ":1357/file/2.2.9/Tenvo/tenvo-sync.exe");
    // Read through the working handle to see what the table really holds: the old 2.2.0 after a
    // failed update, and no row, hence an empty version, after a failed insert.
    EXPECT_EQ(ClientAppVersion(db.get()).GetByKind(kKindTenvo).value.UpdateVer, c.rowBefore ? "2.2.0" : "");
  }
}

TEST_F(ClientAppVersionTest, LookupErrorReturnsBeforeAnythingElse) {
  FailingDatabase failing(*db, "from client_app_version");
  Calls calls;
  tenvo::testing::LogCapture log;
  // Save may go on to insert only when the lookup says not found. Any other lookup error must end
  // it with no write and no callback, because a row of that kind might exist and an insert would
  // add a second one.
  auto [row, err] = ClientAppVersion(&failing).Save(published("u-1", "2.2.2"), kTorvoFile, ":1357", calls.record());
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.IsNotFound());
  EXPECT_EQ(row.UID, "");
  EXPECT_THAT(uids(), IsEmpty());
  EXPECT_EQ(log.text(), "");
  EXPECT_THAT(calls.seen, IsEmpty());
}

TEST_F(ClientAppVersionTest, Lookups) {
  ClientAppVersion model(db.get());
  // A single lookup reports a missing row as not found, whereas GetAll on an empty table is a
  // success with an empty list.
  EXPECT_TRUE(model.GetByKind(kKindTenvo).err.IsNotFound());
  auto none = model.GetAll();
  EXPECT_FALSE(none.err);
  EXPECT_THAT(none.value, IsEmpty());

  run("insert into client_app_version (uid, client_uid, kind, update_ver, update_url, update_date) values "
      "('a', NULL, 'Tenvo', '2.2.1', ':1357/file/a.exe', NULL), "
      "('b', 'c', 'TORVO服务器', '2.2.2', ':1357//file/2.2.2/TORVO服务器/update.inf', '2026-12-01 08:30:00')");
  auto tenvo = model.GetByKind(kKindTenvo);
  ASSERT_FALSE(tenvo.err) << tenvo.err.Text();
  EXPECT_EQ(tenvo.value.UID, "a");
  EXPECT_EQ(tenvo.value.ClientUID, "");
  // The record read back carries the model's handle, and the NULL client_uid above became an empty
  // string.
  EXPECT_EQ(tenvo.value.Db, db.get());
  EXPECT_EQ(model.GetByKindAndVer(kKindTorvoServer, "2.2.2").value.UID, "b");
  // The kind exists but with version 2.2.2, so both columns have to match.
  EXPECT_TRUE(model.GetByKindAndVer(kKindTorvoServer, "2.2.1").err.IsNotFound());
  EXPECT_TRUE(model.GetByKind("Other").err.IsNotFound());
  EXPECT_EQ(model.GetAll().value.size(), 2u);

  // With the table gone the lookup must give an error other than not found, the distinction on
  // which Save chooses between inserting and giving up.
  run("drop table client_app_version");
  auto broken = model.GetByKind(kKindTenvo);
  EXPECT_TRUE(broken.err);
  EXPECT_FALSE(broken.err.IsNotFound());
  EXPECT_TRUE(model.GetAll().err);
}

}  // namespace
}  // namespace tenvo::model
