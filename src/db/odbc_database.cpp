#include "db/odbc_database.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>

#include "db/odbc_types.h"

namespace tenvo::db {
namespace odbc {

std::string FormatDiagnostics(const std::vector<DiagRecord>& records) {
  std::string out;
  for (const DiagRecord& r : records) {
    if (!out.empty()) out += "; ";
    out += r.message.empty() ? std::string("(no message)") : r.message;
    out += " (SQLSTATE " + r.state + ", native error " + std::to_string(r.nativeError) + ")";
  }
  return out;
}

bool IsConnectionLost(std::string_view sqlstate) {
  return sqlstate.substr(0, 2) == "08" || sqlstate == "HYT01";
}

bool IsErrorRecord(const DiagRecord& r) {
  std::string_view cls = std::string_view(r.state).substr(0, 2);
  return cls != "01" && cls != "00";
}

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// The passwords (PWD or Password) in an ODBC connection string, braces undone
// the way the string's driver reads them: FreeTDS ends a braced value at the
// first "};" (or the end), the others read "}}" as "}" and end at "}".
std::vector<std::string> passwordsIn(std::string_view cs) {
  std::vector<std::string> out;
  bool freeTDS = false;
  size_t i = 0;
  while (i < cs.size()) {
    size_t eq = cs.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string_view key = trim(cs.substr(i, eq - i));
    size_t j = eq + 1;
    while (j < cs.size() && cs[j] == ' ') ++j;
    std::string value;
    if (j < cs.size() && cs[j] == '{' && freeTDS) {
      size_t end = cs.find("};", j + 1);
      if (end == std::string_view::npos) {
        end = cs.size();
        if (end > j + 1 && cs[end - 1] == '}') --end;
        i = cs.size();
      } else {
        i = end + 2;
      }
      value = std::string(cs.substr(j + 1, end - j - 1));
    } else if (j < cs.size() && cs[j] == '{') {
      ++j;
      while (j < cs.size()) {
        if (cs[j] == '}') {
          if (j + 1 < cs.size() && cs[j + 1] == '}') {
            value += '}';
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        value += cs[j++];
      }
      size_t semi = cs.find(';', j);
      i = semi == std::string_view::npos ? cs.size() : semi + 1;
    } else {
      size_t semi = cs.find(';', j);
      size_t end = semi == std::string_view::npos ? cs.size() : semi;
      value = std::string(trim(cs.substr(j, end - j)));
      i = semi == std::string_view::npos ? cs.size() : semi + 1;
    }
    if (equalsIgnoreCase(key, "Driver")) freeTDS = equalsIgnoreCase(value, "FreeTDS");
    if (equalsIgnoreCase(key, "PWD") || equalsIgnoreCase(key, "Password")) out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

std::string RedactPassword(std::string text, std::string_view connectionString) {
  for (const std::string& pw : passwordsIn(connectionString)) {
    if (pw.empty()) continue;
    for (size_t at = text.find(pw); at != std::string::npos; at = text.find(pw, at + 3)) {
      text.replace(at, pw.size(), "***");
    }
  }
  return text;
}

// The ODBC environment. Connections keep it alive, so a result or a
// transaction that outlives the database still closes cleanly.
struct Env {
  SQLHENV henv = SQL_NULL_HENV;
  std::string connectionString;
  int loginTimeoutSeconds = 15;

  ~Env() {
    if (henv != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, henv);
  }
};

namespace {

std::vector<DiagRecord> diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::vector<DiagRecord> out;
  if (handle == SQL_NULL_HANDLE) return out;
  for (SQLSMALLINT i = 1; i < 100; ++i) {
    SQLWCHAR state[6] = {0};
    SQLINTEGER native = 0;
    std::vector<SQLWCHAR> msg(1024);
    SQLSMALLINT len = 0;
    SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(),
                                  static_cast<SQLSMALLINT>(msg.size()), &len);
    if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
      msg.resize(static_cast<size_t>(len) + 1);
      rc = SQLGetDiagRecW(type, handle, i, state, &native, msg.data(), static_cast<SQLSMALLINT>(msg.size()),
                          &len);
    }
    if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) break;
    DiagRecord r;
    r.state = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
    r.nativeError = native;
    size_t n = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(len, 0)), msg.size() - 1);
    r.message = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(msg.data()), n));
    out.push_back(std::move(r));
  }
  return out;
}

