// The connection itself: opening the file, running batches (control of
// flow, statements, variables, messages), SQLite's handlers, and SQL Server's
// errors for SQLite's. DDL, change tracking and table holds have files of
// their own (connection_ddl.cpp, change_tracking.cpp, table_holds.cpp).
#include "shopdb/connection.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "shopdb/connection_internal.h"
#include "shopdb/lexer.h"
#include "shopdb/sqlite_util.h"

namespace tenvo::shopdb {

using connection_internal::startsWith;

namespace {

int commitHook(void* p) {
  ++static_cast<SessionState*>(p)->txSequence;
  return 0;
}

void rollbackHook(void* p) { ++static_cast<SessionState*>(p)->txSequence; }

std::string randomToken() {
  std::random_device rd;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x%08x%08x", rd(), rd(), rd());
  return buf;
}

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// A column's type when the values alone decide it (expressions SQLite cannot
// trace to a column and the emulator cannot type from the text).
SqlType dynamicType(const std::vector<Cell>& cells) {
  bool anyInt = false, anyReal = false, anyText = false, anyBlob = false, wide = false;
  size_t longest = 1;
  for (const Cell& c : cells) {
    switch (c.kind) {
      case Cell::Kind::kInt:
        anyInt = true;
        wide = wide || c.i < INT32_MIN || c.i > INT32_MAX;
        longest = std::max(longest, NumberText(c).size());
        break;
      case Cell::Kind::kReal:
        anyReal = true;
        longest = std::max(longest, NumberText(c).size());
        break;
      case Cell::Kind::kText: {
        anyText = true;
        size_t n = 0;
        for (unsigned char ch : c.s) n += (ch & 0xC0) != 0x80;
        longest = std::max(longest, n);
        break;
      }
      case Cell::Kind::kBlob:
        anyBlob = true;
        longest = std::max(longest, c.s.size());
        break;
      default: break;
    }
  }
  SqlType t;
  if (anyBlob) {
    MakeType("varbinary", {longest > 8000 ? -1 : static_cast<int>(longest)}, false, &t);
  } else if (anyText) {
    MakeType("nvarchar", {longest > 4000 ? -1 : static_cast<int>(longest)}, false, &t);
  } else if (anyReal) {
    MakeType("float", {}, false, &t);
  } else {
    MakeType(wide ? "bigint" : "int", {}, false, &t);
  }
  (void)anyInt;
  return t;
}

std::string upperName(std::string_view name) {
  std::string out(name);
  for (char& ch : out) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return out;
}

// The line a node of the batch starts on.
int lineOf(const FlowNode& node) {
  if (node.at) return node.at->tok.line;
  return node.nodes.empty() ? 0 : node.nodes[0].tok.line;
}

// The statement's token that SQLite's syntax error names (`text` as SQLite
// read it: a name double-quoted, a string in single quotes), searched in
// parentheses too; nullptr when the translation made it up.
const Token* findSpelled(Nodes nodes, std::string_view text) {
  std::string_view name = text;
  if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
  for (const Node& n : nodes) {
    if (n.group) {
      if (text == "(") return &n.tok;
      if (const Token* t = findSpelled(n.kids, text)) return t;
      continue;
    }
    const Token& t = n.tok;
    bool same = false;
    switch (t.kind) {
      case TokenKind::kWord:
      case TokenKind::kQuoted: same = SameName(t.text, name); break;
      case TokenKind::kString: same = text == "'" + t.text + "'"; break;
      default: same = t.text == text; break;
    }
    if (same) return &t;
  }
  return nullptr;
}

// The connection as the translator sees it, but with a table of no columns
// for every name the catalog lacks: a statement naming a missing table is
// read on past the name, for its syntax alone.
class StandInTables : public TranslateContext {
 public:
  explicit StandInTables(TranslateContext& real) : real_(real) {}
  std::shared_ptr<const TableInfo> FindTable(std::string_view name) override {
    if (std::shared_ptr<const TableInfo> table = real_.FindTable(name)) return table;
    auto standIn = std::make_shared<TableInfo>();
    standIn->name = std::string(name);
    return standIn;
  }
  std::string DatabaseName() override { return real_.DatabaseName(); }
  const Collation& DatabaseCollation() const override { return real_.DatabaseCollation(); }
  bool IdentityInsertOn(int64_t objectId) override { return real_.IdentityInsertOn(objectId); }
  std::optional<VariableRef> FindVariable(std::string_view name) override { return real_.FindVariable(name); }

