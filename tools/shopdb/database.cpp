/*
 * Implements the db interfaces on top of a small pool of emulator connections. A call takes an
 * idle connection with acquire(), or opens one, runs its batch, copies the outcome into a
 * BufferedRows or a count and hands the connection back through Release(). ShopTx and ShopHeld
 * keep one connection over several calls and return it when they end, unless it was discarded.
 * Both hold a plain pointer to the ShopDatabase, which must outlive them. The mutex guards only
 * the idle list; a connection in use belongs to its borrower.
 */
#include "shopdb/database.h"

#include "shopdb/script.h"

namespace tenvo::shopdb {

namespace {

// Limits the idle connections kept, not those open: with four idle, a fifth one returned is
// closed.
constexpr size_t kMaxIdle = 4;

// A result read into memory: the emulator holds no lock while it is read.
// Column types come from the declared types; a row whose value could not be
// read stops Next() with a bad-row error, as the ODBC backend's do.
class BufferedRows : public db::Rows {
 public:
  // names_ and types_ are filled in step, so an index means the same column in both.
  explicit BufferedRows(ResultSet rs) : rs_(std::move(rs)) {
    for (const ResultColumn& c : rs_.columns) {
      names_.push_back(c.name);
      types_.push_back(db::ColumnTypeFromName(c.type.name));
    }
  }
  const std::vector<std::string>& Columns() const override { return names_; }
  const std::vector<db::ColumnType>& ColumnTypes() const override { return types_; }
  // False means either the end or a bad row, and Err() tells which. next_ has already moved on, so
  // a further call after a bad row continues with the row behind it.
  bool Next() override {
    err_ = Error();
    if (next_ >= rs_.rows.size()) return false;
    size_t at = next_++;
    // rowErrors pairs a row index with its error and must be in ascending order, since nextBad_
    // advances only on a match. With errors at rows 1 and 3, it waits at the first until row 1 and
    // then at the second until row 3.
    if (nextBad_ < rs_.rowErrors.size() && rs_.rowErrors[nextBad_].first == at) {
      err_ = Error::BadRow(ToError(rs_.rowErrors[nextBad_++].second).Text());
      current_ = &empty_;
      return false;
    }
    current_ = &rs_.rows[at];
    return true;
  }
  const db::Row& Current() const override { return *current_; }
  Error Err() const override { return err_; }

 private:
  ResultSet rs_;
  std::vector<std::string> names_;
  std::vector<db::ColumnType> types_;
  size_t next_ = 0;
  size_t nextBad_ = 0;
  // Gives Current() a valid row before the first Next() and after a bad row.
  const db::Row empty_;
  // May point into rs_.rows, so those rows must not change once reading has begun.
  const db::Row* current_ = &empty_;
  Error err_;
};

// The first result set; a batch with an error anywhere gives its first
// error instead.
Result<std::unique_ptr<db::Rows>> firstResultSet(BatchResult r) {
  // Checked first, so result sets produced before the error are dropped.
  if (r.error) return {nullptr, ToError(r.error)};
  for (StatementResult& s : r.statements) {
    if (s.hasResultSet) return {std::make_unique<BufferedRows>(std::move(s.resultSet)), Error()};
  }
  // A batch without a result set gives an empty Rows, not null, so callers can call Next() at
  // once.
  return {std::make_unique<BufferedRows>(ResultSet{}), Error()};
}

// The rows the batch's statements changed, also when one of them failed (as
// the ODBC backend counts them), with the batch's first error. A statement
// run under SET NOCOUNT ON sends no count, so the driver counts nothing for
// it.
Result<int64_t> affected(const BatchResult& r) {
  int64_t n = 0;
  for (const StatementResult& s : r.statements) {
    // An UPDATE of 3 rows, a SELECT and a DELETE of 2 give 5: result sets are left out.
    if (!s.hasResultSet && s.countVisible && s.rowsAffected > 0) n += s.rowsAffected;
  }
  return {n, r.error ? ToError(r.error) : Error()};
}

// Owns its connection until the transaction ends; a null conn_ marks the end, and later calls then
// return an error.
class ShopTx : public db::Tx {
 public:
  ShopTx(ShopDatabase* owner, std::unique_ptr<shopdb::Connection> conn) : owner_(owner), conn_(std::move(conn)) {}
  ~ShopTx() override {
    // Neither Commit() nor Rollback() was called, so the work is undone. A destructor cannot
    // return the error, which is dropped.
    if (conn_) (void)Rollback();
  }
  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    if (!conn_) return {nullptr, Error::New("transaction has already ended")};
    return firstResultSet(conn_->Execute(sql, params));
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
    if (!conn_) return {0, Error::New("transaction has already ended")};
    return affected(conn_->Execute(sql, params));
  }
  Error Commit() override { return end("COMMIT TRANSACTION"); }
  Error Rollback() override { return end("ROLLBACK TRANSACTION"); }
  void Discard() override { discarded_ = true; }

 private:
  Error end(std::string_view statement) {
    if (!conn_) return Error::New("transaction has already ended");
    Error err;
    // A batch run through Exec() may have ended the transaction itself, and then there is nothing
    // left to end.
    if (conn_->TranCount() > 0) {
      BatchResult r = conn_->Execute(statement);
      if (r.error) err = ToError(r.error);
    }
    if (discarded_) {
      conn_.reset();
    } else {
      // Both branches leave conn_ null, also when the statement failed, so the end cannot be tried
      // twice. Release() rolls back what is still open.
      owner_->Release(std::move(conn_));
    }
    return err;
  }

