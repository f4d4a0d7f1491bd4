// Plans kept by statement shape and compiled statements kept by text (see
// statement_cache.h).
#include "shopdb/statement_cache.h"

#include <charconv>
#include <string_view>

namespace tenvo::shopdb {

namespace {

void appendPart(std::string* out, std::string_view part) {
  *out += std::to_string(part.size());
  *out += ':';
  *out += part;
}

void appendType(std::string* out, const SqlType& t) {
  *out += t.name + "(" + std::to_string(t.length) + "," + std::to_string(t.precision) + "," + std::to_string(t.scale) +
          ")" + (t.nullable ? "n" : "");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of a literal as the translator writes it into SQLite text
// ('text', X'hex', or digits), with the letter that says which; false for
// anything a bound value would not reproduce exactly (a float's text, a
// string with a NUL, which would end SQLite's reading of the statement).
bool parseRaw(const std::string& raw, Cell* value, char* form) {
  if (raw.size() >= 2 && raw.front() == '\'' && raw.back() == '\'') {
    std::string text;
    text.reserve(raw.size() - 2);
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      if (raw[i] == '\0') return false;
      text += raw[i];
      if (raw[i] == '\'') ++i;  // doubled
    }
    *value = Cell::Text(std::move(text));
    *form = 't';
    return true;
  }
  if (raw.size() >= 3 && raw[0] == 'X' && raw[1] == '\'' && raw.back() == '\'' && raw.size() % 2 == 1) {
    std::string bytes;
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
      int hi = hexDigit(raw[i]), lo = hexDigit(raw[i + 1]);
      if (hi < 0 || lo < 0) return false;
      bytes += static_cast<char>(hi * 16 + lo);
    }
    Cell c;
    c.kind = Cell::Kind::kBlob;
    c.s = std::move(bytes);
    *value = std::move(c);
    *form = 'b';
    return true;
  }
  if (raw.empty() || raw.size() > 19 || raw.find_first_not_of("0123456789") != std::string::npos) return false;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), n);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  *value = Cell::Int(n);
  *form = 'i';
  return true;
}

LiftedLiterals* liftedOf(Plan* plan) {
  if (auto* q = std::get_if<QueryPlan>(plan)) return &q->literals;
  if (auto* d = std::get_if<DmlPlan>(plan)) return &d->literals;
  return nullptr;
}

// Statements long enough to be one of a kind (a VALUES list of hundreds of
// rows) are translated as they come.
bool small(Nodes nodes, size_t* budget) {
  for (const Node& n : nodes) {
    if (*budget == 0) return false;
    --*budget;
    if (n.group && !small(n.kids, budget)) return false;
  }
  return true;
}

}  // namespace

void StatementCache::walk(Nodes nodes, TranslateContext& ctx, const db::Params& params, bool pinAll,
                          std::string* shape) {
  bool pin = pinAll;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Node& n = nodes[i];
    if (n.group) {
      *shape += '(';
      walk(n.kids, ctx, params, pin, shape);
      *shape += ')';
      continue;
    }
    const Token& t = n.tok;
    switch (t.kind) {
      case TokenKind::kString:
      case TokenKind::kNumber:
      case TokenKind::kBinary: {
        Literal lit;
        lit.token = &t;
        mode_ = Mode::kCapture;
        captured_.clear();
        lit.signature = LiteralSignature(n, ctx, params);
        mode_ = Mode::kOff;
        lit.raw = std::move(captured_);
        char form = '-';
        lit.liftable = parseRaw(lit.raw, &lit.value, &form);
        lit.signature += form;
        // The translator reads a LIKE pattern itself; after ORDER BY or
        // GROUP BY a number is a column's position to SQLite.
        const bool likePattern = i > 0 && !nodes[i - 1].group && nodes[i - 1].tok.Is("LIKE");
        manualPins_.push_back(pin || likePattern || !lit.liftable);
        literals_.push_back(std::move(lit));
        *shape += t.kind == TokenKind::kString   ? (t.national ? "\x01N" : "\x01S")
                  : t.kind == TokenKind::kNumber ? "\x01#"
                                                 : "\x01X";
        continue;
      }
      case TokenKind::kParam:
        *shape += "\x02" + std::to_string(t.param) + ":";
        appendPart(shape, LiteralSignature(n, ctx, params));
        continue;
      case TokenKind::kVariable: {
        *shape += '\x03';
        appendPart(shape, t.text);
        if (std::optional<VariableRef> v = ctx.FindVariable(t.text)) {
          *shape += std::to_string(v->index) + (v->hasValue ? "v" : "-");
          appendType(shape, v->type);
        }
        continue;
      }
      default: break;
    }
    *shape += static_cast<char>('a' + static_cast<int>(t.kind));
    appendPart(shape, t.text);
    if (t.Is("BY") && i > 0 && !nodes[i - 1].group && (nodes[i - 1].tok.Is("ORDER") || nodes[i - 1].tok.Is("GROUP"))) {
      pin = true;
    }
  }
}

std::string StatementCache::key(const std::string& shape, const std::vector<bool>* pins) const {
  std::string k = shape;
  k += '\x04';
  for (size_t i = 0; i < literals_.size(); ++i) {
    const Literal& lit = literals_[i];
    appendPart(&k, lit.signature);
    if (manualPins_[i] || (pins && i < pins->size() && (*pins)[i])) {
      k += '=';
      appendPart(&k, lit.token->text);
    }
  }
  return k;
}

