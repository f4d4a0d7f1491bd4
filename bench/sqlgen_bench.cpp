// Row-to-SQL generation: N rows (100,000 unless given) of the 8-column table
// to insert and update statements, beside `sqlite3 .dump` of the same rows in
// one run. Ours is timed three ways: from rows already read (the generator
// alone), from the emulator in-process, and through the ODBC backend to the
// emulator's TDS endpoint (the service's own path). Best of three runs each.
//   ./build/bench/sqlgen_bench [rows]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bench_table.h"
#include "db/odbc_database.h"
#include "model/sqlgen.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/test_support.h"

namespace {

using namespace tenvo;
using Clock = std::chrono::steady_clock;
namespace basepb = ::syn::base::table;

// A result read once and served from memory, so that only the generator is
// timed.
class MemoryDatabase : public db::Database {
 public:
  explicit MemoryDatabase(db::Table t) : table_(std::move(t)) {}
  Result<std::unique_ptr<db::Rows>> Query(std::string_view, const db::Params&) override {
    return {std::make_unique<MemoryRows>(table_), Error()};
  }
  Result<int64_t> Exec(std::string_view, const db::Params&) override { return {0, Error::New("read only")}; }
  Result<std::unique_ptr<db::Tx>> Begin() override { return {nullptr, Error::New("read only")}; }
  Result<std::unique_ptr<db::Connection>> Hold() override { return {nullptr, Error::New("read only")}; }

 private:
  class MemoryRows : public db::Rows {
   public:
    explicit MemoryRows(const db::Table& t) : t_(t) {}
    const std::vector<std::string>& Columns() const override { return t_.columns; }
    const std::vector<db::ColumnType>& ColumnTypes() const override { return t_.types; }
    bool Next() override { return ++at_ <= t_.rows.size(); }
    const db::Row& Current() const override { return t_.rows[at_ - 1]; }
    Error Err() const override { return Error(); }

   private:
    const db::Table& t_;
    size_t at_ = 0;
  };
  db::Table table_;
};

struct Timing {
  double seconds = 1e9;
  size_t bytes = 0;
};

Timing best(const std::function<size_t()>& run) {
  Timing t;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    size_t bytes = run();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    if (s < t.seconds) t = {s, bytes};
  }
  return t;
}

size_t generate(db::Database& db) {
  basepb::UpdateTableMsg msg;
  msg.set_tablename("T_BENCH");
  msg.set_keycolname("F_ID");
  msg.set_keycoltype("int");
  size_t bytes = 0;
  Error err = model::WriteInsertUpdateSQL(db, msg, "select * from T_BENCH", 1, [&](basepb::BaseSqlMsg& m) {
    bytes += m.insertsql().size() + m.updatesql().size();
    return Error();
  });
  if (err) throw std::runtime_error(err.Text());
  return bytes;
}

void report(const char* what, const Timing& t, int rows) {
  std::printf("| %-46s | %8.3f s | %10.0f rows/s | %7.1f MB |\n", what, t.seconds, rows / t.seconds,
              t.bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  try {
    testing::ScratchDir dir;
    auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
    bench::check(err, "open");
    bench::fillEmulator(*shop, "T_BENCH", 0, rows);
    bench::fillSqlite((dir.path() / "plain.db").string(), rows);

    const std::string dump = "sqlite3 " + (dir.path() / "plain.db").string() + " .dump > " +
                             (dir.path() / "dump.sql").string();
    Timing sqlite = best([&] {
      if (std::system(dump.c_str()) != 0) throw std::runtime_error("sqlite3 .dump failed (is sqlite3 installed?)");
      return static_cast<size_t>(std::filesystem::file_size(dir.path() / "dump.sql"));
    });

    auto [table, qerr] = db::QueryAll(*shop, "select * from T_BENCH");
    bench::check(qerr, "select");
    MemoryDatabase memory(std::move(table));
    Timing alone = best([&] { return generate(memory); });
    Timing inProcess = best([&] { return generate(*shop); });

    testing::ShopDbServer server(dir.path() / "shop.db", "sa", "bench-pw");
    if (!server.ready()) throw std::runtime_error("shopdb-server did not start: " + server.process().Stderr());
    auto [odbc, oerr] = db::OdbcDatabase::Open(server.ConnectionString());
    bench::check(oerr, "odbc");
    Timing viaOdbc = best([&] { return generate(*odbc); });

    std::printf("%d rows, 8 columns; best of 3\n\n", rows);
    std::printf("| %-46s | %10s | %17s | %10s |\n", "run", "time", "rate", "SQL text");
    std::printf("|%s|%s|%s|%s|\n", std::string(48, '-').c_str(), std::string(12, '-').c_str(),
                std::string(19, '-').c_str(), std::string(12, '-').c_str());
    report("sqlite3 .dump (inserts only)", sqlite, rows);
    report("generator alone (rows in memory)", alone, rows);
    report("emulator in-process + generator", inProcess, rows);
    report("ODBC -> shopdb-server + generator", viaOdbc, rows);
  } catch (const std::exception& e) {
    std::cerr << "sqlgen_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
