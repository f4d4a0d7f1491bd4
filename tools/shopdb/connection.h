// One emulator connection: what a client connection to the shop's SQL Server
// is. It runs T-SQL batches with ? parameters and answers as a server would:
// result sets with column names and declared types, rows affected, and SQL
// Server errors (number, severity, state, message). A TDS endpoint drives one
// Connection per client; the db::Database adapter pools them.
//
// Not thread-safe: one caller at a time, like a network connection.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "shopdb/catalog.h"
#include "shopdb/collation.h"
#include "shopdb/control_flow.h"
#include "shopdb/functions.h"
#include "shopdb/sql_error.h"
#include "shopdb/sql_type.h"
#include "shopdb/statement_cache.h"
#include "shopdb/translator.h"
#include "util/error.h"

namespace tenvo::shopdb {

struct Options {
  // The name DB_NAME() answers and ALTER DATABASE / USE accept; by default the
  // file name without its extension. Fixed when the file is created.
  std::string databaseName;
  // The database collation (Chinese_PRC_CI_AS when empty): its code page
  // holds char, varchar and text values and the literals written without N.
  // Fixed when the file is created; opening a file under another one fails.
  std::string collation;
  // How long a statement waits for another connection's lock (SQLite's busy
  // timeout) before it fails with error 1222.
  int lockTimeoutMs = 10000;
  // The session id @@SPID answers (the TDS endpoint passes the one its
  // packets carry); 0 takes the next number from 51 up in this process.
  int sessionId = 0;
};

struct ResultColumn {
  std::string name;   // "" for an unnamed expression, as SQL Server sends it
  SqlType type;       // declared type, nullability included
  std::string table;  // the user table a plain column comes from, "" for the rest
};

struct ResultSet {
  std::vector<ResultColumn> columns;
  std::vector<db::Row> rows;
  // With Connection::KeepRowErrors: the rows whose stored value could not be
  // read as its column's type, by index into rows, in row order (the row's
  // other values are read; the bad one is NULL).
  std::vector<std::pair<size_t, SqlError>> rowErrors;
};

struct StatementResult {
  bool hasResultSet = false;
  ResultSet resultSet;
  // Rows the statement affected (INSERT/UPDATE/DELETE) or returned (SELECT);
  // -1 for statements that report no count.
  int64_t rowsAffected = -1;
  bool countVisible = true;  // false while SET NOCOUNT ON
  // The error the statement failed with; it then changed nothing and has no
  // result set.
  SqlError error;
  // Informational messages: PRINT's (number 0, severity 0) and RAISERROR's
  // below severity 11.
  std::vector<SqlError> messages;
};

// A parameter of a batch that names its parameters (sp_executesql's
// @name parameters) rather than binding ? markers.
struct Variable {
  std::string name;  // with its @
  SqlType type;      // as declared
  bool output = false;
  std::optional<db::Value> value;  // nothing: the call gave it none
};

struct BatchResult {
  // The statements that ran, in order, failed ones included. A failed
  // statement ends the batch or only itself as SQL Server decides (see
  // EndsOnlyStatement); what ran before it stays done, in the open
  // transaction if there is one. A batch that fails before any statement
  // runs (a syntax error anywhere in it, a parameter without a value) has
  // one entry: that error.
  std::vector<StatementResult> statements;
  // The batch's first error (also on its statement), for callers that only
  // ask whether the batch failed.
  SqlError error;
  // The client cancelled the batch (see Connection::SetCancelCheck): the
  // statement under way stopped and was undone, and none after it ran.
  bool cancelled = false;
};

class Connection : private TranslateContext {
 public:
  // Opens (creating when missing) the emulated database in the SQLite file.
  // Several connections, in this process or others, may use one file.
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const Options& options = {});
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one T-SQL batch. `params` bind the ? markers in order. Besides the
  // statements of translator.h a batch may hold control of flow (see
  // control_flow.h): BEGIN ... END, IF ... ELSE, WHILE, BREAK, CONTINUE,
  // RETURN, DECLARE @v type [= value], PRINT, RAISERROR, WAITFOR DELAY and
  // WAITFOR TIME, and read @@ERROR.
  BatchResult Execute(std::string_view batch, const db::Params& params = {});
  // Runs a batch whose statements name `variables` (@name; a ? marker is a
  // syntax error there). Their values convert to the declared types first;
  // SET @v = ... and SELECT @v = ... assign them, and the OUTPUT ones among
  // `variables` take the values the batch left in them.
  BatchResult Execute(std::string_view batch, std::vector<Variable>* variables);