 private:
  TranslateContext& real_;
};

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, const Options& options) {
  std::unique_ptr<Connection> c(new Connection());
  if (SqlError e = c->init(path, options)) return {nullptr, ToError(e)};
  return {std::move(c), Error()};
}

Connection::~Connection() {
  releaseTables();
  if (db_) {
    cache_.Clear();
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
}

SqlError Connection::init(const std::string& path, const Options& options) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    return SqlError::Make(4060, "Cannot open database \"" + path + "\": " + sqlite3_errmsg(db_), 11);
  }
  sqlite3_extended_result_codes(db_, 1);
  lockTimeoutMs_ = options.lockTimeoutMs;
  lockWaitMs_ = lockTimeoutMs_;
  sqlite3_busy_handler(db_, busyHandler, this);
  sqlite3_set_authorizer(db_, authorizer, this);
  {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    lockKey_ = ec ? path : canonical.string();
  }
  sqlite3_progress_handler(db_, 100000, progressHandler, this);
  // "x" is always a name, never a string that happens to match no column.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
  sqlite3_db_config(db_, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
  if (RegisterFunctions(db_, &state_) != SQLITE_OK) return fromSqlite(SQLITE_ERROR);
  state_.txToken = randomToken();
  sqlite3_commit_hook(db_, commitHook, &state_);
  sqlite3_rollback_hook(db_, rollbackHook, &state_);
  for (const char* pragma :
       {"PRAGMA recursive_triggers = OFF", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}) {
    if (SqlError e = exec(pragma)) return e;
  }
  catalog_ = std::make_unique<Catalog>(db_);
  std::string name = options.databaseName;
  if (name.empty()) name = std::filesystem::path(path).stem().string();
  if (name.empty() || name == ":memory:") name = "shop";
  const Collation* wanted = &DefaultCollation();
  if (!options.collation.empty() && !(wanted = FindCollation(options.collation))) {
    return SqlError::Make(448, "Invalid collation '" + options.collation + "'.");
  }
  // Only the first connection to a new file needs the write lock.
  bool exists = false;
  {
    Stmt probe(db_, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'shopdb_meta'");
    exists = probe.Step() == SQLITE_ROW;
  }
  if (!exists) {
    if (SqlError e = atomic([&] { return Catalog::CreateSchema(db_, name, wanted->name); })) return e;
  }
  // Files made before the emulator kept a collation have the default one.
  std::string stored = catalog_->CollationName();
  collation_ = stored.empty() ? &DefaultCollation() : FindCollation(stored);
  if (!collation_) return SqlError::Make(448, "Invalid collation '" + stored + "'.");
  if (!options.collation.empty() && collation_ != wanted) {
    return SqlError::Make(msg::kUnsupported, "The database in " + path + " has collation " +
                                                 std::string(collation_->name) + ", not " + std::string(wanted->name) +
                                                 "; a database keeps the collation it was created with.");
  }
  state_.codePage = &collation_->Page();
  state_.compare = collation_->compare;
  static std::atomic<int> nextSessionId{51};
  state_.spid = options.sessionId > 0 ? options.sessionId : nextSessionId++;
  return {};
}

// ---------------------------------------------------------------- batches

void Connection::ResetSession() {
  if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
  releaseTables();
  if (state_.tranCount > 0) rolledBack_ = true;
  state_.tranCount = 0;
  noCount_ = false;
  xactAbort_ = false;
  identityInsert_ = 0;
  lockWaitMs_ = lockTimeoutMs_;
}

BatchResult Connection::Execute(std::string_view batch, const db::Params& params) {
  return runBatch(batch, params, nullptr);
}

BatchResult Connection::Execute(std::string_view batch, std::vector<Variable>* variables) {
  BatchResult out;
  auto failed = [&](const SqlError& e) {
    StatementResult r;
    r.error = e;
    out.statements.push_back(std::move(r));
    out.error = e;
    return out;
  };
  Lexed lexed = Lex(batch);
  if (!lexed.error && lexed.paramCount > 0) return failed(SyntaxNear("?"));  // T-SQL has no such marker
  variableValues_.assign(variables->size(), Cell());
  for (size_t k = 0; k < variables->size(); ++k) {
    const Variable& v = (*variables)[k];
    if (!v.value) continue;
    // A value longer than its declaration is cut, as the server cuts parameters.
    ConvertOptions opts;
    opts.explicitCast = true;
    opts.codePage = state_.codePage;
    if (SqlError e = ConvertCell(CellFromParam(*v.value), v.type, opts, &variableValues_[k])) return failed(e);
  }
  out = runBatch(batch, db::Params{}, variables);
  for (size_t k = 0; k < variables->size(); ++k) {
    Variable& v = (*variables)[k];
    db::Value value;
    if (!v.output || (!v.value && variableValues_[k].IsNull())) continue;
    if (ReadCell(variableValues_[k], v.type, &value)) continue;
    v.value = std::move(value);
  }
  return out;
}

// A batch runs in two passes, as on SQL Server: it is parsed and compiled
// whole first (a syntax error anywhere, or a variable used before its
// DECLARE, means nothing runs; other translation errors wait for their
// statement, which may need a table that an earlier one creates), then its
// statements run in the order its control of flow gives. The plans made by
// the first pass are reused while the catalog stays as it was.
BatchResult Connection::runBatch(std::string_view batch, const db::Params& params, std::vector<Variable>* given) {
  BatchRun run{params, BatchResult{}};
  Lexed lexed = Lex(batch);
  // An error found before the statements are told apart: at the last token
  // read (a parser error names its own).
  auto located = [&](SqlError e) {
    if (!e.line) e.line = lexed.tokens.empty() ? 1 : lexed.tokens.back().line;
    return e;
  };
  if (lexed.error) {
    failed(located(lexed.error), &run.out);
    return std::move(run.out);
  }
  if (!given && static_cast<size_t>(lexed.paramCount) != params.size()) {
    failed(SqlError::Make(msg::kParameterMissing, "The batch has " + std::to_string(lexed.paramCount) +
                                                      " parameter markers but " + std::to_string(params.size()) +
                                                      " values were supplied."),
           &run.out);
    return std::move(run.out);
  }
  std::vector<Node> tree;
  std::vector<FlowNode> flow;
  SqlError e = GroupTokens(lexed.tokens, &tree);
  if (!e) e = ParseFlow(tree, &flow);
  if (e) {
    failed(located(e), &run.out);
    return std::move(run.out);
  }
  // The batch's variables: the parameters it was given, then those it declares.
  std::vector<Variable> variables = given ? *given : std::vector<Variable>{};
  if (!given) variableValues_.clear();
  variables_ = &variables;
  visibleVariables_ = variables.size();
  catalog_->Refresh();
  batchNodes_ = tree;
  e = compile(flow, params);
  batchTables_.clear();
  batchNodes_ = {};
  variableValues_.resize(variables.size());
  cancelled_ = false;
  if (e) {
    failed(e, &run.out);
  } else {
    runFlow(flow, run);
  }
  variables_ = nullptr;
  visibleVariables_ = 0;
  if (cancelled_) {
    run.out.cancelled = true;
    if (xactAbort_ && state_.tranCount > 0) {
      exec("ROLLBACK");
      state_.tranCount = 0;
      rolledBack_ = true;
    }
  }
  if (sqlite3_get_autocommit(db_)) releaseTables();
  return std::move(run.out);
}

void Connection::failed(const SqlError& e, BatchResult* out) {
  StatementResult r;
  r.error = e;
  out->statements.push_back(std::move(r));
  if (!out->error) out->error = e;
}

// Compile errors (syntax, the emulator's refusals, undeclared variables)
// stop the batch before it runs; the others are left to the statement. Names
// resolve late, as on SQL Server: a statement may name a table that a CREATE
// TABLE before it makes (it compiles against that table's columns here), and
// one that names a table nobody makes fails with 208 when it runs. Each
// statement's SQLite text is parsed here too, so that a syntax error the
// translator passed on stops the batch before anything runs.
SqlError Connection::compile(std::vector<FlowNode>& list, const db::Params& params) {
  auto stops = [](const SqlError& e) { return e.severity == 15 || e.number == msg::kUnsupported; };
  auto located = [](const FlowNode& node, SqlError e) {
    if (!e.line) e.line = lineOf(node);
    return e;
  };
  auto keep = [&](FlowNode& node, SqlError e, Plan plan) -> SqlError {
    if (!e) e = syntaxCheck(plan, node.nodes);
    if (e) return stops(e) ? located(node, e) : SqlError();
    if (batchTableNamed_) return {};  // made for a table that does not exist yet: translated again when it runs
    node.plan = std::move(plan);
    node.planGeneration = catalog_->Generation();
    return {};
  };
  for (FlowNode& node : list) {
    node.visibleVariables = visibleVariables_;
    switch (node.kind) {
      case FlowNode::Kind::kStatement: {
        Plan plan;
        batchTableNamed_ = false;
        // A batch that makes tables compiles against them before they exist:
        // such plans are not kept by shape.
        SqlError e = batchTables_.empty() ? translate(StatementCache::Kind::kStatement, node.nodes, params, &plan)
                                          : Translate(node.nodes, *this, params, &plan);
        const CreateTable* created = e ? nullptr : std::get_if<CreateTable>(&plan);
        if (created && !catalog_->FindTable(created->name)) {
          auto table = std::make_shared<TableInfo>();
          table->name = created->name;
          for (const ColumnDef& d : created->columns) {
            ColumnInfo c;
            c.id = static_cast<int>(table->columns.size()) + 1;
            c.name = d.name;
            c.type = d.type;
            c.identity = d.identity;
            c.seed = d.seed;
            c.increment = d.increment;
            table->columns.push_back(std::move(c));
          }
          batchTables_[upperName(created->name)] = std::move(table);
        }
        if (e.number == msg::kInvalidObject) {
          // Its table may yet be made by another batch; a syntax error after
          // its name stops this one all the same. Only errors that no table
          // could change count here, and SQLite reads only a query's text:
          // DML text lists the stand-in's (no) columns.
          StandInTables standIn(*this);
          Plan read;
          SqlError syntax = Translate(node.nodes, standIn, params, &read);
          if (!syntax && std::holds_alternative<QueryPlan>(read)) syntax = syntaxCheck(read, node.nodes);
          if (syntax.number == msg::kSyntax || syntax.number == 137) return located(node, syntax);
        }
        if (SqlError stop = keep(node, e, std::move(plan))) return stop;
        break;
      }
      case FlowNode::Kind::kIf:
      case FlowNode::Kind::kWhile: {
        Plan plan;
        batchTableNamed_ = false;
        SqlError e;
        if (batchTables_.empty()) {
          e = translate(StatementCache::Kind::kCondition, node.nodes, params, &plan);
        } else {
          QueryPlan condition;
          e = TranslateCondition(node.nodes, *this, params, &condition);
          plan = std::move(condition);
        }
        if (SqlError stop = keep(node, e, std::move(plan))) return stop;
        if (SqlError b = compile(node.body, params)) return b;
        break;
      }
      case FlowNode::Kind::kBlock:
      case FlowNode::Kind::kTry:
        if (SqlError b = compile(node.body, params)) return b;
        break;
      case FlowNode::Kind::kDeclare: {
        if (SqlError d = TranslateDeclare(node.nodes, *this, &node.declarations)) return located(node, d);
        for (const Declaration& d : node.declarations) {
          for (const Variable& v : *variables_) {
            if (SameName(v.name, d.name)) {
              return located(node, SqlError::Make(134,
                                                  "The variable name '" + d.name +
                                                      "' has already been declared. Variable names must be unique "
                                                      "within a query batch or stored procedure.",
                                                  15));
            }
          }
          Variable v;
          v.name = d.name;
          v.type = d.type;
          v.value = db::Null();  // NULL until assigned
          variables_->push_back(std::move(v));
          visibleVariables_ = variables_->size();
          if (!d.value.empty()) {
            QueryPlan plan;
            SqlError e = TranslateAssignment(d.name, d.value, *this, params, &plan);
            if (!e) e = syntaxCheck(plan, d.value);
            if (e && stops(e)) return located(node, e);
          }
        }
        break;
      }
      case FlowNode::Kind::kPrint: {
        QueryPlan plan;
        SqlError e = TranslateValue(node.nodes, *this, params, &plan);
        if (!e) e = syntaxCheck(plan, node.nodes);
        if (e && stops(e)) return located(node, e);
        break;
      }
      case FlowNode::Kind::kRaiserror:
      case FlowNode::Kind::kThrow:
        for (Nodes arg : node.args) {
          QueryPlan plan;
          SqlError e = TranslateValue(arg, *this, params, &plan);
          if (!e) e = syntaxCheck(plan, arg);
          if (e && stops(e)) return located(node, e);
        }
        break;
      case FlowNode::Kind::kWaitfor: {
        const Token& time = node.nodes[0].tok;
        if (time.kind == TokenKind::kVariable && !FindVariable(time.text)) {
          return located(node, SqlError::Make(137, "Must declare the scalar variable \"" + time.text + "\".", 15));
        }
        break;
      }
      default: break;
    }
  }
  return {};
}

std::shared_ptr<const TableInfo> Connection::FindTable(std::string_view name) {
  std::shared_ptr<const TableInfo> table = catalog_->FindTable(name);
  if (table || batchTables_.empty()) return table;
  auto it = batchTables_.find(upperName(name));
  if (it == batchTables_.end()) return nullptr;
  batchTableNamed_ = true;
  return it->second;
}

// SQLite parses a statement whole before it looks a name up, so preparing
// the translated text finds the syntax errors the translator passed on (an
// operator without its operand, a clause without its body) also where a
// table is not there yet. The error names the statement's own token.
SqlError Connection::syntaxCheck(const Plan& plan, Nodes statement) {
  std::string sql;
  if (const auto* q = std::get_if<QueryPlan>(&plan)) {
    sql = q->Sql();
  } else if (const auto* d = std::get_if<DmlPlan>(&plan)) {
    sql = d->sql;
  } else {
    return {};
  }
  // The compiled statement is kept for the run, which then does not compile
  // it again.
  const uint64_t generation = catalog_->Generation();
  if (cache_.FindPrepared(sql, generation)) return {};
  sqlite3_stmt* stmt = nullptr;
  readTables_.clear();
  writtenTables_.clear();
  collecting_ = true;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  collecting_ = false;
  if (rc == SQLITE_OK && stmt && cache_.AddPrepared(sql, stmt, readTables_, writtenTables_)) stmt = nullptr;
  sqlite3_finalize(stmt);
  if (rc == SQLITE_OK || statement.empty()) return {};
  const std::string m = sqlite3_errmsg(db_);
  const Token* at = nullptr;
  std::string near;
  if (m == "incomplete input") {
    // The statement ended early: near the ";" that ends it, else its last token.
    const Node* next = &statement.back() + 1;
    if (next >= batchNodes_.data() && next < batchNodes_.data() + batchNodes_.size() && !next->group &&
        next->tok.IsSymbol(";")) {
      at = &next->tok;
    } else {
      at = &statement.back().tok;
      if (statement.back().group) near = ")";
    }
  } else if (startsWith(m, "near \"") && m.size() > 21 && m.compare(m.size() - 15, 15, "\": syntax error") == 0) {
    near = m.substr(6, m.size() - 21);
    at = findSpelled(statement, near);
  } else if (startsWith(m, "unrecognized token: \"") && m.size() > 22 && m.back() == '"') {
    near = m.substr(21, m.size() - 22);
    at = findSpelled(statement, near);
  } else {
    return {};  // a name or a function: left to the statement when it runs
  }
  SqlError e;
  if (at && near != ")" && at->kind == TokenKind::kWord &&
      sqlite3_keyword_check(at->text.c_str(), static_cast<int>(at->text.size()))) {
    e = SqlError::Make(msg::kSyntax, "Incorrect syntax near the keyword '" + at->text + "'.", 15);
  } else {
    e = SyntaxNear(at && near != ")" ? at->Spelling() : near);
  }
  e.line = at ? at->line : statement[0].tok.line;
  return e;
}

// Runs the statements of a list in order. What ends the list early (BREAK,
// CONTINUE, RETURN, an error that ends the batch, a cancel) goes to the
// caller.
Connection::Flow Connection::runFlow(std::vector<FlowNode>& list, BatchRun& br) {
  for (FlowNode& node : list) {
    Flow f = runNode(node, br);
    if (f != Flow::kNext) return f;
  }
  return Flow::kNext;
}

Connection::Flow Connection::runNode(FlowNode& node, BatchRun& br) {
  if (cancelRequested()) return Flow::kStop;
  visibleVariables_ = node.visibleVariables;
  statementLine_ = lineOf(node);
  switch (node.kind) {
    case FlowNode::Kind::kStatement: return runStatement(node, br) ? Flow::kStop : Flow::kNext;
    case FlowNode::Kind::kBlock: return runFlow(node.body, br);
    case FlowNode::Kind::kIf: {
      std::optional<bool> holds;
      if (condition(node, br, &holds)) return Flow::kStop;
      if (!holds) return Flow::kNext;  // the condition failed; the batch goes on after the IF
      if (*holds) return runNode(node.body[0], br);
      return node.body.size() > 1 ? runNode(node.body[1], br) : Flow::kNext;
    }
    case FlowNode::Kind::kWhile:
      for (;;) {
        std::optional<bool> holds;
        statementLine_ = lineOf(node);
        if (condition(node, br, &holds)) return Flow::kStop;
        if (!holds || !*holds) return Flow::kNext;
        Flow f = runNode(node.body[0], br);
        if (f == Flow::kBreak) return Flow::kNext;
        if (f == Flow::kStop || f == Flow::kReturn) return f;
      }
    case FlowNode::Kind::kDeclare: return declare(node, br) ? Flow::kStop : Flow::kNext;
    case FlowNode::Kind::kPrint: return print(node, br) ? Flow::kStop : Flow::kNext;
    case FlowNode::Kind::kRaiserror: return raiserror(node, br) ? Flow::kStop : Flow::kNext;
    case FlowNode::Kind::kWaitfor: return waitfor(node, br) ? Flow::kStop : Flow::kNext;
    case FlowNode::Kind::kReturn: return Flow::kReturn;
    case FlowNode::Kind::kBreak: return Flow::kBreak;
    case FlowNode::Kind::kContinue: return Flow::kContinue;
    case FlowNode::Kind::kTry: return runTry(node, br);
    case FlowNode::Kind::kThrow: return throwError(node, br);
  }
  return Flow::kNext;
}

void Connection::beginStatement() {
  catalog_->Refresh();
  state_.statementNow = LocalNow();
  state_.statementUtcNow = UtcNow();
  state_.convertedRow.clear();
}

// SQLite rolls a transaction back by itself after some failures.
void Connection::endStatement() {
  if (state_.tranCount > 0 && sqlite3_get_autocommit(db_)) {
    state_.tranCount = 0;
    rolledBack_ = true;
  }
}

// What a failed statement does to the batch: it is reported, and with
// XACT_ABORT a run-time error rolls the open transaction back. True when the
// batch ends here.
bool Connection::statementFailed(const SqlError& error, BatchResult* out) {
  SqlError e = error;
  if (!e.line) e.line = statementLine_;
  if (catchError(e)) return true;
  state_.rowCount = 0;
  state_.lastError = e.number;
  failed(e, out);
  if (xactAbort_ && !IsCompileError(e) && state_.tranCount > 0) {
    exec("ROLLBACK");
    state_.tranCount = 0;
    rolledBack_ = true;
  }
  return xactAbort_ || !EndsOnlyStatement(e);
}

// The node's plan from the first pass while the catalog is as it was then;
// otherwise translated again (and kept for a loop's next round).
template <class TranslateFn>
SqlError Connection::planFor(FlowNode& node, TranslateFn translate, const Plan** out) {
  if (!node.plan || node.planGeneration != catalog_->Generation()) {
    Plan plan;
    if (SqlError e = translate(&plan)) return e;
    node.plan = std::move(plan);
    node.planGeneration = catalog_->Generation();
  }
  *out = &*node.plan;
  return {};
}

bool Connection::runStatement(FlowNode& node, BatchRun& br) {
  beginStatement();
  StatementResult r;
  const Plan* plan = nullptr;
  SqlError e = planFor(
      node, [&](Plan* p) { return translate(StatementCache::Kind::kStatement, node.nodes, br.params, p); }, &plan);
  if (!e) {
    queryRunning_ = std::holds_alternative<QueryPlan>(*plan);
    e = run(*plan, br.params, &r);
    queryRunning_ = false;
  }
  endStatement();
  if (cancelled_) return true;
  if (e) return statementFailed(e, &br.out);
  const QueryPlan* query = std::get_if<QueryPlan>(plan);
  r.countVisible = !noCount_;
  // SET @v = x assigns once: @@ROWCOUNT is 1.
  state_.rowCount = query && query->setStatement ? 1 : std::max<int64_t>(r.rowsAffected, 0);
  state_.lastError = 0;
  br.out.statements.push_back(std::move(r));
  return false;
}

// An IF or WHILE condition. *holds is empty when it failed.
bool Connection::condition(FlowNode& node, BatchRun& br, std::optional<bool>* holds) {
  beginStatement();
  StatementResult r;
  const Plan* plan = nullptr;
  SqlError e = planFor(
      node,
      [&](Plan* p) { return translate(StatementCache::Kind::kCondition, node.nodes, br.params, p); },
      &plan);
  if (!e) {
    queryRunning_ = true;
    e = runQuery(std::get<QueryPlan>(*plan), br.params, &r);
    queryRunning_ = false;
  }
  endStatement();
  if (cancelled_) return true;
  if (e) return statementFailed(e, &br.out);
  const auto& rows = r.resultSet.rows;
  *holds = rows.size() == 1 && !rows[0].empty() && rows[0][0] == db::Value(db::Int(1));
  state_.lastError = 0;
  return false;
}

// The value of an expression of the batch (PRINT, RAISERROR).
SqlError Connection::evaluate(Nodes expression, BatchRun& br, db::Value* out) {
  beginStatement();
  QueryPlan plan;
  StatementResult r;
  SqlError e = TranslateValue(expression, *this, br.params, &plan);
  if (!e) {
    queryRunning_ = true;
    e = runQuery(plan, br.params, &r);
    queryRunning_ = false;
  }
  endStatement();
  if (e) return e;
  *out = r.resultSet.rows.empty() || r.resultSet.rows[0].empty() ? db::Null() : r.resultSet.rows[0][0];
  return {};
}

// DECLARE: every variable starts NULL when the batch starts; an initial value
// is assigned where the DECLARE runs (in a loop, each time round).
bool Connection::declare(FlowNode& node, BatchRun& br) {
  for (size_t k = 0; k < node.declarations.size(); ++k) {
    const Declaration& d = node.declarations[k];
    visibleVariables_ = node.visibleVariables + k + 1;
    if (d.value.empty()) continue;
    beginStatement();
    QueryPlan plan;
    StatementResult r;
    SqlError e = TranslateAssignment(d.name, d.value, *this, br.params, &plan);
    if (!e) {
      queryRunning_ = true;
      e = runQuery(plan, br.params, &r);
      queryRunning_ = false;
    }
    endStatement();
    if (cancelled_) return true;
    if (e) {
      if (statementFailed(e, &br.out)) return true;
      continue;
    }
    state_.rowCount = 1;
    state_.lastError = 0;
  }
  return false;
}

namespace {

// A value as PRINT and RAISERROR's %s show it.
std::string messageText(const db::Value& v) {
  if (db::IsNull(v)) return "";
  if (std::holds_alternative<db::Text>(v) || std::holds_alternative<db::Decimal>(v) ||
      std::holds_alternative<int64_t>(v) || std::holds_alternative<bool>(v)) {
    return db::AsText(v);
  }
  return db::Describe(v);
}

// RAISERROR's message with its substitution arguments: %s, %d, %i, %u, %o,
// %x, %X (flags, width and precision as printf takes them) and %%. A missing
// argument prints (null), as SQL Server does.
std::string formatMessage(const std::string& format, const std::vector<db::Value>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    std::string conversion = "%";
    while (j < format.size() && std::string_view("-+ 0#").find(format[j]) != std::string_view::npos)
      conversion += format[j++];
    while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) conversion += format[j++];
    if (j < format.size() && format[j] == '.') {
      conversion += format[j++];
      while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j]))) conversion += format[j++];
    }
    if (j + 1 < format.size() && (format[j] == 'h' || format[j] == 'l')) ++j;
    if (j >= format.size() || std::string_view("sdiuoxX").find(format[j]) == std::string_view::npos) {
      out += format.substr(i, j - i);
      i = j - 1;
      continue;
    }
    const char kind = format[j];
    i = j;
    if (next >= args.size()) {
      out += "(null)";
      continue;
    }
    const db::Value& v = args[next++];
    char buf[512];
    if (kind == 's') {
      std::snprintf(buf, sizeof buf, (conversion + "s").c_str(), messageText(v).c_str());
    } else {
      long long n = 0;
      if (const int64_t* i64 = std::get_if<int64_t>(&v)) n = *i64;
      if (const bool* b = std::get_if<bool>(&v)) n = *b;
      const char* length = kind == 'd' || kind == 'i' ? "lld"
                           : kind == 'u'              ? "llu"
                           : kind == 'o'              ? "llo"
                           : kind == 'x'              ? "llx"
                                                      : "llX";
      std::snprintf(buf, sizeof buf, (conversion + length).c_str(), n);
    }
    out += buf;
  }
  return out;
}

}  // namespace

