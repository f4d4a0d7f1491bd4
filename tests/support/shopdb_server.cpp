/*
 * Launches the emulator and learns its port and database name from its standard output, which
 * ConnectionString then combines with the stored credentials; if startup fails, port_ stays 0 and
 * ready() is false.
 */
#include "support/shopdb_server.h"

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "db/config.h"

namespace tenvo::testing {

ShopDbServer::ShopDbServer(const std::filesystem::path& dbFile, std::string user,
                           std::string password, const std::filesystem::path& schema,
                           const std::vector<std::string>& options)
    : user_(std::move(user)), password_(std::move(password)) {
  std::vector<std::string> args = {"--db", dbFile.string(), "--port", "0", "--user", user_,
                                   "--password", password_};
  if (!schema.empty()) {
    args.push_back("--schema");
    args.push_back(schema.string());
  }
  args.insert(args.end(), options.begin(), options.end());
  // Must be checked before the process starts, since an existing file gets no default name.
  if (!std::filesystem::exists(dbFile) && std::find(options.begin(), options.end(), "--database") == options.end()) {
    args.push_back("--database");
    args.push_back("KOVASDBLocal");
  }
  process_ = std::make_unique<Process>(ShopDbServerBinary(), args, dbFile.parent_path());
  // The greedy group runs to the line's last parenthesis, so a database named a(b) is read whole.
  static const std::regex listening(R"(listening on 127\.0\.0\.1:([0-9]+) \(database (.*)\))");
  // 1500 polls 10 ms apart give up after about 15 seconds.
  for (int i = 0; i < 1500; ++i) {
    std::smatch m;
    // A named copy, because the matches in m point into this string.
    const std::string out = process_->Stdout();
    if (std::regex_search(out, m, listening)) {
      port_ = std::stoi(m[1]);
      database_ = m[2];
      return;
    }
    if (!process_->Running()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string ShopDbServer::ConnectionString(const std::string& database) const {
  db::DbSettings settings{"127.0.0.1", database.empty() ? database_ : database, user_, password_, port_};
  return db::ConnectionString(settings, "FreeTDS").value;
}

}  // namespace tenvo::testing