std::u16string wide(std::string_view utf8) { return Utf8ToUtf16(utf8); }

SQLWCHAR* wptr(std::u16string& s) { return reinterpret_cast<SQLWCHAR*>(s.data()); }

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Keeps every error of a batch, the first one first. The joined error keeps
// the first one's kind: the batch is reported as failing with it, and the
// later errors are told after it.
void addError(Error* err, const Error& e) { *err = *err ? err->Rewrite(err->Text() + "; " + e.Text()) : e; }

class Stmt;

// One connection to the server.
class Conn : public PooledConn {
 public:
  Conn(std::shared_ptr<Env> env, SQLHDBC hdbc) : env_(std::move(env)), hdbc_(hdbc) {}
  ~Conn() override {
    if (!ok(SQLDisconnect(hdbc_))) {
      // Microsoft's driver refuses (25000) while a transaction is open.
      SQLEndTran(SQL_HANDLE_DBC, hdbc_, SQL_ROLLBACK);
      SQLDisconnect(hdbc_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc_);
  }

  bool Broken() const override {
    if (broken_.load()) return true;
    SQLUINTEGER dead = SQL_CD_FALSE;
    SQLRETURN rc = SQLGetConnectAttr(hdbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    return ok(rc) && dead == SQL_CD_TRUE;
  }
  void MarkBroken() { broken_.store(true); }

  SQLHDBC handle() const { return hdbc_; }
  const Env& env() const { return *env_; }

  // The error of a failed call on this connection or one of its statements,
  // from the handle's diagnostics. A lost connection is not used again.
  Error fail(std::string_view what, SQLSMALLINT type, SQLHANDLE handle, SQLRETURN rc) {
    return fail(what, diagnostics(type, handle), rc);
  }
  Error fail(std::string_view what, const std::vector<DiagRecord>& recs, SQLRETURN rc) {
    for (const DiagRecord& r : recs) {
      if (IsConnectionLost(r.state)) MarkBroken();
    }
    std::string text = recs.empty() ? "return code " + std::to_string(rc) : FormatDiagnostics(recs);
    return Error::New(RedactPassword(std::string(what) + ": " + text, env_->connectionString));
  }

  // The connection runs one statement at a time (no MARS): a new one closes
  // the result of the previous one if that is still being read.
  void setActive(Stmt* s);
  void clearActive(Stmt* s) {
    if (active_ == s) active_ = nullptr;
  }

 private:
  std::shared_ptr<Env> env_;
  SQLHDBC hdbc_;
  std::atomic<bool> broken_{false};
  Stmt* active_ = nullptr;
};

Result<std::unique_ptr<PooledConn>> connect(const std::shared_ptr<Env>& env) {
  SQLHDBC hdbc = SQL_NULL_HDBC;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, env->henv, &hdbc);
  if (!ok(rc)) {
    std::string text = FormatDiagnostics(diagnostics(SQL_HANDLE_ENV, env->henv));
    return {nullptr, Error::New("allocating an ODBC connection failed: " + text)};
  }
  SQLSetConnectAttr(hdbc, SQL_ATTR_LOGIN_TIMEOUT,
                    reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(env->loginTimeoutSeconds)), 0);
  std::u16string cs = wide(env->connectionString);
  rc = SQLDriverConnectW(hdbc, nullptr, wptr(cs), static_cast<SQLSMALLINT>(cs.size()), nullptr, 0, nullptr,
                         SQL_DRIVER_NOPROMPT);
  std::fill(cs.begin(), cs.end(), u'\0');  // it holds the password
  if (!ok(rc)) {
    std::vector<DiagRecord> recs = diagnostics(SQL_HANDLE_DBC, hdbc);
    SQLFreeHandle(SQL_HANDLE_DBC, hdbc);
    std::string text = recs.empty() ? "return code " + std::to_string(rc) : FormatDiagnostics(recs);
    return {nullptr, Error::New(RedactPassword("connecting failed: " + text, env->connectionString))};
  }
  return {std::make_unique<Conn>(env, hdbc), Error()};
}