bool Connection::print(FlowNode& node, BatchRun& br) {
  db::Value v;
  if (SqlError e = evaluate(node.nodes, br, &v)) return statementFailed(e, &br.out);
  StatementResult r;
  r.messages.push_back(SqlError{0, 0, 1, messageText(v), statementLine_});
  state_.rowCount = 0;
  state_.lastError = 0;
  br.out.statements.push_back(std::move(r));
  return false;
}

// RAISERROR(message, severity, state, ...): severity 11 and above is an error
// (number 50000) that neither ends the batch nor, whatever XACT_ABORT says,
// rolls back; below 11 it is an informational message.
bool Connection::raiserror(FlowNode& node, BatchRun& br) {
  std::vector<db::Value> values;
  for (Nodes arg : node.args) {
    db::Value v;
    if (SqlError e = evaluate(arg, br, &v)) return statementFailed(e, &br.out);
    values.push_back(std::move(v));
  }
  if (!std::holds_alternative<db::Text>(values[0])) {
    if (std::holds_alternative<int64_t>(values[0]))
      return statementFailed(Unsupported("RAISERROR with a message number"), &br.out);
    return statementFailed(SqlError::Make(msg::kConversionFailed, "RAISERROR: the message must be text."), &br.out);
  }
  auto number = [](const db::Value& v) -> std::optional<int64_t> {
    if (const int64_t* i = std::get_if<int64_t>(&v)) return *i;
    return std::nullopt;
  };
  std::optional<int64_t> severity = number(values[1]), state = number(values[2]);
  if (!severity || !state) {
    return statementFailed(SqlError::Make(msg::kConversionFailed, "RAISERROR: severity and state must be integers."),
                           &br.out);
  }
  if (*severity > 18) {
    return statementFailed(SqlError::Make(2754,
                                          "Error severity levels greater than 18 can only be specified by "
                                          "members of the sysadmin role, using the WITH LOG option."),
                           &br.out);
  }
  SqlError raised;
  raised.number = 50000;
  raised.severity = static_cast<int>(std::max<int64_t>(*severity, 0));
  raised.state = static_cast<int>(*state < 0 ? 1 : std::min<int64_t>(*state, 255));
  raised.message =
      formatMessage(std::get<db::Text>(values[0]).value, std::vector<db::Value>(values.begin() + 3, values.end()));
  raised.line = statementLine_;
  state_.rowCount = 0;
  if (raised.severity >= 11) {
    if (catchError(raised, true)) return true;
    state_.lastError = raised.number;
    failed(raised, &br.out);
    return false;
  }
  state_.lastError = node.setError ? raised.number : 0;
  StatementResult r;
  r.messages.push_back(std::move(raised));
  br.out.statements.push_back(std::move(r));
  return false;
}