SqlError StatementCache::Translate(Kind kind, Nodes statement, TranslateContext& ctx, const db::Params& params,
                                   const Inputs& in, Plan* out) {
  auto plain = [&]() -> SqlError {
    if (kind == Kind::kStatement) return shopdb::Translate(statement, ctx, params, out);
    QueryPlan q;
    SqlError e = TranslateCondition(statement, ctx, params, &q);
    *out = std::move(q);
    return e;
  };
  if (kind == Kind::kStatement) {
    if (statement.empty() || statement[0].group) return plain();
    const Token& first = statement[0].tok;
    if (!first.Is("SELECT") && !first.Is("INSERT") && !first.Is("UPDATE") && !first.Is("DELETE") && !first.Is("WITH")) {
      return plain();
    }
  }
  size_t budget = 2000;
  if (!small(statement, &budget)) return plain();
  sync(in.generation);

  literals_.clear();
  manualPins_.clear();
  std::string shape = kind == Kind::kStatement ? "S" : "C";
  shape += std::to_string(in.identityInsert) + "," + std::to_string(in.base) + ",";
  walk(statement, ctx, params, false, &shape);
  auto pinned = pins_.find(shape);
  const std::string k = key(shape, pinned == pins_.end() ? nullptr : &pinned->second);
  auto hit = plans_.find(k);
  if (hit != plans_.end()) {
    planAges_.splice(planAges_.begin(), planAges_, hit->second.age);
    *out = hit->second.plan;
    LiftedLiterals* lifted = liftedOf(out);
    lifted->values.reserve(hit->second.lifted.size());
    for (size_t ordinal : hit->second.lifted) lifted->values.push_back(literals_[ordinal].value);
    return {};
  }

  // Translated with the literals written as parameters where they can be.
  ordinals_.clear();
  for (size_t i = 0; i < literals_.size(); ++i) ordinals_.emplace(literals_[i].token, i);
  liftedOrder_.clear();
  base_ = in.base;
  mode_ = Mode::kLift;
  SqlError e = plain();
  mode_ = Mode::kOff;
  ordinals_.clear();
  if (e) return e;
  LiftedLiterals* lifted = liftedOf(out);
  const QueryPlan* query = std::get_if<QueryPlan>(out);
  if (!lifted || (query && query->HasStar() && !liftedOrder_.empty())) {
    // Not kept: written again as it stands (SQLite names the columns of a
    // * query after their text).
    return liftedOrder_.empty() ? SqlError() : plain();
  }
  std::vector<bool> learned(literals_.size());
  for (size_t i = 0; i < literals_.size(); ++i) learned[i] = !literals_[i].lifted || manualPins_[i];
  if (pinned == pins_.end() || pinned->second != learned) {
    if (pins_.size() >= 4 * kPlans) pins_.clear();
    pins_[shape] = learned;
  }
  std::string storeKey = key(shape, &learned);
  lifted->base = in.base;
  lifted->values.clear();
  auto existing = plans_.find(storeKey);
  if (existing != plans_.end()) {
    planAges_.erase(existing->second.age);
    plans_.erase(existing);
  }
  planAges_.push_front(storeKey);
  PlanEntry& entry = plans_[storeKey];
  entry.plan = *out;
  entry.lifted = liftedOrder_;
  entry.age = planAges_.begin();
  while (plans_.size() > kPlans) {
    plans_.erase(planAges_.back());
    planAges_.pop_back();
  }
  for (size_t ordinal : liftedOrder_) lifted->values.push_back(literals_[ordinal].value);
  return {};
}

std::string StatementCache::WriteLiteral(const Token& t, bool negative, std::string sql) {
  if (mode_ == Mode::kCapture) {
    captured_ = sql;
    return sql;
  }
  if (mode_ != Mode::kLift) return sql;
  auto it = ordinals_.find(&t);
  if (it == ordinals_.end()) return sql;
  Literal& lit = literals_[it->second];
  // Anything but the text the key was made from stays as it is written.
  if (negative || manualPins_[it->second] || !lit.liftable || sql != lit.raw) {
    manualPins_[it->second] = true;
    return sql;
  }
  lit.lifted = true;
  liftedOrder_.push_back(it->second);
  return "?" + std::to_string(base_ + liftedOrder_.size());
}

void StatementCache::sync(uint64_t generation) {
  if (generation_ == generation) return;
  plans_.clear();
  planAges_.clear();
  pins_.clear();
  dropStatements();
  generation_ = generation;
}

StatementCache::Prepared* StatementCache::FindPrepared(const std::string& sql, uint64_t generation) {
  sync(generation);
  auto it = statements_.find(sql);
  if (it == statements_.end() || sqlite3_stmt_busy(it->second.prepared.stmt)) return nullptr;
  statementAges_.splice(statementAges_.begin(), statementAges_, it->second.age);
  return &it->second.prepared;
}

bool StatementCache::AddPrepared(const std::string& sql, sqlite3_stmt* stmt, const std::set<std::string>& read,
                                 const std::set<std::string>& written) {
  if (sql.size() > 65536 || statements_.count(sql)) return false;
  statementAges_.push_front(sql);
  StatementEntry& entry = statements_[sql];
  entry.prepared = Prepared{stmt, read, written};
  entry.age = statementAges_.begin();
  while (statements_.size() > kStatements) {
    auto last = statements_.find(statementAges_.back());
    sqlite3_finalize(last->second.prepared.stmt);
    statements_.erase(last);
    statementAges_.pop_back();
  }
  return true;
}

int StatementCache::Release(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return SQLITE_OK;
}

void StatementCache::dropStatements() {
  for (auto& [sql, entry] : statements_) sqlite3_finalize(entry.prepared.stmt);
  statements_.clear();
  statementAges_.clear();
}

void StatementCache::Clear() {
  plans_.clear();
  planAges_.clear();
  pins_.clear();
  dropStatements();
  generation_.reset();
}

}  // namespace tenvo::shopdb
