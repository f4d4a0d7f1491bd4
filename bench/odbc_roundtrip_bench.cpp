// Statement round trips through the service's ODBC backend to the SQL Server
// emulator's TDS endpoint, against the emulator in-process as a reference.
//   ./build/bench/odbc_roundtrip_bench
#include <benchmark/benchmark.h>

#include <memory>

#include "db/odbc_database.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace {

using namespace tenvo;

constexpr const char* kSchema =
    "CREATE TABLE T_BENCH (F_ID int NOT NULL PRIMARY KEY, F_NAME nvarchar(50) NULL, F_PRICE money NULL)";

struct Fixture {
  Fixture() {
    auto [opened, err] = shopdb::ShopDatabase::Open((dir.path() / "bench.db").string());
    if (err) throw std::runtime_error(err.Text());
    emulator = std::move(opened);
    if (Error e = emulator->RunScript(kSchema)) throw std::runtime_error(e.Text());
    for (int i = 0; i < 1000; ++i) {
      const db::Params row = {db::Int(i), db::Str("goods " + std::to_string(i)), db::Value(db::Decimal{"12.5"})};
      if (Error e = emulator->Exec("INSERT INTO T_BENCH VALUES (?, ?, ?)", row).err) throw std::runtime_error(e.Text());
    }
    server = std::make_unique<testing::ShopDbServer>(dir.path() / "bench.db", "sa", "bench-pw");
    if (!server->ready()) throw std::runtime_error("shopdb-server did not start");
    auto [odbc, oerr] = db::OdbcDatabase::Open(server->ConnectionString());
    if (oerr) throw std::runtime_error(oerr.Text());
    this->odbc = std::move(odbc);
  }
  testing::ScratchDir dir;
  std::unique_ptr<shopdb::ShopDatabase> emulator;
  std::unique_ptr<testing::ShopDbServer> server;
  std::unique_ptr<db::OdbcDatabase> odbc;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

db::Database& backend(int which) {
  return which == 0 ? static_cast<db::Database&>(*fixture().odbc) : *fixture().emulator;
}

void BM_SelectOne(benchmark::State& state) {
  db::Database& db = backend(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto [table, err] = db::QueryAll(db, "select 1");
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SelectByKey(benchmark::State& state) {
  db::Database& db = backend(static_cast<int>(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    auto [table, err] =
        db::QueryAll(db, "select F_ID, F_NAME, F_PRICE from T_BENCH where F_ID = ?", {db::Int(i++ % 1000)});
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateByKey(benchmark::State& state) {
  db::Database& db = backend(static_cast<int>(state.range(0)));
  int64_t i = 0;
  for (auto _ : state) {
    auto [n, err] = db.Exec("update T_BENCH set F_NAME = ? where F_ID = ?",
                            {db::Str("renamed"), db::Int(i++ % 1000)});
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SelectAllRows(benchmark::State& state) {
  db::Database& db = backend(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto [table, err] = db::QueryAll(db, "select * from T_BENCH");
    if (err) state.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(table);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}

// Argument 0: ODBC through the TDS endpoint; 1: the emulator in-process.
BENCHMARK(BM_SelectOne)->Arg(0)->Arg(1);
BENCHMARK(BM_SelectByKey)->Arg(0)->Arg(1);
BENCHMARK(BM_UpdateByKey)->Arg(0)->Arg(1);
BENCHMARK(BM_SelectAllRows)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
