// The production database: SQL Server through ODBC (unixODBC with FreeTDS
// here, the Microsoft driver on Windows), with its own connection pool. Safe
// to use from many threads at once; at most maxOpen statements run at a time
// and further callers wait for a connection.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "db/pool.h"
#include "util/error.h"

namespace tenvo::db {

namespace odbc {
struct Env;
}

struct OdbcOptions {
  PoolOptions pool;  // 5 open, 1 idle, 300 s lifetime unless changed
  int loginTimeoutSeconds = 15;
};

class OdbcDatabase final : public Database {
 public:
  // Connects once and runs one round trip ("select 1") to prove the server
  // answers; that connection then waits idle in the pool. The error carries
  // the driver's diagnostics, never the connection string.
  static Result<std::unique_ptr<OdbcDatabase>> Open(const std::string& connectionString,
                                                    OdbcOptions options = {});
  ~OdbcDatabase() override;

  // Statements with parameters bind them to the "?" placeholders; a statement
  // may be a batch of several. Query reads the first result that has columns;
  // its rows come one at a time and the connection goes back to the pool when
  // the rows are read to the end or destroyed; a statement before it that
  // failed fails the query, one after it shows in Rows::Err. Exec reads the
  // whole batch: it adds up the rows each statement changed and reports
  // every error of it, also when SQL Server ran the statements after a
  // failed one (the first error first, beside the rows the others changed).
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, const Params& params = {}) override;
  Result<int64_t> Exec(std::string_view sql, const Params& params = {}) override;
  // A transaction keeps its connection until it is committed or rolled back
  // and its results are gone. Use a transaction and its results from one
  // thread at a time; a new statement in it closes a result still open.
  Result<std::unique_ptr<Tx>> Begin() override;
  // A discarded connection (Connection::Discard) is marked broken, so the
  // pool closes it when it comes back.
  Result<std::unique_ptr<Connection>> Hold() override;

  PoolStats Stats() const;

 private:
  OdbcDatabase(std::shared_ptr<odbc::Env> env, std::unique_ptr<Pool> pool);

  std::shared_ptr<odbc::Env> env_;
  std::unique_ptr<Pool> pool_;
};

namespace odbc {

// One diagnostic record of a handle.
struct DiagRecord {
  std::string state;  // SQLSTATE, five characters
  long nativeError = 0;
  std::string message;  // UTF-8
};

// "message (SQLSTATE 08001, native error 20009); message (...)".
std::string FormatDiagnostics(const std::vector<DiagRecord>& records);

// True for the states after which a connection is not reused: the connection
// exception class 08 (08S01 link failure, ...) and HYT01 connection timeout.
bool IsConnectionLost(std::string_view sqlstate);

// True for a record that reports an error, not a warning or a server's
// informational message (SQLSTATE classes 01 and 00). A call that returns
// SQL_SUCCESS_WITH_INFO with such a record failed a statement of its batch.
bool IsErrorRecord(const DiagRecord& r);

// The text with every occurrence of the connection string's password (PWD or
// Password, braced or not) replaced by "***". Drivers have no reason to echo
// it; this makes sure an error text never carries it.
std::string RedactPassword(std::string text, std::string_view connectionString);

}  // namespace odbc
}  // namespace tenvo::db
