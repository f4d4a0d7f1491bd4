// Base-table download of a whole table (watermark -1): peak resident memory
// and time of the downloading process for N rows of the 8-column table.
//   spool   the service's own way (service::SyncBaseTableToLocal): records
//           spooled to a file as they arrive, applied from it in chunks
//   memory  every record held in a vector until the stream ends, then
//           applied (the way downloads went before the spool), for comparison
// The server is a gRPC service over TLS in this process that writes the
// records as row-to-SQL makes them from a source table, one at a time as the
// stream takes them. Each download runs in a child process of its own,
// through the ODBC backend to `shopdb-server`, so its peak memory is its
// own. Before each run the local table holds 90% of the rows (updated),
// lacks 10% (inserted) and has 5% more that the server does not send
// (deleted at the end); the table's count, key range and watermark are
// checked after each run.
//   ./build/bench/download_bench                  spool and memory, 100000 and 1000000 rows
//   ./build/bench/download_bench spool 20000 memory 20000
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "bench_table.h"
#include "db/odbc_database.h"
#include "model/apply.h"
#include "model/sqlgen.h"
#include "model/synbasetable.h"
#include "rpc/conn.h"
#include "service/basetable_download.h"
#include "service/basetable_upload.h"
#include "shopdb/shopdb.h"
#include "support/shopdb_server.h"
#include "support/syncserver_sim.h"
#include "support/test_support.h"
#include "util/identity.h"

namespace {

using namespace tenvo;
namespace basepb = ::syn::base::table;

constexpr int64_t kVersion = 42;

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

// The feeder: SyncToClient writes the records of the source table's rows as
// they are read, and nothing else.
class Feeder final : public basepb::SynBaseTableService::Service {
 public:
  explicit Feeder(shopdb::ShopDatabase& source) : source_(source) {}

  grpc::Status SyncToClient(grpc::ServerContext*, const basepb::UpdateTableMsg* request,
                            grpc::ServerWriter<basepb::BaseSqlMsg>* writer) override {
    Error err = model::WriteInsertUpdateSQL(source_, *request, "select * from T_SRC order by F_ID", kVersion,
                                            [writer](basepb::BaseSqlMsg& record) {
                                              if (!writer->Write(record)) return Error::New("the client went away");
                                              return Error();
                                            });
    if (err) return grpc::Status(grpc::StatusCode::INTERNAL, err.Text());
    return grpc::Status::OK;
  }

