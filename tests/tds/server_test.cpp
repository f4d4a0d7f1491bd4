// shopdb-server as a process: its command line, its start-up and its stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo {
namespace {

using ::testing::HasSubstr;
using testing::Process;
using testing::ScratchDir;
using testing::ShopDbServer;
using testing::ShopDbServerBinary;

// A refused command line has to show three things: exit code 2, the usage text on stderr and an
// empty stdout. The database file must not appear either.
TEST(ShopDbServerProcess, WrongUsageExitsWithTwo) {
  ScratchDir dir;
  // Apart from the empty one, each case spoils one thing in an otherwise complete command line, so
  // the exit code can be traced to that argument. Port 0 is not what fails here: the later tests
  // start the server with it.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--db", "shop.db", "--port", "0", "--user", "sa"},                         // no password
      {"--db", "shop.db", "--port", "x", "--user", "sa", "--password", "p"},      // port not a number
      {"--db", "shop.db", "--port", "70000", "--user", "sa", "--password", "p"},  // port out of range
      {"--db", "shop.db", "--port", "0", "--user", "sa", "--password", "p", "--listen", "0.0.0.0"},
      {"--db", "shop.db", "--port", "0", "--user", "sa", "--password"},  // value missing
      {"--db", "shop.db", "--port", "0", "--user", "sa", "--password", "p", "--login-timeout", "0"},
      {"--db", "shop.db", "--port", "0", "--user", "sa", "--password", "p", "--max-request", "1k"},
  };
  for (const auto& args : cases) {
    Process p(ShopDbServerBinary(), args, dir.path());
    EXPECT_EQ(p.Wait(10000), 2) << ::testing::PrintToString(args);
    EXPECT_THAT(p.Stderr(), HasSubstr("usage: shopdb-server --db FILE --port N"));
    EXPECT_EQ(p.Stdout(), "");
  }
  // Checked once after all cases: a refused command line must end the process before it creates
  // the database named by --db.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "shop.db"));
}

TEST(ShopDbServerProcess, LoadsItsSchemaAndRefusesABrokenOne) {
  ScratchDir dir;
  ShopDbServer server(dir.path() / "shop.db", "sa", "pw",
                      testing::ShopDbFixturesDir() / "shop_schema.sql");
  ASSERT_TRUE(server.ready()) << server.process().Stderr();
  auto [odbc, err] = db::OdbcDatabase::Open(server.ConnectionString());
  ASSERT_FALSE(err) << err.Text();
  // The query fails if the schema script did not create the table, so the error check carries the
  // proof. count(*) gives one row even for an empty table.
  auto [t, qerr] = db::QueryAll(*odbc, "SELECT count(*) FROM T_SYN_BASETABLE");
  ASSERT_FALSE(qerr) << qerr.Text();
  EXPECT_EQ(t.rows.size(), 1u);

  // The first batch is valid and the second, after GO, names a table that does not exist, so the
  // failure comes in the middle of the script.
  testing::WriteFile(dir.path() / "broken.sql", "CREATE TABLE T_A (F int)\nGO\nSELECT * FROM T_MISSING\n");
  Process broken(ShopDbServerBinary(),
                 {"--db", (dir.path() / "other.db").string(), "--port", "0", "--user", "sa", "--password", "pw",
                  "--schema", (dir.path() / "broken.sql").string()},
                 dir.path());
  // A failed start exits with 1, apart from the 2 of wrong usage, and must come before the server
  // announces that it is listening.
  EXPECT_EQ(broken.Wait(10000), 1);
  EXPECT_THAT(broken.Stderr(), HasSubstr("Invalid object name 'T_MISSING'"));
  EXPECT_THAT(broken.Stdout(), ::testing::Not(HasSubstr("listening")));
}

// The pid of this process's child running `program` (Process keeps it to
// itself), from /proc; 0 when there is none.
pid_t childPid(const std::string& program) {
  // The first match is returned, so the caller should have just one such child running.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = testing::ReadFile(entry.path() / "stat");
    // The stat line reads like "1234 (shopdb-server) S 1200 ...". The name may itself contain
    // parentheses, so it runs from the first '(' to the last ')', and the state and parent pid are
    // read after that.
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid()) continue;
    // Linux cuts the name in stat to 15 characters, so the wanted name is cut the same way before
    // comparing.
    if (stat.substr(open + 1, close - open - 1) == program.substr(0, 15)) return std::stoi(name);
  }
  return 0;
}

// SIGTERM closes the listener and the connections; what a connection left
// uncommitted is rolled back, and the server exits with 0.
TEST(ShopDbServerProcess, StopsCleanlyOnSigterm) {
  ScratchDir dir;
  const auto file = dir.path() / "shop.db";
  {
    // The inner scope closes this in-process handle before the server opens the same file.
    auto [shop, err] = shopdb::ShopDatabase::Open(file.string());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(shop->RunScript("CREATE TABLE T_X (F_ID int NOT NULL PRIMARY KEY)"));
  }
  ShopDbServer server(file, "sa", "pw");
  ASSERT_TRUE(server.ready()) << server.process().Stderr();
  auto [odbc, err] = db::OdbcDatabase::Open(server.ConnectionString());
  ASSERT_FALSE(err) << err.Text();
  auto [tx, terr] = odbc->Begin();
  ASSERT_FALSE(terr) << terr.Text();
  // Row 1 stays uncommitted in the open transaction when the signal arrives.
  ASSERT_FALSE(tx->Exec("INSERT INTO T_X VALUES (1)").err);

  pid_t pid = childPid("shopdb-server");
  // This must stop the test when no child was found: kill with pid 0 would signal the test's own
  // process group.
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  // The exit is awaited before the file is opened again, so the count below sees what the stopped
  // server left behind.
  EXPECT_EQ(server.process().Wait(30000), 0) << server.process().Stderr();
  EXPECT_THAT(server.process().Stderr(), HasSubstr("stopped"));

  // The connection is gone and so is what it had not committed.
  EXPECT_TRUE(tx->Exec("INSERT INTO T_X VALUES (2)").err);
  auto [shop, oerr] = shopdb::ShopDatabase::Open(file.string());
  ASSERT_FALSE(oerr) << oerr.Text();
  auto [t, qerr] = db::QueryAll(*shop, "SELECT count(*) FROM T_X");
  ASSERT_FALSE(qerr) << qerr.Text();
  // Zero rows: row 1 was rolled back and row 2 was refused on the dead connection.
  EXPECT_EQ(t.rows, std::vector<db::Row>{{db::Int(0)}});
  // Nothing listens any more.
  auto [again, aerr] = db::OdbcDatabase::Open(server.ConnectionString(), db::OdbcOptions{{}, 5});
  EXPECT_TRUE(aerr);
}

}  // namespace
}  // namespace tenvo
