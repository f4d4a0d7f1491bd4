// Base-table upload against syncserver-sim over TLS, through the service's
// ODBC backend to the emulator's TDS endpoint:
//   memory  peak resident memory of the uploading process for a whole-table
//           upload (SyncAllToServer) of N rows of the 8-column table; it
//           should not grow with N
//   upload  rows per second of an upload of N rows changed since the
//           watermark (Change Tracking, SyncToServer)
// Each upload runs in a child process of its own, so its peak memory is its
// own. The simulator applies every row to its central copy (the count is
// checked) and keeps no request bodies in its call log.
//   ./build/bench/upload_bench                     memory 100000, memory 1000000, upload 100000
//   ./build/bench/upload_bench memory 100000 upload 20000
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "bench_table.h"
#include "db/odbc_database.h"
#include "model/changetracking.h"
#include "rpc/conn.h"
#include "service/basetable_upload.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/syncserver_sim.h"
#include "support/test_support.h"
#include "util/identity.h"

namespace {

using namespace tenvo;
namespace basepb = ::syn::base::table;

// CPU seconds this process has used so far.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Peak resident set of this process so far, in kB.
long peakKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The child: one SyncBaseTableToServer of the table at the watermark.
int child(const std::string& connection, const std::string& server, const std::string& pem, const std::string& table,
          int64_t watermark) {
  auto [db, err] = db::OdbcDatabase::Open(connection);
  if (err) {
    std::printf("ERROR %s\n", err.Text().c_str());
    return 1;
  }
  util::ServiceOptions options;
  options.Identity.TenantCode = "T100";
  options.Identity.ShopID = "S01";
  auto [conn, cerr] = rpc::NewRPCConn(server, pem, rpc::CallMetadataOf(options));
  if (cerr) {
    std::printf("ERROR %s\n", cerr.Text().c_str());
    return 1;
  }
  rpc::SynBaseTableServiceClient client(conn);
  basepb::UpdateTableMsg msg;
  msg.set_tablename(table);
  msg.set_keycolname("F_ID");
  msg.set_keycoltype("int");
  msg.set_curverion(watermark);
  const long before = peakKb();
  const double cpuBefore = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  Error uerr = service::SyncBaseTableToServer(*db, msg, client);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (uerr) {
    std::printf("ERROR %s\n", uerr.Text().c_str());
    return 1;
  }
  std::printf("PEAK_BEFORE %ld\nPEAK_AFTER %ld\nSECONDS %.3f\nCPU %.3f\n", before, peakKb(), seconds,
              cpuSeconds() - cpuBefore);
  return 0;
}

struct Outcome {
  long peakBefore = 0, peakAfter = 0;
  double seconds = 0;
  double cpu = 0;  // the uploading process's own
};

// One upload of `table` in a child process against a fresh simulator.
Outcome upload(const std::string& self, tenvo::testing::ScratchDir& dir, const std::string& table, int64_t watermark,
               int expectedRows) {
  tenvo::testing::ShopDbServer server(dir.path() / "shop.db", "sa", "bench-pw");
  if (!server.ready()) throw std::runtime_error("shopdb-server did not start: " + server.process().Stderr());
  tenvo::testing::Simulator sim;
  std::string serr = sim.Start("sync", {"--record-requests", "0"});
  if (!serr.empty()) throw std::runtime_error(serr);
  auto [central, cerr] = shopdb::ShopDatabase::Open(sim.DbPath());
  bench::check(cerr, "central");
  bench::check(central->RunScript("CREATE TABLE " + table + " " + bench::kBenchColumns), "central table");

  tenvo::testing::Process p(self,
                     {"--child", server.ConnectionString(), sim.Address(),
                      tenvo::testing::TestCerts::Get().File("ca.pem").string(), table, std::to_string(watermark)},
                     dir.path());
  int status = p.Wait(3 * 3600 * 1000);
  std::string out = p.Stdout();
  if (status != 0) throw std::runtime_error("upload failed (" + std::to_string(status) + "): " + out + p.Stderr());
  Outcome o;
  std::smatch m;
  if (std::regex_search(out, m,
                        std::regex(R"(PEAK_BEFORE (\d+)\nPEAK_AFTER (\d+)\nSECONDS ([0-9.]+)\nCPU ([0-9.]+))"))) {
    o.peakBefore = std::stol(m[1]);
    o.peakAfter = std::stol(m[2]);
    o.seconds = std::stod(m[3]);
    o.cpu = std::stod(m[4]);
  }
  auto [count, qerr] = db::QueryAll(*central, "select count(*) from " + table);
  bench::check(qerr, "count");
  if (std::get<int64_t>(count.rows.at(0).at(0)) != expectedRows) {
    throw std::runtime_error("the central copy holds " + db::Describe(count.rows[0][0]) + " rows, not " +
                             std::to_string(expectedRows));
  }
  return o;
}

void print(const char* what, int rows, const Outcome& o) {
  std::printf("| %-6s | %9d | %7.1f MB | %7.1f MB | %8.1f s | %8.0f rows/s | %7.1f s | %8.0f rows/s |\n", what, rows,
              o.peakAfter / 1024.0, o.peakBefore / 1024.0, o.seconds, rows / o.seconds, o.cpu, rows / o.cpu);
}

std::unique_ptr<shopdb::ShopDatabase> shopWithRegistry(tenvo::testing::ScratchDir& dir) {
  auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
  bench::check(err, "open");
  bench::check(shop->RunScript("CREATE TABLE T_SYN_BASETABLE (F_TABLENAME varchar(50) NOT NULL PRIMARY KEY, "
                               "F_LASTDATETIME datetime NULL, SYS_CHANGE_VERSION bigint NULL)"),
               "registry");
  bench::check(shop->RunScript("ALTER DATABASE CURRENT SET CHANGE_TRACKING = ON"), "change tracking");
  return std::move(shop);
}

void memory(const std::string& self, int rows) {
  tenvo::testing::ScratchDir dir;
  auto shop = shopWithRegistry(dir);
  bench::fillEmulator(*shop, "T_MEM", 0, rows);
  bench::check(shop->RunScript("ALTER TABLE T_MEM ENABLE CHANGE_TRACKING"), "track");
  shop.reset();
  Outcome o = upload(self, dir, "T_MEM", -1, rows);
  print("memory", rows, o);
  std::fflush(stdout);
}

void changed(const std::string& self, int rows) {
  tenvo::testing::ScratchDir dir;
  auto shop = shopWithRegistry(dir);
  bench::check(shop->RunScript(std::string("CREATE TABLE T_UP ") + bench::kBenchColumns), "create");
  bench::check(shop->RunScript("ALTER TABLE T_UP ENABLE CHANGE_TRACKING"), "track");
  auto [base, verr] = model::GetCTCurrentVersion(*shop);
  bench::check(verr, "version");
  bench::fillEmulator(*shop, "T_UP", 0, rows, false);
  shop.reset();
  Outcome o = upload(self, dir, "T_UP", base, rows);
  print("upload", rows, o);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 6 && args[0] == "--child") {
    return child(args[1], args[2], args[3], args[4], std::stoll(args[5]));
  }
  if (args.empty()) args = {"memory", "100000", "memory", "1000000", "upload", "100000"};
  std::printf("| run    |      rows | peak RSS   | before     |  wall time | wall rate      | client CPU | CPU rate       |\n");
  std::printf("|--------|-----------|------------|------------|------------|----------------|------------|----------------|\n");
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  try {
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      const int rows = std::stoi(args[i + 1]);
      if (args[i] == "memory") {
        memory(self, rows);
      } else if (args[i] == "upload") {
        changed(self, rows);
      } else {
        throw std::runtime_error("unknown run " + args[i]);
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "upload_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