// A statement handle with the parameters bound to it.
class Stmt {
 public:
  ~Stmt() {
    conn_->clearActive(this);
    if (h_ != SQL_NULL_HSTMT) SQLFreeHandle(SQL_HANDLE_STMT, h_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Runs sql on conn. noData is set when the driver reports that the
  // statement produced no result at all. When the first statement of a
  // batch failed, the error comes with the statement handle, whose further
  // results (the rest of the batch) may still be read.
  static Result<std::unique_ptr<Stmt>> run(Conn* conn, std::string_view sql, const Params& params,
                                           bool* noData) {
    conn->setActive(nullptr);
    SQLHSTMT h = SQL_NULL_HSTMT;
    SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_STMT, conn->handle(), &h);
    if (!ok(rc)) return {nullptr, conn->fail("allocating a statement failed", SQL_HANDLE_DBC, conn->handle(), rc)};
    std::unique_ptr<Stmt> s(new Stmt(conn, h));
    conn->setActive(s.get());

    s->params_.reserve(params.size());
    for (const Value& v : params) s->params_.push_back(BindingFor(v));
    // Bound only now that the vector holds still: the driver keeps pointers.
    for (size_t i = 0; i < s->params_.size(); ++i) {
      ParamBinding& b = s->params_[i];
      rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, b.cType, b.sqlType, b.columnSize,
                            b.decimalDigits, b.data(), b.bufferLength(), &b.indicator);
      if (!ok(rc)) {
        return {nullptr, s->fail("binding parameter " + std::to_string(i + 1) + " failed", rc)};
      }
    }
    // Parameters bound to a directly executed statement go to the server as
    // one sp_executesql call: one round trip and no prepared handle to free.
    std::u16string text = wide(sql);
    rc = SQLExecDirectW(h, wptr(text), static_cast<SQLINTEGER>(text.size()));
    *noData = rc == SQL_NO_DATA;
    s->execFailed_ = rc == SQL_ERROR;
    Error err = s->check("the statement failed", rc);
    return {std::move(s), err};
  }

  SQLHSTMT handle() const { return h_; }
  Conn* conn() const { return conn_; }
  bool abandoned() const { return abandoned_; }

  Error fail(std::string_view what, SQLRETURN rc) { return conn_->fail(what, SQL_HANDLE_STMT, h_, rc); }

  // The error a call on the statement reports: its diagnostics when it
  // failed, and when it succeeded "with information" that holds an error
  // (drivers report a failed statement of a batch that way, once another
  // statement of it succeeded).
  Error check(std::string_view what, SQLRETURN rc) {
    if (rc == SQL_SUCCESS || rc == SQL_NO_DATA) return Error();
    std::vector<DiagRecord> recs = diagnostics(SQL_HANDLE_STMT, h_);
    if (rc == SQL_SUCCESS_WITH_INFO && std::none_of(recs.begin(), recs.end(), IsErrorRecord)) return Error();
    lastFromServer_ = std::any_of(recs.begin(), recs.end(),
                                  [](const DiagRecord& r) { return r.nativeError != 0 && !IsConnectionLost(r.state); });
    return conn_->fail(what, recs, rc);
  }

  // Steps to the next result of a batch; false at its end. A statement of
  // the batch that failed adds its error to *err and is stepped over: SQL
  // Server runs the statements after most errors, and their results follow.
  // Reading on is also what lets them run: a batch closed with results
  // pending is cancelled. Only an error of the driver or the connection
  // (no server message) ends the reading.
  bool moreResults(Error* err) {
    for (;;) {
      SQLRETURN rc = SQLMoreResults(h_);
      if (rc == SQL_NO_DATA) return false;
      if (Error e = check("the statement failed", rc)) {
        addError(err, e);
        if (rc == SQL_ERROR) {
          if (!lastFromServer_ || conn_->Broken()) return false;
          continue;
        }
      }
      if (!ok(rc)) return false;
      return true;
    }
  }