  // How a batch learns that its client cancelled it (a TDS ATTENTION):
  // `cancelled` is asked before each statement, while a statement waits for
  // a lock, and every so often while one works. Once it says yes, the
  // statement under way stops and is undone (as with an error) and the batch
  // ends; with XACT_ABORT ON the open transaction is rolled back too.
  void SetCancelCheck(std::function<bool()> cancelled) { cancelCheck_ = std::move(cancelled); }
  // How WAITFOR passes its time: `wait(limit)` returns after `limit` or as
  // soon as the client sends something or goes away, so that the cancel
  // check, asked next, sees it at once. Without one the wait sleeps in short
  // steps and asks the cancel check between them.
  void SetClientWait(std::function<void(std::chrono::milliseconds)> wait) { clientWait_ = std::move(wait); }

  // What a value that cannot be read as its column's declared type does to a
  // query: by default it fails the statement, as a server would fail it; kept,
  // the statement succeeds and the row is listed in ResultSet::rowErrors,
  // which is how the in-process db::Database shows a row the client could not
  // read (the ODBC backend's bad-row errors).
  void KeepRowErrors(bool keep) { keepRowErrors_ = keep; }

  // A TDS endpoint sends a batch's rows after the batch has run. While READ
  // COMMITTED is not answered from snapshots, the tables the batch's queries
  // read stay held from HoldReadsWhileSending until ReleaseReads (the reply
  // has gone out): another connection's write to them waits meanwhile, as
  // SQL Server's writer waits for the shared lock of a reader whose client is
  // slow to fetch. Ending the connection or its transaction releases them too.
  void HoldReadsWhileSending();
  void ReleaseReads();

  int TranCount() const { return state_.tranCount; }
  // Whether the last transaction that ended was rolled back (by ROLLBACK, by
  // XACT_ABORT or by SQLite) rather than committed.
  bool RolledBack() const { return rolledBack_; }
  bool NoCount() const { return noCount_; }

  // What a pool does between users: rolls back an open transaction and puts
  // the SET options (NOCOUNT, XACT_ABORT, IDENTITY_INSERT, LOCK_TIMEOUT) back.
  void ResetSession();

  // The database's change-tracking version, or nothing while change tracking
  // is off (CHANGE_TRACKING_CURRENT_VERSION()).
  Result<std::optional<int64_t>> ChangeTrackingVersion();

  // Simulates change-tracking retention clean-up: forgets the recorded
  // changes with versions up to `upToVersion` and raises the minimum valid
  // version of the table (all tracked tables when `table` is empty) to it, so
  // a client whose last version is below it must start over.
  SqlError ForgetChanges(std::string_view table, int64_t upToVersion);

  // The emulator's clock, which change tracking's retention clean-up goes
  // by: the system clock moved on by every AdvanceClock of any connection to
  // the file (kept in the file). AdvanceClock moves it by `seconds` and then
  // runs the clean-up; CleanUpChanges runs it at the clock's time: with the
  // database's AUTO_CLEANUP on, the changes committed longer ago than its
  // CHANGE_RETENTION are forgotten and every tracked table's minimum valid
  // version rises to the last version among them.
  SqlError AdvanceClock(int64_t seconds);
  SqlError CleanUpChanges();

  std::string DatabaseName() override { return catalog_->DatabaseName(); }
  const Collation& DatabaseCollation() const override { return *collation_; }