  ShopDatabase* owner_;
  std::unique_ptr<shopdb::Connection> conn_;
  bool discarded_ = false;
};

// A connection held outside a transaction.
class ShopHeld : public db::Connection {
 public:
  ShopHeld(ShopDatabase* owner, std::unique_ptr<shopdb::Connection> conn) : owner_(owner), conn_(std::move(conn)) {}
  ~ShopHeld() override {
    // After Discard() the connection stays in conn_ and is closed with this object instead of
    // going back to the pool.
    if (!discarded_) owner_->Release(std::move(conn_));
  }
  Result<std::unique_ptr<db::Rows>> Query(std::string_view sql, const db::Params& params) override {
    return firstResultSet(conn_->Execute(sql, params));
  }
  Result<int64_t> Exec(std::string_view sql, const db::Params& params) override {
    return affected(conn_->Execute(sql, params));
  }
  void Discard() override { discarded_ = true; }

 private:
  ShopDatabase* owner_;
  std::unique_ptr<shopdb::Connection> conn_;
  bool discarded_ = false;
};

}  // namespace

// Opening the first connection here makes a failure to open show at once, not at the first query.
// The connection then starts the pool.
Result<std::unique_ptr<ShopDatabase>> ShopDatabase::Open(const std::string& path, const Options& options) {
  std::unique_ptr<ShopDatabase> db(new ShopDatabase(path, options));
  auto [conn, err] = Connection::Open(path, options);
  if (err) return {nullptr, err};
  conn->KeepRowErrors(true);
  db->Release(std::move(conn));
  return {std::move(db), Error()};
}

Result<std::unique_ptr<Connection>> ShopDatabase::acquire() {
  {
    // The lock ends with this block, so opening a new connection below does not hold up other
    // threads.
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return {std::move(conn), Error()};
    }
  }
  auto opened = Connection::Open(path_, options_);
  // Set here as in Open(), so that all pooled connections report unreadable rows in the same way.
  if (opened.value) opened.value->KeepRowErrors(true);
  return opened;
}

void ShopDatabase::Release(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  // The session's SET options stay, as they do in the service's own pool;
  // only a transaction left open ends here.
  if (conn->TranCount() > 0) (void)conn->Execute("ROLLBACK TRANSACTION");
  std::lock_guard<std::mutex> lock(mu_);
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

Result<std::unique_ptr<db::Rows>> ShopDatabase::Query(std::string_view sql, const db::Params& params) {
  auto [conn, err] = acquire();
  if (err) return {nullptr, err};
  // The rows are in memory by now, so the connection can go back before the caller reads them.
  auto result = firstResultSet(conn->Execute(sql, params));
  Release(std::move(conn));
  return result;
}

Result<int64_t> ShopDatabase::Exec(std::string_view sql, const db::Params& params) {
  auto [conn, err] = acquire();
  if (err) return {0, err};
  auto result = affected(conn->Execute(sql, params));
  Release(std::move(conn));
  return result;
}

Result<std::unique_ptr<db::Tx>> ShopDatabase::Begin() {
  auto [conn, err] = acquire();
  if (err) return {nullptr, err};
  BatchResult r = conn->Execute("BEGIN TRANSACTION");
  if (r.error) {
    // No ShopTx exists yet to return the connection, so it is done here.
    Release(std::move(conn));
    return {nullptr, ToError(r.error)};
  }
  return {std::make_unique<ShopTx>(this, std::move(conn)), Error()};
}

Result<std::unique_ptr<db::Connection>> ShopDatabase::Hold() {
  auto [conn, err] = acquire();
  if (err) return {nullptr, err};
  return {std::make_unique<ShopHeld>(this, std::move(conn)), Error()};
}

// The connection is new and belongs to the caller: it never enters the pool, and KeepRowErrors is
// not set on it.
Result<std::unique_ptr<Connection>> ShopDatabase::Connect() {
  return Connection::Open(path_, options_);
}

Error ShopDatabase::RunScript(std::string_view script) {
  auto [conn, err] = acquire();
  if (err) return err;
  // The qualifier is needed because the member of the same name hides the free function.
  Error e = shopdb::RunScript(*conn, script);
  Release(std::move(conn));
  return e;
}

Error ShopDatabase::RunScriptFile(const std::filesystem::path& file) {
  auto [conn, err] = acquire();
  if (err) return err;
  Error e = shopdb::RunScriptFile(*conn, file);
  Release(std::move(conn));
  return e;
}

Result<std::optional<int64_t>> ShopDatabase::ChangeTrackingVersion() {
  auto [conn, err] = acquire();
  if (err) return {std::nullopt, err};
  auto result = conn->ChangeTrackingVersion();
  Release(std::move(conn));
  return result;
}

Error ShopDatabase::ForgetChanges(std::string_view table, int64_t upToVersion) {
  auto [conn, err] = acquire();
  if (err) return err;
  SqlError e = conn->ForgetChanges(table, upToVersion);
  Release(std::move(conn));
  // SqlError is true when it holds an error; only then is it converted.
  return e ? ToError(e) : Error();
}

Error ShopDatabase::AdvanceClock(std::chrono::seconds by) {
  auto [conn, err] = acquire();
  if (err) return err;
  SqlError e = conn->AdvanceClock(by.count());
  Release(std::move(conn));
  return e ? ToError(e) : Error();
}

}  // namespace tenvo::shopdb
