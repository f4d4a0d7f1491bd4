// The only way to reach SQL. A Database runs a statement with bound parameters
// ("?" placeholders) and either returns its rows one at a time or the number of
// rows it changed, and opens transactions. Production uses the ODBC backend
// with its pool; tests use the SQL Server emulator in tools/shopdb.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/column_type.h"
#include "db/value.h"
#include "util/error.h"

namespace tenvo::db {

using Row = std::vector<Value>;
using Params = std::vector<Value>;

// A result being read. It holds a connection until it is destroyed, so read
// it and let it go.
//
// A row whose value cannot be read (the driver refuses to convert it, say)
// stops Next() with a bad-row error (Error::IsBadRow) and leaves the result
// open: calling Next() again moves on to the following row. Callers that stop
// at the first error need not care; callers that skip such rows go on while
// Err() is a bad-row error. Any other error ends the result.
class Rows {
 public:
  virtual ~Rows() = default;
  // Column names in result order.
  virtual const std::vector<std::string>& Columns() const = 0;
  // The SQL type class of each column, in the same order.
  virtual const std::vector<ColumnType>& ColumnTypes() const = 0;
  // Moves to the next row; false at the end or on an error (see Err).
  virtual bool Next() = 0;
  // The current row, valid after Next() returned true.
  virtual const Row& Current() const = 0;
  // The error that stopped the last Next(), if any; cleared by the next
  // call.
  virtual Error Err() const = 0;
};

// What both a database and a transaction can do.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Result<std::unique_ptr<Rows>> Query(std::string_view sql, const Params& params = {}) = 0;
  // Runs a statement; returns the rows it affected.
  virtual Result<int64_t> Exec(std::string_view sql, const Params& params = {}) = 0;
};

// One connection of the pool, held by one caller for several statements
// until the handle is destroyed. What a statement changes in the session (a
// SET option) stays with the connection, also once it is back in the pool
// and handed to the next caller: change session settings only through
// SessionSettings (session_settings.h), which puts them back.
class Connection : public Executor {
 public:
  // The connection's session is not as the pool hands connections out (a
  // setting could not be put back): when let go it is closed, never reused.
  virtual void Discard() = 0;
};

// A transaction on one connection. Destroyed without Commit, it rolls back.
class Tx : public Connection {
 public:
  virtual Error Commit() = 0;
  virtual Error Rollback() = 0;
};

class Database : public Executor {
 public:
  virtual Result<std::unique_ptr<Tx>> Begin() = 0;
  // A connection for the caller alone, each statement on it committed on its
  // own, until the handle is destroyed.
  virtual Result<std::unique_ptr<Connection>> Hold() = 0;
};

// A whole result in memory: for the small results of the model queries.
struct Table {
  std::vector<std::string> columns;
  std::vector<ColumnType> types;
  std::vector<Row> rows;
};
Result<Table> QueryAll(Executor& db, std::string_view sql, const Params& params = {});

// Runs change on a new transaction of db and commits it; the first failure
// (of Begin, of change, of Commit) is returned, and after a failed change the
// transaction is rolled back.
Error InTransaction(Database& db, const std::function<Error(Tx&)>& change);

// The service is stopping: from now on no statement starts on the shop
// database (a transaction whose statements ran may still commit). A run that
// is mid-way gets kStatementsStoppedText as the error of its next statement
// and ends there; an open transaction is rolled back as it is let go.
inline constexpr const char* kStatementsStoppedText = "服务正在停止，语句未执行";
void StopStatements();
bool StatementsStopped();

}  // namespace tenvo::db