 private:
  Connection() = default;
  SqlError init(const std::string& path, const Options& options);

  // TranslateContext
  std::shared_ptr<const TableInfo> FindTable(std::string_view name) override;
  bool IdentityInsertOn(int64_t objectId) override { return identityInsert_ == objectId; }
  std::optional<VariableRef> FindVariable(std::string_view name) override;
  std::string WriteLiteral(const Token& t, bool negative, std::string sql) override {
    return cache_.WriteLiteral(t, negative, std::move(sql));
  }
  // Translate (or TranslateCondition) through the plans kept by shape.
  SqlError translate(StatementCache::Kind kind, Nodes statement, const db::Params& params, Plan* out);

  // A batch being run: its ? values and what it has produced so far.
  struct BatchRun {
    const db::Params& params;
    BatchResult out;
  };
  // How a statement list ends: at its end, or early.
  enum class Flow { kNext, kBreak, kContinue, kReturn, kStop };
  BatchResult runBatch(std::string_view batch, const db::Params& params, std::vector<Variable>* given);
  static void failed(const SqlError& e, BatchResult* out);
  SqlError compile(std::vector<FlowNode>& list, const db::Params& params);
  SqlError syntaxCheck(const Plan& plan, Nodes statement);
  Flow runFlow(std::vector<FlowNode>& list, BatchRun& br);
  Flow runNode(FlowNode& node, BatchRun& br);
  void beginStatement();
  void endStatement();
  bool statementFailed(const SqlError& e, BatchResult* out);
  template <class TranslateFn>
  SqlError planFor(FlowNode& node, TranslateFn translate, const Plan** out);
  // These return true when the batch ends.
  bool runStatement(FlowNode& node, BatchRun& br);
  bool condition(FlowNode& node, BatchRun& br, std::optional<bool>* holds);
  bool declare(FlowNode& node, BatchRun& br);
  bool print(FlowNode& node, BatchRun& br);
  bool raiserror(FlowNode& node, BatchRun& br);
  bool waitfor(FlowNode& node, BatchRun& br);
  SqlError evaluate(Nodes expression, BatchRun& br, db::Value* out);
  // TRY ... CATCH (connection_try.cpp): a run-time error inside a TRY block
  // is caught (catchError takes it instead of reporting it) and the batch
  // goes on in the CATCH block; THROW raises an error or the caught one again.
  Flow runTry(FlowNode& node, BatchRun& br);
  Flow throwError(FlowNode& node, BatchRun& br);
  // `raised`: by RAISERROR or THROW, whose 50000 is no refusal of the emulator.
  bool catchError(const SqlError& e, bool raised = false);
  int tryDepth_ = 0;                   // TRY blocks around the running statement
  std::optional<CaughtError> caught_;  // on its way from a TRY block to its CATCH block

  SqlError run(const Plan& plan, const db::Params& params, StatementResult* out);
  SqlError runQuery(const QueryPlan& plan, const db::Params& params, StatementResult* out);
  SqlError runDml(const DmlPlan& plan, const db::Params& params, StatementResult* out);
  SqlError assign(const QueryPlan& plan, sqlite3_stmt* stmt, StatementResult* out);
  SqlError createTable(const CreateTable& t);
  SqlError addColumns(const AddColumns& a);
  SqlError dropTables(const DropTables& d);
  SqlError createIndex(const CreateIndex& c);
  SqlError dropIndex(const DropIndex& d);
  SqlError tableTracking(const TableTracking& t);
  SqlError databaseTracking(const DatabaseTracking& d);
  SqlError forgetChanges(std::string_view table, int64_t upToVersion);
  SqlError transaction(const Transaction& t);
  SqlError setOption(const SetOption& s);
  SqlError databaseSnapshot(const DatabaseSnapshot& d);

