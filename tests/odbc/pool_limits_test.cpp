// The connection pool as the server sees it: the service's ODBC backend against
// the emulator's TDS endpoint, with more callers than the pool may serve.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace tenvo::db {
namespace {

using tenvo::testing::ScratchDir;
using tenvo::testing::ShopDbServer;

// Established TCP connections to 127.0.0.1:port, counted on the server's side
// from /proc/net/tcp (local address = the server's port).
int serverSideConnections(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  int count = 0;
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state;
    fields >> slot >> localAddr >> remoteAddr >> state;
    if (state == "01" && localAddr.size() > 5 && localAddr.substr(localAddr.size() - 5) == wanted) {
      ++count;
    }
  }
  return count;
}

TEST(OdbcPoolAgainstServer, NeverMoreThanFiveConnectionsAndTheRestWait) {
  ScratchDir dir;
  {
    auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(shop->RunScript("CREATE TABLE T_X (F_ID int NOT NULL PRIMARY KEY)\n"
                                 "INSERT INTO T_X VALUES (1), (2)"));
  }
  ShopDbServer server(dir.path() / "shop.db", "sa", "pw-pool");
  ASSERT_TRUE(server.ready()) << server.process().Stderr();
  auto [db, err] = OdbcDatabase::Open(server.ConnectionString());
  ASSERT_FALSE(err) << err.Text();

  // Eight callers each hold an unread result (and so a connection) until
  // released; only five can hold one at a time.
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  int done = 0;
  bool release = false;
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto [rows, qerr] = db->Query("select F_ID from T_X");
      ASSERT_FALSE(qerr) << qerr.Text();
      std::unique_lock<std::mutex> lock(mu);
      ++holding;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      --holding;
      lock.unlock();
      rows.reset();
      lock.lock();
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding == 5; }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a 6th would have come by now
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(holding, 5);
  }
  EXPECT_EQ(serverSideConnections(server.port()), 5);
  EXPECT_EQ(db->Stats().open, 5);

  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock<std::mutex> lock(mu);
    // The three waiting callers get their turn as the others let go.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == 8; }));
  }
  for (std::thread& t : callers) t.join();
  EXPECT_LE(serverSideConnections(server.port()), 1);  // one idle connection is kept
  EXPECT_EQ(db->Stats().idle, 1);
}

}  // namespace
}  // namespace tenvo::db
