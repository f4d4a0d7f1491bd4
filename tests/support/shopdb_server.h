// The SQL Server emulator's TDS endpoint (shopdb-server) as a child process,
// for tests that reach the shop database the way the service does: through
// the ODBC backend and FreeTDS.
//
//   ShopDbServer server(dir.path() / "shop.db", "sa", "secret");
//   ASSERT_TRUE(server.ready()) << server.process().Stderr();
//   auto [db, err] = db::OdbcDatabase::Open(server.ConnectionString());
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/locations.h"
#include "support/test_support.h"

namespace tenvo::testing {

class ShopDbServer {
 public:
  // Starts the server on a free port for the database file (created when
  // missing, holding database KOVASDBLocal as a shop's server does unless
  // `options` name another with --database; `schema` loaded into it first
  // when given) and waits for its listening line. The server runs in the
  // file's folder; `options` go to its command line as they are
  // ("--login-timeout", "2").
  ShopDbServer(const std::filesystem::path& dbFile, std::string user, std::string password,
               const std::filesystem::path& schema = {}, const std::vector<std::string>& options = {});

  // True once the server listens; otherwise process() tells why.
  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  Process& process() { return *process_; }

  // The database the server holds, as its listening line names it.
  const std::string& database() const { return database_; }
  // The service's own FreeTDS connection string for this server, naming
  // `database` (the server's own when empty).
  std::string ConnectionString(const std::string& database = "") const;

 private:
  std::string user_;
  std::string password_;
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string database_;
};

}  // namespace tenvo::testing