 private:
  shopdb::ShopDatabase& source_;
};

// The child: one download of T_BENCH from the whole table, either way.
int child(const std::string& connection, const std::string& server, const std::string& pem, const std::string& way) {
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
  model::SynBaseTable table;
  table.BaseTableName = "T_BENCH";
  table.KeyColName = "F_ID";
  table.KeyColType = "int";
  table.SysChangeVersion = model::kFullTransferMark;
  table.IsGo = model::kDownloadTable;

  const long before = peakKb();
  const double cpuBefore = cpuSeconds();
  auto start = std::chrono::steady_clock::now();
  Error derr;
  if (way == "spool") {
    derr = service::SyncBaseTableToLocal(*db, {table}, client);
  } else {
    // Every record in memory until the stream ends.
    auto [stream, serr] = client.SyncToClient(rpc::NewCallContext(), service::TransferMsg(table));
    derr = serr;
    if (!derr) {
      auto [records, rerr] = rpc::RecvAll(*stream);
      derr = rerr;
      if (!derr) derr = model::UpdateInsertLocalDb(*db, records, true).err;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (derr) {
    std::printf("ERROR %s\n", derr.Text().c_str());
    return 1;
  }
  std::printf("PEAK_BEFORE %ld\nPEAK_AFTER %ld\nSECONDS %.3f\nCPU %.3f\n", before, peakKb(), seconds,
              cpuSeconds() - cpuBefore);
  return 0;
}

struct Outcome {
  long peakBefore = 0, peakAfter = 0;
  double seconds = 0;
  double cpu = 0;
};

void download(const std::string& self, const std::string& way, int rows) {
  tenvo::testing::ScratchDir dir;
  // The source of the records.
  auto [source, serr] = shopdb::ShopDatabase::Open((dir.path() / "source.db").string());
  bench::check(serr, "source");
  bench::fillEmulator(*source, "T_SRC", 0, rows);
  // The shop: the registry and T_BENCH as it stands before the download.
  {
    auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
    bench::check(err, "shop");
    bench::check(shop->RunScript("CREATE TABLE T_SYN_BASETABLE (F_TABLENAME varchar(50) NOT NULL PRIMARY KEY, "
                                 "F_LASTDATETIME datetime NULL, SYS_CHANGE_VERSION bigint NULL, F_ISGO int NULL); "
                                 "insert into T_SYN_BASETABLE (F_TABLENAME, SYS_CHANGE_VERSION, F_ISGO) "
                                 "values ('T_BENCH', -1, 1)"),
                 "registry");
    bench::fillEmulator(*shop, "T_BENCH", rows / 10, rows + rows / 20);
  }

  const tenvo::testing::TestCerts& certs = tenvo::testing::TestCerts::Get();
  if (!certs.Error().empty()) throw std::runtime_error(certs.Error());
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back(
      {tenvo::testing::ReadFile(certs.File("sync.key")), tenvo::testing::ReadFile(certs.File("sync.pem"))});
  Feeder feeder(*source);
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
  builder.RegisterService(&feeder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) throw std::runtime_error("the feeder cannot listen");

  tenvo::testing::ShopDbServer shopServer(dir.path() / "shop.db", "sa", "bench-pw");
  if (!shopServer.ready()) throw std::runtime_error("shopdb-server did not start: " + shopServer.process().Stderr());
  tenvo::testing::Process p(self,
                            {"--child", shopServer.ConnectionString(), "127.0.0.1:" + std::to_string(port),
                             certs.File("ca.pem").string(), way},
                            dir.path());
  const int status = p.Wait(3 * 3600 * 1000);
  const std::string out = p.Stdout();
  if (status != 0) throw std::runtime_error("download failed (" + std::to_string(status) + "): " + out + p.Stderr());
  Outcome o;
  std::smatch m;
  if (std::regex_search(out, m,
                        std::regex(R"(PEAK_BEFORE (\d+)\nPEAK_AFTER (\d+)\nSECONDS ([0-9.]+)\nCPU ([0-9.]+))"))) {
    o.peakBefore = std::stol(m[1]);
    o.peakAfter = std::stol(m[2]);
    o.seconds = std::stod(m[3]);
    o.cpu = std::stod(m[4]);
  }
  server->Shutdown();

  auto [shop, err] = shopdb::ShopDatabase::Open((dir.path() / "shop.db").string());
  bench::check(err, "shop");
  auto [t, qerr] = db::QueryAll(*shop,
                                "select count(*), min(F_ID), max(F_ID), (select SYS_CHANGE_VERSION from "
                                "T_SYN_BASETABLE where F_TABLENAME = 'T_BENCH') from T_BENCH");
  bench::check(qerr, "count");
  std::string got;
  for (const db::Value& v : t.rows.at(0)) got += (got.empty() ? "" : " ") + db::AsText(v);
  const std::string want = std::to_string(rows) + " 0 " + std::to_string(rows - 1) + " " + std::to_string(kVersion);
  if (got != want) throw std::runtime_error("T_BENCH holds " + got + " (count, min, max, watermark), not " + want);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().rfind("tenvo-download-", 0) == 0) {
      throw std::runtime_error("a spool file was left: " + e.path().string());
    }
  }
  std::printf("| %-6s | %9d | %7.1f MB | %7.1f MB | %8.1f s | %8.0f rows/s | %7.1f s |\n", way.c_str(), rows,
              o.peakAfter / 1024.0, o.peakBefore / 1024.0, o.seconds, rows / o.seconds, o.cpu);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--child") return child(args[1], args[2], args[3], args[4]);
  if (args.empty()) args = {"spool", "100000", "memory", "100000", "spool", "1000000", "memory", "1000000"};
  std::printf("| way    |      rows | peak RSS   | before     |  wall time | wall rate      | client CPU |\n");
  std::printf("|--------|-----------|------------|------------|------------|----------------|------------|\n");
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  try {
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      if (args[i] != "spool" && args[i] != "memory") throw std::runtime_error("unknown way " + args[i]);
      download(self, args[i], std::stoi(args[i + 1]));
    }
  } catch (const std::exception& e) {
    std::cerr << "download_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