// WAITFOR DELAY waits that long; WAITFOR TIME until the clock next shows
// that time of day (tomorrow once it has passed today). Meanwhile the
// session stays as it was: its transaction open, the tables it wrote held.
// A cancel ends the wait at once, as it ends any statement, and so does a
// client that has gone away (its cancel check says so): the transaction of
// a dead client must not outlive its connection by the rest of the wait.
bool Connection::waitfor(FlowNode& node, BatchRun& br) {
  const Token& time = node.nodes[0].tok;
  std::string text = time.text;
  bool none = false;
  if (time.kind == TokenKind::kVariable) {
    std::optional<VariableRef> v = FindVariable(time.text);
    if (!v || v->index >= variableValues_.size()) {
      return statementFailed(SqlError::Make(137, "Must declare the scalar variable \"" + time.text + "\".", 15),
                             &br.out);
    }
    const Cell& value = variableValues_[v->index];
    none = value.IsNull();  // a NULL time: no wait
    text = NumberText(value);
  }
  int64_t nanos = 0;
  if (!none && !ParseWaitforTime(text, &nanos)) return statementFailed(BadWaitforTime(text, 16), &br.out);
  if (node.untilTime && !none) {
    constexpr int64_t kDay = 86400LL * 1000000000LL;
    nanos -= LocalNow().nanos;
    if (nanos < 0) nanos += kDay;
  }
  using namespace std::chrono;
  const auto until = steady_clock::now() + nanoseconds(nanos);
  for (;;) {
    if (cancelRequested()) return true;
    const auto left = until - steady_clock::now();
    if (left <= nanoseconds::zero()) break;
    if (clientWait_) {
      clientWait_(std::min(ceil<milliseconds>(left), milliseconds(1000)));
    } else {
      std::this_thread::sleep_for(std::min<nanoseconds>(left, milliseconds(10)));
    }
  }
  state_.rowCount = 0;
  state_.lastError = 0;
  br.out.statements.push_back(StatementResult{});
  return false;
}