  // Reads the batch to its end: the rows its statements without columns
  // changed, and its errors.
  void drain(Error* err, int64_t* changed) {
    do {
      SQLSMALLINT columns = 0;
      SQLLEN n = 0;
      if (ok(SQLNumResultCols(h_, &columns)) && columns == 0 && ok(SQLRowCount(h_, &n)) && n > 0) *changed += n;
    } while (moreResults(err));
  }

  // Whether the last error came from the server (a statement failed) rather
  // than from the driver or the link.
  bool lastFromServer() const { return lastFromServer_; }
  // Whether running the batch failed outright: its first result is an error.
  bool execFailed() const { return execFailed_; }

  Result<SQLSMALLINT> columnCount() {
    SQLSMALLINT n = 0;
    SQLRETURN rc = SQLNumResultCols(h_, &n);
    if (!ok(rc)) return {0, fail("reading the result's columns failed", rc)};
    return {n, Error()};
  }

  void abandon() {
    abandoned_ = true;
    SQLFreeStmt(h_, SQL_CLOSE);
  }

 private:
  Stmt(Conn* conn, SQLHSTMT h) : conn_(conn), h_(h) {}

  Conn* conn_;
  SQLHSTMT h_;
  std::vector<ParamBinding> params_;
  bool abandoned_ = false;
  bool lastFromServer_ = false;
  bool execFailed_ = false;
};

void Conn::setActive(Stmt* s) {
  if (active_ && active_ != s) active_->abandon();
  active_ = s;
}

// A connection in use by one statement, or by a transaction and its
// statements. It goes back to the pool when the last holder lets it go.
struct Session {
  Lease lease;
  Conn* conn() const { return static_cast<Conn*>(lease.get()); }
};

Result<std::vector<ColumnDesc>> describeColumns(Stmt& s, SQLSMALLINT count) {
  std::vector<ColumnDesc> cols;
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
    std::vector<SQLWCHAR> name(256);
    SQLSMALLINT nameLen = 0;
    ColumnDesc c;
    SQLSMALLINT nullable = 0;
    SQLRETURN rc = SQLDescribeColW(s.handle(), i, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLen,
                                   &c.sqlType, &c.size, &c.decimalDigits, &nullable);
    if (ok(rc) && nameLen >= static_cast<SQLSMALLINT>(name.size())) {
      name.resize(static_cast<size_t>(nameLen) + 1);
      rc = SQLDescribeColW(s.handle(), i, name.data(), static_cast<SQLSMALLINT>(name.size()), &nameLen, &c.sqlType,
                           &c.size, &c.decimalDigits, &nullable);
    }
    if (!ok(rc)) return {{}, s.fail("describing column " + std::to_string(i) + " failed", rc)};
    size_t n = std::min<size_t>(static_cast<size_t>(std::max<SQLSMALLINT>(nameLen, 0)), name.size() - 1);
    c.name = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name.data()), n));
    cols.push_back(std::move(c));
  }
  return {std::move(cols), Error()};
}

// The error of a failed SQLGetData: a bad-row error when the diagnostics
// blame the value alone (the driver could not convert it), so that the
// reader may skip the row; otherwise an error that ends the result.
Error columnError(Stmt& s, const ColumnDesc& col, SQLRETURN rc) {
  std::vector<DiagRecord> recs = diagnostics(SQL_HANDLE_STMT, s.handle());
  Error e = s.conn()->fail("reading column " + col.name + " failed", recs, rc);
  const bool valueOnly =
      std::any_of(recs.begin(), recs.end(), [](const DiagRecord& r) { return IsValueError(r.state); }) &&
      std::all_of(recs.begin(), recs.end(),
                  [](const DiagRecord& r) { return !IsErrorRecord(r) || IsValueError(r.state); });
  return valueOnly ? Error::BadRow(e.Text()) : e;
}

