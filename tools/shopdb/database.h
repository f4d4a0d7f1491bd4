// The emulator behind db::Database, for tests and demos that run the
// service's model code in-process: a small pool of emulator connections on
// one SQLite file. Errors read as the driver's: "mssql: <message> (<number>)".
// Results carry each column's type class from its declared type; a stored
// value that cannot be read as that type makes its row a bad row (see
// db::Rows) instead of failing the query.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "shopdb/connection.h"

namespace tenvo::shopdb {

class ShopDatabase : public db::Database {
 public:
  // Opens (creating when missing) the emulated shop database in `path`.
  static Result<std::unique_ptr<ShopDatabase>> Open(const std::string& path, const Options& options = {});

  // Query returns the first result set of the batch (no columns and no rows
  // when it has none); Exec returns the rows its INSERT, UPDATE and DELETE
  // statements affected, summed. A statement that fails may leave the rest
  // of the batch running (see BatchResult); either call then reports the
  // batch's first error, Exec beside the rows the other statements changed.
  // A batch that leaves a transaction open has it rolled back when the
  // connection returns to the pool; its SET options stay with the
  // connection, as in the service's own pool. A statement run under SET
  // NOCOUNT ON counts for nothing in Exec, as the driver sees no count.
  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params = {}) override;
  Result<int64_t> Exec(std::string_view sql, const db::Params& params = {}) override;
  // The transaction holds one connection (and SQLite's write lock) until it
  // ends; it must end before the ShopDatabase is destroyed.
  Result<std::unique_ptr<db::Tx>> Begin() override;
  // A discarded transaction or held connection is closed when it ends
  // instead of going back to the pool.
  Result<std::unique_ptr<db::Connection>> Hold() override;

  // A connection of its own, outside the pool (one per TDS client).
  Result<std::unique_ptr<Connection>> Connect();

  // Runs a .sql script: batches separated by GO lines.
  Error RunScript(std::string_view script);
  Error RunScriptFile(const std::filesystem::path& file);

  // See Connection::ChangeTrackingVersion and Connection::ForgetChanges.
  Result<std::optional<int64_t>> ChangeTrackingVersion();
  Error ForgetChanges(std::string_view table, int64_t upToVersion);
  // See Connection::AdvanceClock: moves the emulator's clock and runs change
  // tracking's retention clean-up.
  Error AdvanceClock(std::chrono::seconds by);

  const std::string& path() const { return path_; }

  // Hands a connection back to the pool (used by transactions).
  void Release(std::unique_ptr<Connection> conn);

 private:
  ShopDatabase(std::string path, Options options) : path_(std::move(path)), options_(std::move(options)) {}
  Result<std::unique_ptr<Connection>> acquire();

  std::string path_;
  Options options_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;
};

}  // namespace tenvo::shopdb