bool Connection::cancelRequested() {
  if (!cancelled_ && cancelCheck_ && cancelCheck_()) cancelled_ = true;
  return cancelled_;
}

// SQLite calls this while another connection holds the lock a statement
// needs (count is 0 at the first call of a wait). Waiting ends when the lock
// time-out has passed (the statement then fails with 1222) or the client
// cancels.
int Connection::busyHandler(void* self, int count) {
  auto* c = static_cast<Connection*>(self);
  auto now = std::chrono::steady_clock::now();
  if (count == 0) c->waitStart_ = now;
  if (c->cancelRequested()) return 0;
  if (c->lockWaitMs_ >= 0 && now - c->waitStart_ >= std::chrono::milliseconds(c->lockWaitMs_)) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 5));
  return 1;
}

// Every 100,000 steps of SQLite's engine: a long query stops when the client
// cancels. (Not DML: interrupted, SQLite would roll back the whole open
// transaction, where SQL Server undoes only the statement.)
int Connection::progressHandler(void* self) {
  auto* c = static_cast<Connection*>(self);
  return c->queryRunning_ && c->cancelRequested() ? 1 : 0;
}

SqlError Connection::translate(StatementCache::Kind kind, Nodes statement, const db::Params& params, Plan* out) {
  StatementCache::Inputs in;
  in.generation = catalog_->Generation();
  in.identityInsert = identityInsert_;
  in.base = params.size() + visibleVariables_;
  return cache_.Translate(kind, statement, *this, params, in, out);
}