// A value the driver delivered but that does not decode is the row's fault.
Result<Value> decoded(Result<Value> r) {
  if (r.err) r.err = Error::BadRow(r.err.Text());
  return r;
}

Result<Value> readColumn(Stmt& s, SQLUSMALLINT index, const ColumnDesc& col, const FetchPlan& plan) {
  if (plan.variableLength) {
    size_t terminator = plan.cType == SQL_C_WCHAR ? sizeof(SQLWCHAR) : plan.cType == SQL_C_CHAR ? 1 : 0;
    Fetched f = ReadAll(
        [&](void* buf, SQLLEN cap, SQLLEN* ind) { return SQLGetData(s.handle(), index, plan.cType, buf, cap, ind); },
        terminator);
    if (!ok(f.rc)) return {{}, columnError(s, col, f.rc)};
    if (f.null) return {Value(), Error()};
    return decoded(DecodeColumn(col, plan, f.bytes));
  }
  alignas(8) unsigned char buf[64] = {0};
  SQLLEN ind = 0;
  SQLRETURN rc = SQLGetData(s.handle(), index, plan.cType, buf, static_cast<SQLLEN>(plan.fixedSize), &ind);
  if (!ok(rc)) return {{}, columnError(s, col, rc)};
  if (ind == SQL_NULL_DATA) return {Value(), Error()};
  size_t n = plan.cType == SQL_C_BINARY && ind >= 0 ? static_cast<size_t>(ind) : plan.fixedSize;
  return decoded(
      DecodeColumn(col, plan, std::string_view(reinterpret_cast<const char*>(buf), std::min(n, sizeof buf))));
}

class OdbcRows : public Rows {
 public:
  OdbcRows(std::shared_ptr<Session> session, std::unique_ptr<Stmt> stmt, std::vector<ColumnDesc> cols)
      : session_(std::move(session)), stmt_(std::move(stmt)), cols_(std::move(cols)) {
    for (const ColumnDesc& c : cols_) {
      names_.push_back(c.name);
      types_.push_back(ColumnTypeFor(c.sqlType));
      plans_.push_back(PlanFor(c.sqlType));
    }
    if (!stmt_) finish();
  }
  ~OdbcRows() override { finish(); }

  const std::vector<std::string>& Columns() const override { return names_; }
  const std::vector<ColumnType>& ColumnTypes() const override { return types_; }
  const Row& Current() const override { return current_; }
  Error Err() const override { return err_; }

  bool Next() override {
    current_.clear();
    if (err_.IsBadRow()) err_ = Error();
    if (!stmt_) return false;
    if (stmt_->abandoned()) {
      err_ = Error::New("the result was closed: another statement ran on its connection before it was read");
      finish();
      return false;
    }
    SQLRETURN rc = SQLFetch(stmt_->handle());
    if (rc == SQL_NO_DATA) {
      // The rest of the batch still runs; its errors belong to this result.
      int64_t changed = 0;
      if (stmt_->moreResults(&err_)) stmt_->drain(&err_, &changed);
      finish();
      return false;
    }
    if (Error e = stmt_->check("fetching a row failed", rc)) {
      err_ = e;
      finish();
      return false;
    }
    current_.reserve(cols_.size());
    for (size_t i = 0; i < cols_.size(); ++i) {
      auto [v, err] = readColumn(*stmt_, static_cast<SQLUSMALLINT>(i + 1), cols_[i], plans_[i]);
      if (err) {
        err_ = err;
        current_.clear();
        // A bad row leaves the cursor where it is: the next call fetches on.
        if (!err.IsBadRow()) finish();
        return false;
      }
      current_.push_back(std::move(v));
    }
    return true;
  }

 private:
  // Lets the statement and the connection go as soon as reading ends.
  void finish() {
    stmt_.reset();
    session_.reset();
  }

  std::shared_ptr<Session> session_;
  std::unique_ptr<Stmt> stmt_;
  std::vector<ColumnDesc> cols_;
  std::vector<FetchPlan> plans_;
  std::vector<std::string> names_;
  std::vector<ColumnType> types_;
  Row current_;
  Error err_;
};

