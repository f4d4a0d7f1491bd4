// The script runner (`migrate::DBMigrate::Run`) over N small scripts, upward
// and then downward, through the ODBC backend to the emulator's TDS endpoint
// (`shopdb-server`), as an upgrade runs them. Each script is one transaction
// of two statements and its gorp_migrations row. Best of three runs.
//   ./build/bench/migrate_bench [scripts]          (default: 1000)
//   ./build/bench/migrate_bench --in-process [scripts]   (the emulator without ODBC)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/odbc_database.h"
#include "migrate/dbmigrate.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace {

using namespace tenvo;
using Clock = std::chrono::steady_clock;

void check(const Error& err, const char* what) {
  if (err) throw std::runtime_error(std::string(what) + ": " + err.Text());
}

void writeScripts(int count) {
  for (int i = 1; i <= count; ++i) {
    const std::string id = std::to_string(i);
    testing::WriteFile("sqls/" + id + "_bench.sql",
                       "-- +migrate Up\n"
                       "insert into T_BENCH_MIG (F_ID, F_NAME) values (" + id + ", N'脚本 " + id + "')\n"
                       "GO\n"
                       "update T_BENCH_MIG set F_COUNT = F_COUNT + 1 where F_ID = " + id + ";\n"
                       "-- +migrate Down\n"
                       "delete from T_BENCH_MIG where F_ID = " + id + ";\n");
  }
}

double timedRun(db::Database& db, bool down) {
  migrate::DBMigrate m;
  m.Db = &db;
  m.IsDownDir = down;
  m.MigrateDir = "sqls";
  const auto start = Clock::now();
  check(m.Run(), down ? "downward run" : "upward run");
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool inProcess = false;
  int scripts = 1000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--in-process") == 0) {
      inProcess = true;
    } else {
      scripts = std::atoi(argv[i]);
    }
  }
  try {
    testing::ScratchDir dir;
    auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "bench.db").string());
    check(err, "open");
    check(shop->RunScript("CREATE TABLE T_BENCH_MIG (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(50) NULL, "
                          "F_COUNT int NOT NULL DEFAULT 0)"),
          "schema");
    writeScripts(scripts);

    std::unique_ptr<testing::ShopDbServer> server;
    std::unique_ptr<db::Database> odbc;
    if (!inProcess) {
      server = std::make_unique<testing::ShopDbServer>(dir.path() / "bench.db", "sa", "bench-pw");
      if (!server->ready()) throw std::runtime_error("shopdb-server did not start: " + server->process().Stderr());
      auto [opened, oerr] = db::OdbcDatabase::Open(server->ConnectionString());
      check(oerr, "odbc");
      odbc = std::move(opened);
    }
    db::Database& db = inProcess ? static_cast<db::Database&>(*shop) : *odbc;

    double bestUp = 1e300, bestDown = 1e300;
    for (int run = 0; run < 3; ++run) {
      bestUp = std::min(bestUp, timedRun(db, false));
      bestDown = std::min(bestDown, timedRun(db, true));
    }
    std::printf("%s, %d scripts\n", inProcess ? "emulator in-process" : "ODBC -> shopdb-server", scripts);
    std::printf("upward:   %.3f s  %.0f scripts/s\n", bestUp, scripts / bestUp);
    std::printf("downward: %.3f s  %.0f scripts/s\n", bestDown, scripts / bestDown);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "migrate_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