  // Readers and writers of other connections' uncommitted work (see
  // shopdb.h, READ_COMMITTED_SNAPSHOT). SQLite's authorizer tells, while a
  // statement compiles, which tables it reads and writes; a statement that
  // names a table another connection's open transaction has written waits
  // for that transaction, up to the session's lock time-out (then 1222),
  // unless the database reads committed snapshots. Inside a transaction the
  // tables a statement writes stay held until it ends.
  static int authorizer(void* self, int action, const char* a, const char* b, const char* c, const char* d);
  SqlError waitForWriters();
  void holdWrittenTables();
  void releaseTables();
  bool readCommittedSnapshot();

  // Runs `fn` as one atomic step: in its own transaction, or in a savepoint
  // of the open one.
  template <class Fn>
  SqlError atomic(Fn fn);
  SqlError exec(std::string_view sql);
  // *kept: the statement is the cache's, to be given back with
  // StatementCache::Release rather than finalized. `literals` bind the
  // markers of the literals a plan lifted out.
  SqlError prepare(std::string_view sql, const db::Params& params, sqlite3_stmt** out, bool* kept = nullptr,
                   const LiftedLiterals* literals = nullptr);
  // SQLite's busy and progress handlers: wait for a lock up to the
  // session's lock time-out, and stop when the client cancels.
  static int busyHandler(void* self, int count);
  static int progressHandler(void* self);
  bool cancelRequested();
  // The server error for SQLite's last failure.
  SqlError fromSqlite(int rc, const DmlPlan* dml = nullptr);
  // `tableName` receives the name of the user table the column comes from.
  std::optional<SqlType> originType(sqlite3_stmt* stmt, int column, std::string* tableName = nullptr);
  int64_t nextObjectId();

  sqlite3* db_ = nullptr;
  std::unique_ptr<Catalog> catalog_;
  const Collation* collation_ = &DefaultCollation();
  SessionState state_;
  int64_t identityInsert_ = 0;
  bool noCount_ = false;
  bool xactAbort_ = false;
  bool rolledBack_ = false;
  bool keepRowErrors_ = false;
  // The outermost BEGIN TRAN's name and the open transaction's save points
  // (SAVE TRAN names, oldest first; SQLite's save point k is shopdb_save_k).
  std::string tranName_;
  std::vector<std::string> savepoints_;
  int lockTimeoutMs_ = 0;   // the default, from Options
  int64_t lockWaitMs_ = 0;  // SET LOCK_TIMEOUT; negative: wait for ever
  std::chrono::steady_clock::time_point waitStart_;
  std::function<bool()> cancelCheck_;
  std::function<void(std::chrono::milliseconds)> clientWait_;
  bool cancelled_ = false;
  bool queryRunning_ = false;  // SQLite undoes a whole transaction when DML is interrupted
  // While a batch runs: its variables (the parameters it was given, then
  // those it declares) and their values (in their declared types, as SQLite
  // binds them, after the batch's ? values). The statement being compiled
  // or run sees the first visibleVariables_ of them.
  std::string lockKey_;  // the database file, as the table holds of every connection know it
  bool collecting_ = false;
  bool holdsTables_ = false;
  bool holdsReads_ = false;
  std::set<std::string> sentReads_;  // the tables the batch's queries read, until they are held
  std::set<std::string> readTables_;     // of the statement being compiled, upper case
  std::set<std::string> writtenTables_;
  std::vector<Variable>* variables_ = nullptr;
  std::vector<Cell> variableValues_;
  size_t visibleVariables_ = 0;
  // While a batch compiles: the tables its CREATE TABLE statements will
  // make (by upper-case name), so that the statements after one compile
  // against it; whether the statement being compiled named one; and the
  // batch's top-level nodes.
  std::map<std::string, std::shared_ptr<const TableInfo>> batchTables_;
  bool batchTableNamed_ = false;
  Nodes batchNodes_;
  // The line of the statement being run, for its errors and messages.
  int statementLine_ = 0;
  StatementCache cache_;
};

}  // namespace tenvo::shopdb