Result<std::unique_ptr<Rows>> queryOn(std::shared_ptr<Session> session, std::string_view sql,
                                      const Params& params) {
  if (StatementsStopped()) return {nullptr, Error::New(kStatementsStoppedText)};
  bool noData = false;
  auto [stmt, err] = Stmt::run(session->conn(), sql, params, &noData);
  if (err) return {nullptr, err};
  if (noData) return {std::make_unique<OdbcRows>(nullptr, nullptr, std::vector<ColumnDesc>{}), Error()};
  // Statements of the batch before the first one with columns (an insert
  // before a select, say) give only row counts: step over them. One that
  // failed fails the query.
  for (;;) {
    auto [count, cerr] = stmt->columnCount();
    if (cerr) return {nullptr, cerr};
    if (count > 0) {
      auto [cols, derr] = describeColumns(*stmt, count);
      if (derr) return {nullptr, derr};
      return {std::make_unique<OdbcRows>(std::move(session), std::move(stmt), std::move(cols)), Error()};
    }
    Error later;
    bool more = stmt->moreResults(&later);
    if (later) return {nullptr, later};
    if (!more) return {std::make_unique<OdbcRows>(nullptr, nullptr, std::vector<ColumnDesc>{}), Error()};
  }
}

// Runs the batch to its end, whatever fails in it: the rows its statements
// changed, with every error of it.
Result<int64_t> execOn(Conn* conn, std::string_view sql, const Params& params) {
  if (StatementsStopped()) return {0, Error::New(kStatementsStoppedText)};
  bool noData = false;
  auto [stmt, err] = Stmt::run(conn, sql, params, &noData);
  if (!stmt) return {0, err};
  int64_t total = 0;
  if (stmt->execFailed()) {
    // The first statement failed; the results of those after it may follow.
    if (stmt->lastFromServer() && stmt->moreResults(&err)) stmt->drain(&err, &total);
  } else if (!noData) {
    stmt->drain(&err, &total);
  }
  return {total, err};
}

Error endTran(Conn* conn, SQLSMALLINT completion) {
  const char* what = completion == SQL_COMMIT ? "commit failed" : "rollback failed";
  SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, conn->handle(), completion);
  Error err;
  if (!ok(rc)) {
    err = conn->fail(what, SQL_HANDLE_DBC, conn->handle(), rc);
    // Where the transaction stands is not known: the connection is closed,
    // which makes the server roll back whatever is left.
    conn->MarkBroken();
  }
  rc = SQLSetConnectAttr(conn->handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
  if (!ok(rc)) {
    Error e = conn->fail("leaving the transaction failed", SQL_HANDLE_DBC, conn->handle(), rc);
    conn->MarkBroken();
    if (!err) err = e;
  }
  return err;
}

class OdbcTx : public Tx {
 public:
  explicit OdbcTx(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  ~OdbcTx() override {
    // Nobody is left to tell: a failed rollback has marked the connection
    // broken, and closing it makes the server roll back.
    if (session_) (void)end(SQL_ROLLBACK);
  }

  Result<std::unique_ptr<Rows>> Query(std::string_view sql, const Params& params) override {
    if (!session_) return {nullptr, done()};
    return queryOn(session_, sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    if (!session_) return {0, done()};
    return execOn(session_->conn(), sql, params);
  }
  Error Commit() override { return session_ ? end(SQL_COMMIT) : done(); }
  Error Rollback() override { return session_ ? end(SQL_ROLLBACK) : done(); }
  void Discard() override {
    if (session_) session_->conn()->MarkBroken();
  }

 private:
  static Error done() { return Error::New("the transaction has already been committed or rolled back"); }

  Error end(SQLSMALLINT completion) {
    Conn* conn = session_->conn();
    conn->setActive(nullptr);
    Error err = endTran(conn, completion);
    session_.reset();
    return err;
  }

  std::shared_ptr<Session> session_;
};

// A connection held outside a transaction: each statement commits on its
// own. It goes back to the pool once the handle and its results are gone.
class OdbcConnection : public Connection {
 public:
  explicit OdbcConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  Result<std::unique_ptr<Rows>> Query(std::string_view sql, const Params& params) override {
    return queryOn(session_, sql, params);
  }
  Result<int64_t> Exec(std::string_view sql, const Params& params) override {
    return execOn(session_->conn(), sql, params);
  }
  void Discard() override { session_->conn()->MarkBroken(); }

 private:
  std::shared_ptr<Session> session_;
};

}  // namespace
}  // namespace odbc