std::optional<VariableRef> Connection::FindVariable(std::string_view name) {
  if (!variables_) return std::nullopt;
  for (size_t k = 0; k < visibleVariables_ && k < variables_->size(); ++k) {
    const Variable& v = (*variables_)[k];
    if (SameName(v.name, name)) return VariableRef{k, v.name, v.type, v.value.has_value()};
  }
  return std::nullopt;
}

SqlError Connection::run(const Plan& plan, const db::Params& params, StatementResult* out) {
  SqlError e = std::visit(Overloaded{
                              [&](const QueryPlan& p) { return runQuery(p, params, out); },
                              [&](const DmlPlan& p) { return runDml(p, params, out); },
                              [&](const CreateTable& p) { return createTable(p); },
                              [&](const AddColumns& p) { return addColumns(p); },
                              [&](const DropTables& p) { return dropTables(p); },
                              [&](const CreateIndex& p) { return createIndex(p); },
                              [&](const DropIndex& p) { return dropIndex(p); },
                              [&](const TableTracking& p) { return tableTracking(p); },
                              [&](const DatabaseTracking& p) { return databaseTracking(p); },
                              [&](const DatabaseSnapshot& p) { return databaseSnapshot(p); },
                              [&](const Transaction& p) { return transaction(p); },
                              [&](const SetOption& p) { return setOption(p); },
                          },
                          plan);
  // What the catalog caches can change with DDL and a rollback; how an
  // INSERT is translated with IDENTITY_INSERT.
  const Transaction* tx = std::get_if<Transaction>(&plan);
  const SetOption* option = std::get_if<SetOption>(&plan);
  if (tx       ? tx->op == Transaction::Op::kRollback
      : option ? option->option == SetOption::Option::kIdentityInsert
               : !std::holds_alternative<QueryPlan>(plan) && !std::holds_alternative<DmlPlan>(plan)) {
    catalog_->Invalidate();
  }
  if (sqlite3_get_autocommit(db_)) releaseTables();  // the statement ended the transaction
  return e;
}

SqlError Connection::prepare(std::string_view sql, const db::Params& params, sqlite3_stmt** out, bool* kept,
                             const LiftedLiterals* literals) {
  // A statement compiled before is reused, with the tables it named then.
  const std::string text(sql);
  bool cached = false;
  if (StatementCache::Prepared* p = cache_.FindPrepared(text, catalog_->Generation())) {
    *out = p->stmt;
    readTables_ = p->read;
    writtenTables_ = p->written;
    cached = true;
  } else {
    readTables_.clear();
    writtenTables_.clear();
    collecting_ = true;
    int rc = sqlite3_prepare_v3(db_, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, out,
                                nullptr);
    collecting_ = false;
    if (rc != SQLITE_OK) {
      SqlError e = fromSqlite(rc);
      sqlite3_finalize(*out);
      *out = nullptr;
      return e;
    }
    cached = kept && *out && cache_.AddPrepared(text, *out, readTables_, writtenTables_);
  }
  if (kept) *kept = cached;
  auto drop = [&] {
    if (cached) {
      StatementCache::Release(*out);
    } else {
      sqlite3_finalize(*out);
    }
    *out = nullptr;
  };
  if (SqlError e = waitForWriters()) {
    drop();
    return e;
  }
  holdWrittenTables();
  // The translator numbered the markers (?1, ?2, ...) by their place in the
  // batch; a plan's lifted literals come after them.
  int count = sqlite3_bind_parameter_count(*out);
  for (int k = 1; k <= count; ++k) {
    const char* name = sqlite3_bind_parameter_name(*out, k);
    if (!name) continue;  // a number below the statement's highest ?N that it does not use
    size_t index = std::strtoul(name + 1, nullptr, 10);
    size_t available = params.size() + (variables_ ? variableValues_.size() : 0);
    const Cell* lifted = literals && index > literals->base && index - literals->base <= literals->values.size()
                             ? &literals->values[index - literals->base - 1]
                             : nullptr;
    if (!lifted && (index == 0 || index > available)) {
      drop();
      return SqlError::Make(msg::kParameterMissing, "A parameter marker has no value.");
    }
    // Variables are held in their declared types already.
    Cell c = lifted                   ? *lifted
             : index > params.size() ? variableValues_[index - params.size() - 1]
                                     : CellFromParam(params[index - 1]);
    switch (c.kind) {
      case Cell::Kind::kNull: sqlite3_bind_null(*out, k); break;
      case Cell::Kind::kInt: sqlite3_bind_int64(*out, k, c.i); break;
      case Cell::Kind::kReal: sqlite3_bind_double(*out, k, c.r); break;
      case Cell::Kind::kText:
        sqlite3_bind_text(*out, k, c.s.data(), static_cast<int>(c.s.size()), SQLITE_TRANSIENT);
        break;
      case Cell::Kind::kBlob:
        sqlite3_bind_blob(*out, k, c.s.data(), static_cast<int>(c.s.size()), SQLITE_TRANSIENT);
        break;
    }
  }
  return {};
}

// The declared type behind a result column that is a plain column of a table
// (SQLite follows it through views and subqueries).
std::optional<SqlType> Connection::originType(sqlite3_stmt* stmt, int column, std::string* tableName) {
  const char* table = sqlite3_column_table_name(stmt, column);
  const char* origin = sqlite3_column_origin_name(stmt, column);
  if (!table || !origin) return std::nullopt;
  std::string t = table, col = origin;
  std::shared_ptr<const TableInfo> info;
  if (startsWith(t, "shopdb_ct_")) {
    if (startsWith(col, "sdb_")) {
      SqlType big;
      MakeType("bigint", {}, false, &big);
      big.nullable = col == "sdb_creation";
      return big;
    }
    info = catalog_->FindTableById(std::atoll(t.c_str() + 10));
  } else if (!startsWith(t, "shopdb_")) {
    info = catalog_->FindTable(t);
  }
  if (!info) return std::nullopt;
  int k = info->ColumnIndex(col);
  if (k < 0) return std::nullopt;
  if (tableName && !startsWith(t, "shopdb_")) *tableName = info->name;
  return info->columns[static_cast<size_t>(k)].type;
}

