// The emulator's cost per statement, in-process: the statements a server
// sends for a download (row-to-SQL's keyed insert and update of the 8-column
// table, every one a different text with its own key and values) run one
// batch each on a Connection, and the same records as the batched apply sends
// them (500 records a batch, each behind an existence guard). Best of three
// runs; every run inside one transaction, so that commits are not timed.
// The process's CPU time is shown beside the wall-clock time: the work is
// all CPU, and on a shared machine the wall clock also counts the waits for
// a core.
//   ./build/bench/shopdb_statement_bench [rows]   (default 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "bench_table.h"
#include "model/sqlgen.h"
#include "shopdb/connection.h"
#include "shopdb/shopdb.h"
#include "support/test_support.h"

namespace {

using namespace tenvo;
using Clock = std::chrono::steady_clock;
namespace basepb = ::syn::base::table;

void run(shopdb::Connection& c, const std::string& sql) {
  shopdb::BatchResult r = c.Execute(sql);
  if (r.error) throw std::runtime_error(r.error.message + " in: " + sql.substr(0, 200));
}

double cpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct Cost {
  double wall = 1e9, cpu = 1e9;  // seconds per statement (or per record)
};

// The best of three runs of `each` over the records, after `reset`.
template <class Reset, class Each>
Cost best(shopdb::Connection& c, size_t count, Reset reset, Each each) {
  Cost out;
  for (int round = 0; round < 3; ++round) {
    reset();
    run(c, "BEGIN TRAN");
    auto start = Clock::now();
    double cpuStart = cpuSeconds();
    each();
    double cpu = cpuSeconds() - cpuStart;
    out.wall =
        std::min(out.wall, std::chrono::duration<double>(Clock::now() - start).count() / static_cast<double>(count));
    out.cpu = std::min(out.cpu, cpu / static_cast<double>(count));
    run(c, "COMMIT");
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (argc > 2 || rows <= 0) {
    std::cerr << "usage: shopdb_statement_bench [rows]   (a positive number, default 20000)\n";
    return 2;
  }
  try {
    testing::ScratchDir dir;
    const std::string file = (dir.path() / "shop.db").string();
    std::vector<basepb::BaseSqlMsg> list;
    {
      auto [shop, err] = shopdb::ShopDatabase::Open(file);
      bench::check(err, "open");
      bench::fillEmulator(*shop, "T_SRC", 0, rows);
      bench::check(shop->RunScript("CREATE TABLE T_BENCH " + std::string(bench::kBenchColumns)), "create");
      basepb::UpdateTableMsg msg;
      msg.set_tablename("T_BENCH");
      msg.set_keycolname("F_ID");
      msg.set_keycoltype("int");
      auto [records, rerr] = model::CreateInsertUpdateSQLList(*shop, msg, "select * from T_SRC order by F_ID", 42);
      bench::check(rerr, "records");
      list = std::move(records);
    }
    auto [conn, cerr] = shopdb::Connection::Open(file);
    bench::check(cerr, "connection");
    shopdb::Connection& c = *conn;
    const size_t n = list.size();
    auto empty = [&] { run(c, "DELETE FROM T_BENCH"); };
    auto full = [&] {
      run(c, "DELETE FROM T_BENCH");
      run(c, "INSERT INTO T_BENCH SELECT * FROM T_SRC");
    };

    const Cost insert = best(c, n, empty, [&] {
      for (const basepb::BaseSqlMsg& m : list) run(c, m.insertsql());
    });
    const Cost update = best(c, n, full, [&] {
      for (const basepb::BaseSqlMsg& m : list) run(c, m.updatesql());
    });
    // The batched apply's form: an existence guard, then the record's update.
    std::vector<std::string> batches;
    for (size_t at = 0; at < n; at += 500) {
      std::string batch = "SET XACT_ABORT ON\nSET NOCOUNT ON\n";
      for (size_t i = at; i < n && i < at + 500; ++i) {
        batch += "IF NOT EXISTS (SELECT 1 FROM T_BENCH WHERE F_ID = " + list[i].keyvalue() + "\n) RETURN;\n";
        batch += list[i].updatesql() + "\n;\n";
      }
      batch += "SELECT 1\nSET XACT_ABORT OFF; SET NOCOUNT OFF";
      batches.push_back(std::move(batch));
    }
    const Cost guarded = best(c, n, full, [&] {
      for (const std::string& b : batches) run(c, b);
    });

    std::printf("%d records of the 8-column table, in-process, best of three\n\n", rows);
    std::printf("| %-40s | %9s | %9s |\n", "statement", "wall", "CPU");
    auto line = [](const char* what, const Cost& c) {
      std::printf("| %-40s | %6.1f µs | %6.1f µs |\n", what, c.wall * 1e6, c.cpu * 1e6);
    };
    line("insert by key, one batch each", insert);
    line("update by key, one batch each", update);
    line("guard + update, 500 records a batch", guarded);
  } catch (const std::exception& e) {
    std::cerr << "shopdb_statement_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