using odbc::Conn;
using odbc::Session;

OdbcDatabase::OdbcDatabase(std::shared_ptr<odbc::Env> env, std::unique_ptr<Pool> pool)
    : env_(std::move(env)), pool_(std::move(pool)) {}

OdbcDatabase::~OdbcDatabase() = default;

Result<std::unique_ptr<OdbcDatabase>> OdbcDatabase::Open(const std::string& connectionString,
                                                         OdbcOptions options) {
  auto env = std::make_shared<odbc::Env>();
  env->connectionString = connectionString;
  env->loginTimeoutSeconds = options.loginTimeoutSeconds;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env->henv);
  if (!odbc::ok(rc)) {
    env->henv = SQL_NULL_HENV;
    return {nullptr, Error::New("allocating the ODBC environment failed")};
  }
  rc = SQLSetEnvAttr(env->henv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!odbc::ok(rc)) {
    std::string text = odbc::FormatDiagnostics(odbc::diagnostics(SQL_HANDLE_ENV, env->henv));
    return {nullptr, Error::New("selecting ODBC 3 failed: " + text)};
  }

  auto pool = std::make_unique<Pool>([env] { return odbc::connect(env); }, options.pool);
  std::unique_ptr<OdbcDatabase> db(new OdbcDatabase(env, std::move(pool)));

  // One round trip on the first connection proves that the server answers.
  auto [rows, err] = db->Query("select 1");
  if (err) return {nullptr, err};
  int seen = 0;
  while (rows->Next()) ++seen;
  if (Error e = rows->Err()) return {nullptr, e};
  if (seen != 1) return {nullptr, Error::New("the server did not answer \"select 1\" with one row")};
  return {std::move(db), Error()};
}

Result<std::unique_ptr<Rows>> OdbcDatabase::Query(std::string_view sql, const Params& params) {
  auto [lease, err] = pool_->Acquire();
  if (err) return {nullptr, err};
  return odbc::queryOn(std::make_shared<Session>(Session{std::move(lease)}), sql, params);
}

Result<int64_t> OdbcDatabase::Exec(std::string_view sql, const Params& params) {
  auto [lease, err] = pool_->Acquire();
  if (err) return {0, err};
  return odbc::execOn(static_cast<Conn*>(lease.get()), sql, params);
}

Result<std::unique_ptr<Tx>> OdbcDatabase::Begin() {
  auto [lease, err] = pool_->Acquire();
  if (err) return {nullptr, err};
  auto* conn = static_cast<Conn*>(lease.get());
  SQLRETURN rc =
      SQLSetConnectAttr(conn->handle(), SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
  if (!odbc::ok(rc)) {
    Error e = conn->fail("starting a transaction failed", SQL_HANDLE_DBC, conn->handle(), rc);
    // Its transaction state is unknown now; do not hand it out again.
    conn->MarkBroken();
    return {nullptr, e};
  }
  return {std::make_unique<odbc::OdbcTx>(std::make_shared<Session>(Session{std::move(lease)})), Error()};
}

Result<std::unique_ptr<Connection>> OdbcDatabase::Hold() {
  auto [lease, err] = pool_->Acquire();
  if (err) return {nullptr, err};
  return {std::make_unique<odbc::OdbcConnection>(std::make_shared<Session>(Session{std::move(lease)})), Error()};
}

PoolStats OdbcDatabase::Stats() const { return pool_->Stats(); }

}  // namespace tenvo::db