SqlError Connection::runQuery(const QueryPlan& plan, const db::Params& params, StatementResult* out) {
  sqlite3_stmt* raw = nullptr;
  bool kept = false;
  if (SqlError e = prepare(plan.Sql(), params, &raw, &kept, &plan.literals)) return e;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, kept ? StatementCache::Release : sqlite3_finalize);
  if (!plan.items.empty() && plan.items[0].assign >= 0) return assign(plan, raw, out);
  int n = sqlite3_column_count(raw);
  bool mapped = !plan.HasStar() && plan.items.size() == static_cast<size_t>(n);
  std::vector<std::optional<SqlType>> types(static_cast<size_t>(n));
  ResultSet& rs = out->resultSet;
  rs.columns.resize(static_cast<size_t>(n));
  for (int c = 0; c < n; ++c) {
    size_t k = static_cast<size_t>(c);
    const ColumnHint hint = mapped ? plan.items[k].hint : ColumnHint{};
    rs.columns[k].name = mapped ? plan.items[k].name : sqlite3_column_name(raw, c);
    if (hint.kind == ColumnHint::Kind::kStatic) {
      types[k] = hint.type;
    } else if (hint.kind == ColumnHint::Kind::kProbe) {
      // MAX(col) and friends: type them like col, learned from the same query
      // with col in their place.
      Stmt probe(db_, plan.ProbeSql(k, hint.probe));
      if (probe.rc() == SQLITE_OK) types[k] = originType(probe.get(), c);
      if (types[k]) types[k]->nullable = true;
    } else {
      types[k] = originType(raw, c, &rs.columns[k].table);
      if (!types[k] && hint.kind == ColumnHint::Kind::kOrigin && !hint.type.name.empty()) types[k] = hint.type;
    }
  }
  std::vector<std::vector<Cell>> untyped(static_cast<size_t>(n));
  // A value that does not read fails the statement, or with KeepRowErrors
  // marks its row (the first error of a row is the one kept).
  std::vector<SqlError> bad;
  auto readInto = [&](const Cell& cell, const SqlType& type, size_t r, db::Value* out) -> SqlError {
    SqlError e = ReadCell(cell, type, out);
    if (!e || !keepRowErrors_) return e;
    *out = db::Null();
    if (bad.size() <= r) bad.resize(r + 1);
    if (!bad[r]) bad[r] = e;
    return {};
  };
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    db::Row row(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      size_t k = static_cast<size_t>(c);
      Cell cell = ColumnCell(raw, c);
      if (types[k]) {
        if (SqlError e = readInto(cell, *types[k], rs.rows.size(), &row[k])) return e;
      } else {
        untyped[k].push_back(std::move(cell));
      }
    }
    rs.rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fromSqlite(rc);
  for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
    if (!types[k]) {
      types[k] = dynamicType(untyped[k]);
      for (size_t r = 0; r < rs.rows.size(); ++r) {
        if (SqlError e = readInto(untyped[k][r], *types[k], r, &rs.rows[r][k])) return e;
      }
    }
    rs.columns[k].type = *types[k];
  }
  for (size_t r = 0; r < bad.size(); ++r) {
    if (bad[r]) rs.rowErrors.emplace_back(r, std::move(bad[r]));
  }
  out->hasResultSet = true;
  out->rowsAffected = static_cast<int64_t>(rs.rows.size());
  return {};
}

// SELECT @a = x, @b = y ... and SET @a = x: every row assigns, the last one
// stays; no rows leave the variables as they were. No result set goes back.
SqlError Connection::assign(const QueryPlan& plan, sqlite3_stmt* stmt, StatementResult* out) {
  int rc;
  int64_t rows = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    ++rows;
    for (size_t k = 0; k < plan.items.size(); ++k) {
      size_t index = static_cast<size_t>(plan.items[k].assign);
      ConvertOptions opts;
      opts.explicitCast = true;  // text longer than the variable is cut
      opts.from = plan.items[k].type;
      opts.codePage = state_.codePage;
      Cell value;
      if (SqlError e = ConvertCell(ColumnCell(stmt, static_cast<int>(k)), (*variables_)[index].type, opts, &value)) {
        return e;
      }
      variableValues_[index] = std::move(value);
    }
  }
  if (rc != SQLITE_DONE) return fromSqlite(rc);
  out->rowsAffected = plan.setStatement ? -1 : rows;
  return {};
}

SqlError Connection::runDml(const DmlPlan& plan, const db::Params& params, StatementResult* out) {
  sqlite3_stmt* raw = nullptr;
  bool kept = false;
  if (SqlError e = prepare(plan.sql, params, &raw, &kept, &plan.literals)) return e;
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, kept ? StatementCache::Release : sqlite3_finalize);
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fromSqlite(rc, &plan);
  out->rowsAffected = sqlite3_changes64(db_);
  return {};
}

// ---------------------------------------------------------------- errors

SqlError Connection::fromSqlite(int rc, const DmlPlan* dml) {
  std::string m = sqlite3_errmsg(db_);
  int ext = sqlite3_extended_errcode(db_);
  if (ext == SQLITE_OK) ext = rc;
  SqlError decoded;
  if (DecodeFromSqlite(m, &decoded)) return decoded;
  int primary = ext & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return SqlError::Make(msg::kLockTimeout, "Lock request time out period exceeded.");
  }
  auto rest = [&](std::string_view prefix) { return startsWith(m, prefix) ? m.substr(prefix.size()) : std::string(); };
  std::string db = DatabaseName();
  if (ext == SQLITE_CONSTRAINT_NOTNULL) {
    std::string what = rest("NOT NULL constraint failed: ");
    size_t dot = what.find('.');
    std::string table = what.substr(0, dot), column = dot == std::string::npos ? what : what.substr(dot + 1);
    if (auto info = catalog_->FindTable(table)) {
      table = info->name;
      int k = info->ColumnIndex(column);
      if (k >= 0) column = info->columns[static_cast<size_t>(k)].name;
    }
    std::string verb = dml && dml->verb == DmlPlan::Verb::kUpdate ? "UPDATE" : "INSERT";
    return SqlError::Make(msg::kNotNull, "Cannot insert the value NULL into column '" + column + "', table '" + db +
                                             ".dbo." + table + "'; column does not allow nulls. " + verb + " fails.");
  }
  if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE) {
    // "UNIQUE constraint failed: T.a, T.b": find the key with those columns.
    std::string what = rest("UNIQUE constraint failed: ");
    std::vector<std::string> cols;
    std::string table;
    size_t start = 0;
    while (start < what.size()) {
      size_t comma = what.find(", ", start);
      std::string part = what.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      size_t dot = part.find('.');
      table = part.substr(0, dot);
      cols.push_back(part.substr(dot + 1));
      if (comma == std::string::npos) break;
      start = comma + 2;
    }
    auto info = catalog_->FindTable(table);
    if (info) {
      for (const KeyInfo& key : info->keys) {
        if (!key.IsUnique() || key.columns.size() != cols.size()) continue;
        bool same = true;
        for (size_t i = 0; i < cols.size(); ++i) same = same && SameName(info->columns[key.columns[i]].name, cols[i]);
        if (!same) continue;
        std::string values;
        for (size_t c : key.columns) {
          auto it = state_.convertedRow.find(static_cast<int>(c));
          std::string v = "?";
          if (it != state_.convertedRow.end()) {
            db::Value value;
            v = ReadCell(it->second, info->columns[c].type, &value) ? "?"
                : db::IsNull(value)                                 ? "<NULL>"
                                                                    : db::Describe(value);
          }
          values += (values.empty() ? "" : ", ") + v;
        }
        std::string object = "dbo." + info->name;
        if (key.kind == KeyInfo::Kind::kUniqueIndex) {
          return SqlError::Make(msg::kDuplicateIndexKey,
                                "Cannot insert duplicate key row in object '" + object + "' with unique index '" +
                                    key.name + "'. The duplicate key value is (" + values + ").",
                                14);
        }
        std::string kind = key.kind == KeyInfo::Kind::kPrimaryKey ? "PRIMARY KEY" : "UNIQUE KEY";
        return SqlError::Make(msg::kDuplicateKey,
                              "Violation of " + kind + " constraint '" + key.name +
                                  "'. Cannot insert duplicate key in object '" + object +
                                  "'. The duplicate key value is (" + values + ").",
                              14);
      }
    }
  }
  if (primary == SQLITE_CONSTRAINT && startsWith(m, "CHECK constraint failed")) {
    return SqlError::Make(msg::kCheckConflict, "The statement conflicted with a CHECK constraint: " + m);
  }
  if (startsWith(m, "no such table: ")) {
    std::string name = rest("no such table: ");
    if (startsWith(name, "main.")) name = name.substr(5);
    return InvalidObject(name);
  }
  if (startsWith(m, "no such column: ")) {
    std::string name = rest("no such column: ");
    size_t dot = name.rfind('.');
    return InvalidColumn(dot == std::string::npos ? name : name.substr(dot + 1));
  }
  if (startsWith(m, "ambiguous column name: ")) {
    return SqlError::Make(msg::kAmbiguousColumn, "Ambiguous column name '" + rest("ambiguous column name: ") + "'.");
  }
  if (startsWith(m, "near \"")) {
    size_t end = m.find("\": syntax error");
    if (end != std::string::npos) return SyntaxNear(m.substr(6, end - 6));
  }
  if (m == "incomplete input") return SyntaxNear("");
  if (startsWith(m, "table sdb_src has ")) {
    // INSERT ... SELECT whose select list does not match the insert list.
    int values = 0, columns = 0;
    std::sscanf(m.c_str(), "table sdb_src has %d values for %d columns", &values, &columns);
    return values < columns
               ? SqlError::Make(120,
                                "The select list for the INSERT statement contains fewer items than the insert "
                                "list. The number of SELECT values must match the number of INSERT columns.",
                                15)
               : SqlError::Make(121,
                                "The select list for the INSERT statement contains more items than the insert "
                                "list. The number of SELECT values must match the number of INSERT columns.",
                                15);
  }
  if (startsWith(m, "integer overflow")) {
    return SqlError::Make(msg::kArithmeticOverflow,
                          "Arithmetic overflow error converting expression to data type bigint.");
  }
  if (startsWith(m, "misuse of aggregate")) {
    return SqlError::Make(147,
                          "An aggregate may not appear in the WHERE clause unless it is in a subquery contained "
                          "in a HAVING clause or a select list, and the column being aggregated is an outer "
                          "reference.",
                          15);
  }
  return SqlError::Make(msg::kUnsupported, "SQLite: " + m);
}

