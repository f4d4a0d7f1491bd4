// Applying server rows: a full-table download of N rows of the 8-column table
// applied through the ODBC backend to the emulator's TDS endpoint
// (`shopdb-server`), in chunks of batches (the default) and one record at a
// time (the reference), in one run. The records are what a server sends for
// the whole table: an insert and an update statement per row, made from a
// source table by row-to-SQL. Before each run the local table holds 90% of
// the rows (they are updated), lacks 10% (inserted) and has 5% more that the
// server did not send (deleted at the end).
//   ./build/bench/apply_bench [rows ...]          (default: 10000 100000)
//   ./build/bench/apply_bench --batched-only [rows ...]
//   ./build/bench/apply_bench --in-process [rows ...]   (the emulator without ODBC)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "bench_table.h"
#include "db/odbc_database.h"
#include "model/apply.h"
#include "model/sqlgen.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace {

using namespace tenvo;
using Clock = std::chrono::steady_clock;
namespace basepb = ::syn::base::table;

constexpr int64_t kVersion = 42;

// The records of rows [0, rows) of the source table, for T_BENCH.
std::vector<basepb::BaseSqlMsg> records(shopdb::ShopDatabase& shop, int rows) {
  const std::string source = "T_SRC" + std::to_string(rows);
  bench::fillEmulator(shop, source, 0, rows);
  basepb::UpdateTableMsg msg;
  msg.set_tablename("T_BENCH");
  msg.set_keycolname("F_ID");
  msg.set_keycoltype("int");
  auto [list, err] = model::CreateInsertUpdateSQLList(shop, msg, "select * from " + source + " order by F_ID", kVersion);
  bench::check(err, "records");
  return list;
}

// T_BENCH as a shop holds it before the download.
void prepare(shopdb::ShopDatabase& shop, int rows) {
  bench::check(shop.RunScript("delete from T_BENCH; update T_SYN_BASETABLE set SYS_CHANGE_VERSION = -1"), "reset");
  bench::fillEmulator(shop, "T_BENCH", rows / 10, rows + rows / 20, false);
}

struct Run {
  double seconds;
  std::string summary;
};

Run apply(db::Database& db, shopdb::ShopDatabase& shop, const std::vector<basepb::BaseSqlMsg>& list, int rows,
          bool batched) {
  prepare(shop, rows);
  model::ApplyOptions options;
  options.batched = batched;
  auto start = Clock::now();
  auto [summary, err] = model::UpdateInsertLocalDb(db, list, true, options);
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  bench::check(err, batched ? "batched apply" : "one-by-one apply");
  auto [count, cerr] = db::QueryAll(shop, "select count(*), min(F_ID), max(F_ID) from T_BENCH");
  bench::check(cerr, "count");
  const std::string got = db::AsText(count.rows[0][0]) + " " + db::AsText(count.rows[0][1]) + " " +
                          db::AsText(count.rows[0][2]);
  const std::string want = std::to_string(rows) + " 0 " + std::to_string(rows - 1);
  if (got != want) throw std::runtime_error("T_BENCH holds " + got + " (count, min, max), not " + want);
  return {s, summary};
}

}  // namespace

int main(int argc, char** argv) {
  bool reference = true;
  bool inProcess = false;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--batched-only") == 0) {
      reference = false;
    } else if (std::strcmp(argv[i], "--in-process") == 0) {
      inProcess = true;
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {10000, 100000};
  try {
    testing::ScratchDir dir;
    auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
    bench::check(err, "open");
    bench::check(shop->RunScript("CREATE TABLE T_SYN_BASETABLE (F_TABLENAME varchar(50) NOT NULL PRIMARY KEY, "
                                 "F_LASTDATETIME datetime NULL, SYS_CHANGE_VERSION bigint NULL); "
                                 "insert into T_SYN_BASETABLE (F_TABLENAME, SYS_CHANGE_VERSION) values ('T_BENCH', -1); "
                                 "CREATE TABLE T_BENCH " +
                                 std::string(bench::kBenchColumns)),
                 "schema");
    testing::ShopDbServer server(dir.path() / "shop.db", "sa", "bench-pw");
    if (!server.ready()) throw std::runtime_error("shopdb-server did not start: " + server.process().Stderr());
    auto [odbc, oerr] = db::OdbcDatabase::Open(server.ConnectionString());
    bench::check(oerr, "odbc");
    db::Database& target = inProcess ? static_cast<db::Database&>(*shop) : *odbc;

    std::printf("full-table download through ODBC to shopdb-server, 8 columns; 90%% updated, 10%% inserted, "
                "5%% more deleted\n\n");
    std::printf("| %8s | %-20s | %9s | %12s | %s\n", "rows", "way", "time", "rate", "summary");
    double batched10k = 0;
    for (int rows : sizes) {
      const std::vector<basepb::BaseSqlMsg> list = records(*shop, rows);
      size_t bytes = 0;
      for (const basepb::BaseSqlMsg& m : list) bytes += m.SpaceUsedLong();
      std::printf("| %8d | records held         | %6.1f MB | %7zu bytes a row\n", rows, bytes / 1e6,
                  bytes / static_cast<size_t>(rows));
      Run b = apply(target, *shop, list, rows, true);
      std::printf("| %8d | %-20s | %7.2f s | %7.0f rows/s | %s\n", rows, "batched (default)", b.seconds,
                  rows / b.seconds, b.summary.c_str());
      std::fflush(stdout);
      if (rows == 10000) batched10k = b.seconds;
      if (rows == 100000 && batched10k > 0) {
        std::printf("|          | 100k / 10k           | %7.2f x |\n", b.seconds / batched10k);
      }
      if (reference) {
        Run r = apply(target, *shop, list, rows, false);
        std::printf("| %8d | %-20s | %7.2f s | %7.0f rows/s | %s\n", rows, "one record at a time", r.seconds,
                    rows / r.seconds, r.summary.c_str());
        std::printf("|          | batched speed-up     | %7.2f x |\n", r.seconds / b.seconds);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "apply_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