// ---------------------------------------------------------------- helpers

SqlError Connection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? SqlError() : fromSqlite(rc);
}

int64_t Connection::nextObjectId() {
  Stmt s(db_, "UPDATE shopdb_meta SET sdb_value = sdb_value + 1 WHERE sdb_name = 'next_object_id' RETURNING sdb_value");
  int64_t id = s.Step() == SQLITE_ROW ? s.Int(0) : 0;
  s.Step();
  return id;
}

// ---------------------------------------------------------------- sessions

// BEGIN TRAN nests as @@TRANCOUNT; only the outermost COMMIT commits and any
// ROLLBACK rolls everything back. The outermost BEGIN takes SQLite's write
// lock at once, so two transactions never deadlock on an upgrade. Only the
// outermost BEGIN's name counts: ROLLBACK TRAN with another name rolls back
// to the latest save point of that name (SAVE TRAN, an SQLite save point;
// @@TRANCOUNT stays), or fails with 6401 and leaves the transaction as it
// was. Names compare case-sensitively, as SQL Server's do.
SqlError Connection::transaction(const Transaction& t) {
  switch (t.op) {
    case Transaction::Op::kBegin:
      if (state_.tranCount == 0) {
        if (SqlError e = exec("BEGIN IMMEDIATE")) return e;
        tranName_ = t.name;
        savepoints_.clear();
      }
      ++state_.tranCount;
      return {};
    case Transaction::Op::kSave: {
      if (state_.tranCount == 0) {
        return SqlError::Make(msg::kSaveWithoutTransaction,
                              "Cannot issue SAVE TRANSACTION when there is no active transaction.");
      }
      if (SqlError e = exec("SAVEPOINT shopdb_save_" + std::to_string(savepoints_.size()))) return e;
      savepoints_.push_back(t.name);
      return {};
    }
    case Transaction::Op::kCommit:
      if (state_.tranCount == 0) {
        return SqlError::Make(msg::kCommitWithoutBegin,
                              "The COMMIT TRANSACTION request has no corresponding BEGIN TRANSACTION.");
      }
      if (state_.tranCount == 1) {
        if (SqlError e = exec("COMMIT")) return e;
        rolledBack_ = false;
      }
      --state_.tranCount;
      return {};
    case Transaction::Op::kRollback:
      if (state_.tranCount == 0) {
        return SqlError::Make(msg::kRollbackWithoutBegin,
                              "The ROLLBACK TRANSACTION request has no corresponding BEGIN TRANSACTION.");
      }
      if (!t.name.empty() && t.name != tranName_) {
        for (size_t k = savepoints_.size(); k-- > 0;) {
          if (savepoints_[k] != t.name) continue;
          savepoints_.resize(k + 1);
          return exec("ROLLBACK TO shopdb_save_" + std::to_string(k));
        }
        return SqlError::Make(msg::kNoSuchSavepoint,
                              "Cannot roll back " + t.name + ". No transaction or savepoint of that name was found.");
      }
      state_.tranCount = 0;
      rolledBack_ = true;
      return exec("ROLLBACK");
  }
  return {};
}

SqlError Connection::setOption(const SetOption& s) {
  switch (s.option) {
    case SetOption::Option::kNoCount: noCount_ = s.on; break;
    case SetOption::Option::kXactAbort: xactAbort_ = s.on; break;
    case SetOption::Option::kLockTimeout: lockWaitMs_ = s.value; break;
    case SetOption::Option::kIdentityInsert: {
      auto info = catalog_->FindTable(s.table);
      if (!info) return InvalidObject(s.table);
      if (!s.on) {
        if (identityInsert_ == info->objectId) identityInsert_ = 0;
        break;
      }
      if (info->IdentityIndex() < 0) {
        return SqlError::Make(
            8106, "Table '" + info->name + "' does not have the identity property. Cannot perform SET operation.");
      }
      if (identityInsert_ != 0 && identityInsert_ != info->objectId) {
        auto other = catalog_->FindTableById(identityInsert_);
        return SqlError::Make(8107, "IDENTITY_INSERT is already ON for table '" + DatabaseName() + ".dbo." +
                                        (other ? other->name : std::string("?")) +
                                        "'. Cannot perform SET operation for table '" + info->name + "'.");
      }
      identityInsert_ = info->objectId;
      break;
    }
    case SetOption::Option::kAccepted: break;
  }
  return {};
}

}  // namespace tenvo::shopdb
