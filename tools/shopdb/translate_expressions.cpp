// Expressions and clause sequences: operands, literals, parameters and
// variables, column references typed through the tables in scope, CASE, and
// the arithmetic that becomes shopdb_add, shopdb_sub, ... with operand types.
#include <algorithm>
#include <map>
#include <set>

#include "shopdb/sqlite_util.h"
#include "shopdb/text_compare.h"
#include "shopdb/translator_internal.h"
#include "shopdb/type_rules.h"

namespace tenvo::shopdb::translate_internal {

namespace {

// Reserved words that pass through to SQLite unchanged.
const std::set<std::string, std::less<>>& passThroughWords() {
  static const std::set<std::string, std::less<>> kWords = {
      "AND",   "OR",       "NOT",   "IS",    "IN",    "BETWEEN", "AS",     "ON",  "JOIN",
      "INNER", "LEFT",     "RIGHT", "OUTER", "CROSS", "FULL",    "BY",     "ASC", "DESC",
      "ALL",   "DISTINCT", "WHEN",  "THEN",  "ELSE",  "EXISTS",  "ESCAPE", "OVER"};
  return kWords;
}

// Reserved words that are function names when a parenthesis follows.
const std::set<std::string, std::less<>>& reservedFunctions() {
  static const std::set<std::string, std::less<>> kWords = {"LEFT",   "RIGHT",       "CONVERT", "COALESCE",
                                                            "NULLIF", "TRY_CONVERT", "IDENTITY"};
  return kWords;
}

}  // namespace

std::string Writer::seq(Nodes n, Expr* typed) {
  Nesting level(&depth_, kNestSequence);
  std::string out;
  bool tableNext = false, inFrom = false;
  int pieces = 0;
  Expr single;
  // The operand before a comparison operator, where it stands in `out`.
  std::optional<Expr> left;
  size_t leftAt = 0;
  bool comparing = false;
  // LIKE's pattern comes next; an ORDER BY, GROUP BY or PARTITION BY list
  // is being written, and the next operand starts one of its items.
  bool liking = false, byList = false, byItem = false;
  std::string lastWord;
  // The subject of a BETWEEN whose AND is still to come, and where it stands.
  std::optional<Expr> between;
  size_t betweenAt = 0;
  auto emit = [&](const std::string& s) {
    if (!out.empty() && out.back() != '(') out += ' ';
    size_t at = out.size();
    out += s;
    ++pieces;
    comparing = false;
    return at;
  };
  size_t i = 0;
  while (i < n.size()) {
    const Node& x = n[i];
    if (tableNext) {
      emit(tableRef(n, &i));
      tableNext = false;
      continue;
    }
    bool callable = groupAt(n, i + 1) && reservedFunctions().count(x.tok.upper) > 0;
    if (isReserved(x) && !callable && !x.tok.Is("NULL") && !x.tok.Is("CASE") && !x.tok.Is("CURRENT_TIMESTAMP")) {
      const std::string& kw = x.tok.upper;
      ++i;
      byItem = kw == "BY" && (lastWord == "ORDER" || lastWord == "GROUP" || lastWord == "PARTITION");
      if (kw != "ASC" && kw != "DESC" && kw != "COLLATE") byList = byItem;
      lastWord = kw;
      if (kw == "FROM" || kw == "JOIN") {
        emit(kw);
        tableNext = true;
        inFrom = true;
      } else if (kw == "WHERE" || kw == "GROUP" || kw == "ORDER" || kw == "HAVING" || kw == "UNION" || kw == "EXCEPT" ||
                 kw == "INTERSECT") {
        inFrom = false;
        emit(kw);
      } else if (kw == "COLLATE") {
        if (i >= n.size() || !isName(n[i])) syntaxAt(n, i);
        std::string collation = collationFor(n[i++].tok.text);
        emit("COLLATE " + collation);
        if (left) left->collation = collation;
        if (pieces == 2 && left) single.collation = collation;
      } else if (kw == "LIKE") {
        emit(kw);
        liking = true;
      } else if ((kw == "BETWEEN" || (kw == "AND" && between)) && left) {
        // Both bounds meet the subject's type as comparisons with it do.
        emit(kw);
        if (kw == "BETWEEN") {
          between = left;
          betweenAt = leftAt;
        } else {
          left = between;
          leftAt = betweenAt;
          between.reset();
        }
        comparing = true;
      } else if (kw == "IN" && left && groupAt(n, i) && !startsQuery(n[i].kids)) {
        emit(kw);
        emit(inList(n[i++].kids, &*left, leftAt, &out));
        // x IN (...) compares under x's collation; the bounds of a BETWEEN
        // take it as the operands of a comparison do.
        out.replace(leftAt, left->sql.size(), collated(*left));
      } else if (kw == "OPTION" && groupAt(n, i)) {
        ++i;  // query hints change plans, not results
      } else if (kw == "FOR") {
        fail(Unsupported("FOR " + (i < n.size() ? spelling(n[i]) : std::string()) + " clauses"));
      } else if (kw == "ANY" || kw == "SOME") {
        fail(Unsupported(kw + " (subquery) comparisons"));
      } else if (passThroughWords().count(kw)) {
        if (kw == "NOT") {
          // NOT NOT ... x nests in SQLite's parse as parentheses do.
          int nots = 1;
          while (static_cast<size_t>(nots) < i && isWord(n[i - 1 - nots], "NOT")) ++nots;
          if (depth_ + nots > kMaxNesting) fail(NestedTooDeeply());
        }
        emit(kw);
      } else if (kw == "SELECT") {
        syntaxAt(n, i - 1);
      } else {
        fail(Unsupported(kw));
      }
      continue;
    }
    if (isSym(x, ",")) {
      out += ",";
      ++pieces;
      byItem = byList;
      if (inFrom) tableNext = true;
      ++i;
      continue;
    }
    if (x.tok.Is("PARTITION") && wordAt(n, i + 1, "BY")) {  // inside OVER (...)
      emit("PARTITION");
      lastWord = "PARTITION";
      ++i;
      continue;
    }
    Expr e;
    size_t j = run(n, i, &e);
    if (j > i) {
      // Compared operands of different types meet at the higher one: text
      // compared with a number is read as a number ('abc' fails, 245).
      if (comparing && left) {
        size_t written = left->sql.size();
        if (meet(&*left, &e)) out.replace(leftAt, written, left->sql);
        if (between && leftAt == betweenAt) between = left;
        std::string collation = wordAt(n, j, "COLLATE") ? "" : comparisonCollation(*left, e);
        if (!collation.empty()) e.sql += " COLLATE " + collation;
      }
      if (liking && left) {
        if (wordAt(n, j, "COLLATE") && j + 1 < n.size() && isName(n[j + 1]))
          e.collation = collationFor(n[j + 1].tok.text);
        e.sql = likePattern(*left, e);
      }
      liking = false;
      // An ORDER BY or GROUP BY item sorts and groups under its collation.
      if (byItem && (j == n.size() || symAt(n, j, ",") || (isReserved(n[j]) && !wordAt(n, j, "COLLATE")))) {
        e.sql = collated(e);
      }
      byItem = false;
      leftAt = emit(e.sql);
      left = e;
      single = std::move(e);
      i = j;
      continue;
    }
    if (!x.group && x.tok.kind == TokenKind::kSymbol) {
      std::string s = x.tok.text;
      if (s == "!<") s = ">=";
      if (s == "!>") s = "<=";
      if (s == "^") fail(Unsupported("the ^ operator"));
      if (s == "+=" || s == "-=" || s == "*=" || s == "/=") fail(Unsupported("compound assignment " + s));
      if (s == "::" || s == ".") fail(SyntaxNear(s));
      static const std::set<std::string, std::less<>> kComparisons = {"=", "<>", "!=", "<", ">", "<=", ">="};
      const bool comparison = kComparisons.count(s) > 0;
      emit(s);
      comparing = comparison;
      ++i;
      continue;
    }
    syntaxAt(n, i);
  }
  if (typed) {
    if ((pieces == 1 && single.sql == out) ||
        (pieces == 2 && !single.collation.empty() && out == single.sql + " COLLATE " + single.collation)) {
      single.sql = out;  // with its COLLATE clause
      *typed = std::move(single);
    } else {
      *typed = Expr();
      typed->sql = out;
    }
  }
  return out;
}

// The values of `subject IN (...)`: they and the subject meet at the highest
// of their types; the subject's text in `out` at `subjectAt` is replaced when
// it converts.
std::string Writer::inList(Nodes kids, Expr* subject, size_t subjectAt, std::string* out) {
  std::vector<Expr> values;
  for (Nodes v : splitCommas(kids)) values.push_back(expr(v));
  size_t written = subject->sql.size();
  if (meetAll(subject, &values)) out->replace(subjectAt, written, subject->sql);
  std::string list;
  for (const Expr& v : values) list += (list.empty() ? "" : ", ") + v.sql;
  return "(" + list + ")";
}

// An arithmetic run: operands joined by + - * / % & |, * / % binding tighter.
// T-SQL's operators type their results (integer division for integers, exact
// decimals, + concatenating text and moving dates by days), which SQLite's do
// not: every one but & and | becomes a call that is given the operand types.
size_t Writer::run(Nodes n, size_t i, Expr* out) {
  std::vector<Expr> operands;
  std::vector<std::string> ops;
  Expr first;
  size_t j = operand(n, i, &first);
  if (j == i) return i;
  operands.push_back(std::move(first));
  while (j < n.size() && !n[j].group && n[j].tok.kind == TokenKind::kSymbol &&
         std::string_view("+-*/%&|").find(n[j].tok.text) != std::string_view::npos && n[j].tok.text.size() == 1) {
    Expr next;
    size_t k = operand(n, j + 1, &next);
    if (k == j + 1) break;
    ops.push_back(n[j].tok.text);
    operands.push_back(std::move(next));
    j = k;
  }
  // Terms: operands joined by the tighter * / %.
  std::vector<Expr> terms{std::move(operands[0])};
  std::vector<std::string> termOps;
  for (size_t k = 0; k < ops.size(); ++k) {
    if (ops[k] == "*" || ops[k] == "/" || ops[k] == "%") {
      terms.back() = binary(ops[k], std::move(terms.back()), std::move(operands[k + 1]));
    } else {
      termOps.push_back(ops[k]);
      terms.push_back(std::move(operands[k + 1]));
    }
  }
  // Each operator but & and | wraps what is left of it in a call.
  const int calls = static_cast<int>(
      std::count_if(ops.begin(), ops.end(), [](const std::string& op) { return op != "&" && op != "|"; }));
  if (depth_ + kNestCall * calls > kMaxNesting) fail(NestedTooDeeply());
  Expr acc = std::move(terms[0]);
  for (size_t k = 0; k < termOps.size(); ++k) acc = binary(termOps[k], std::move(acc), std::move(terms[k + 1]));
  *out = std::move(acc);
  return j;
}

Expr Writer::binary(const std::string& op, Expr a, Expr b) {
  if (op == "&" || op == "|") {
    std::optional<SqlType> type;
    if (a.type && b.type && a.type->Class() == TypeClass::kInteger && b.type->Class() == TypeClass::kInteger) {
      type = Precedence(*a.type) >= Precedence(*b.type) ? a.type : b.type;
    }
    return typed("(" + a.sql + " " + op + " " + b.sql + ")", type);
  }
  static const std::map<std::string, std::pair<ArithOp, const char*>, std::less<>> kOps = {
      {"+", {ArithOp::kAdd, "shopdb_add"}},
      {"-", {ArithOp::kSubtract, "shopdb_sub"}},
      {"*", {ArithOp::kMultiply, "shopdb_mul"}},
      {"/", {ArithOp::kDivide, "shopdb_div"}},
      {"%", {ArithOp::kModulo, "shopdb_mod"}}};
  const auto& [arith, fn] = kOps.at(op);
  // An integer literal takes part in decimal arithmetic with its own digits:
  // 1.0 / 3 is decimal(2,1) / decimal(1,0).
  auto asDigits = [](Expr& literal, const Expr& other) {
    if (literal.literalDigits > 0 && other.type && (other.type->name == "decimal" || other.type->name == "numeric")) {
      literal.type = DecimalType(literal.literalDigits, 0);
    }
  };
  asDigits(a, b);
  asDigits(b, a);
  std::optional<SqlType> type;
  if (a.null || b.null) {
    type = a.null ? b.type : a.type;
  } else if (a.type && b.type) {
    const SqlType &x = *a.type, &y = *b.type;
    TypeClass cx = x.Class(), cy = y.Class();
    bool datetimeX = x.name == "datetime" || x.name == "smalldatetime";
    bool datetimeY = y.name == "datetime" || y.name == "smalldatetime";
    if (IsNumeric(x) && IsNumeric(y)) {
      SqlType t;
      if (SqlError e = ArithmeticType(arith, x, y, &t)) fail(e);
      type = t;
    } else if (datetimeX && IsNumeric(y) && (arith == ArithOp::kAdd || arith == ArithOp::kSubtract)) {
      type = x;
    } else if (datetimeY && IsNumeric(x) && arith == ArithOp::kAdd) {
      type = y;
    } else if (cx == TypeClass::kChar && cy == TypeClass::kChar && arith == ArithOp::kAdd) {
      bool national = Precedence(x) >= Precedence(typeOf("nchar")) || Precedence(y) >= Precedence(typeOf("nchar"));
      int limit = national ? 4000 : 8000;
      int length = x.length < 0 || y.length < 0 || x.length + y.length > limit ? -1 : x.length + y.length;
      SqlType t;
      MakeType(national ? "nvarchar" : "varchar", {length}, false, &t);
      type = t;
    } else if ((cx == TypeClass::kChar && IsNumeric(y)) || (cy == TypeClass::kChar && IsNumeric(x))) {
      // Text converts to the number's type; to a decimal of the digits it
      // turns out to have, which only the value tells.
      const SqlType& number = cx == TypeClass::kChar ? y : x;
      SqlType t;
      if (number.name != "decimal" && number.name != "numeric" && !ArithmeticType(arith, number, number, &t)) type = t;
    }
  }
  std::string sql =
      std::string(fn) + "(" + a.sql + ", " + b.sql + ", " + typeArg(a.type) + ", " + typeArg(b.type) + ")";
  return exact(typed(std::move(sql), type));
}

Expr Writer::negative(Expr inner) {
  if (inner.type && (inner.type->Class() == TypeClass::kInteger || inner.type->Class() == TypeClass::kFloat)) {
    inner.sql = "-(" + inner.sql + ")";
    inner.column = inner.settled = false;
    inner.literalDigits = 0;
    return inner;
  }
  return exact(typed("shopdb_neg(" + inner.sql + ", " + typeArg(inner.type) + ")", inner.type));
}

size_t Writer::operand(Nodes n, size_t i, Expr* out) {
  if (i >= n.size()) return i;
  const Node& x = n[i];
  if (x.group) {
    if (startsQuery(x.kids)) {
      QueryPlan plan;
      std::string sql = query(x.kids, &plan);
      *out = exact(typed("(" + sql + ")", plan.items.size() == 1 ? plan.items[0].type : std::nullopt));
    } else {
      Expr inner;
      std::string sql = seq(x.kids, &inner);
      inner.sql = "(" + sql + ")";
      inner.column = false;
      *out = std::move(inner);
    }
    return i + 1;
  }
  const Token& t = x.tok;
  switch (t.kind) {
    case TokenKind::kString:
    case TokenKind::kNumber:
    case TokenKind::kBinary:
    case TokenKind::kParam: *out = literal(x); return i + 1;
    case TokenKind::kVariable: *out = variable(t); return i + 1;
    case TokenKind::kSymbol: {
      if (t.text != "-" && t.text != "+" && t.text != "~") return i;
      // A signed number is one literal (-1.5 is numeric(2,1), not a negation).
      if (t.text != "~" && i + 1 < n.size() && !n[i + 1].group && n[i + 1].tok.kind == TokenKind::kNumber) {
        *out = literal(n[i + 1], t.text == "-");
        return i + 2;
      }
      Nesting level(&depth_, kNestUnary);
      Expr inner;
      size_t k = operand(n, i + 1, &inner);
      if (k == i + 1) return i;
      if (t.text == "+") {
        *out = std::move(inner);
      } else if (t.text == "-") {
        *out = negative(std::move(inner));
      } else {
        *out = typed("~(" + inner.sql + ")", inner.type);
      }
      return k;
    }
    default: break;
  }
  if (t.Is("NULL")) {
    *out = typed("NULL", std::nullopt);
    out->null = true;
    return i + 1;
  }
  if (t.Is("CURRENT_TIMESTAMP")) {
    *out = typed("shopdb_getdate()", typeOf("datetime"));
    return i + 1;
  }
  if (t.Is("CASE")) {
    int depth = 0;
    size_t end = i + 1;
    for (; end < n.size(); ++end) {
      if (isWord(n[end], "CASE")) ++depth;
      if (isWord(n[end], "END")) {
        if (depth == 0) break;
        --depth;
      }
    }
    if (end >= n.size()) syntaxAt(n, n.size());
    *out = caseExpr(n.subspan(i + 1, end - i - 1));
    return end + 1;
  }
  bool callable =
      t.kind == TokenKind::kWord && groupAt(n, i + 1) && (!isReserved(x) || reservedFunctions().count(t.upper) > 0);
  if (callable) {
    size_t j = i + 2;
    std::string over;
    if (wordAt(n, j, "OVER") && groupAt(n, j + 1)) {
      over = " OVER (" + seq(n[j + 1].kids) + ")";
      j += 2;
    }
    *out = call(t.upper, n[i + 1].kids, over);
    return j;
  }
  if (!isName(x)) return i;
  size_t j = i;
  bool star = false;
  std::vector<std::string> parts = chain(n, &j, &star);
  if (groupAt(n, j)) {
    std::string written;
    for (const std::string& p : parts) written += (written.empty() ? "" : ".") + p;
    fail(Unsupported("user-defined functions (" + written + ")"));
  }
  *out = columnRef(parts, star);
  return j;
}

// CASE [x] WHEN ... THEN ... [ELSE ...]: its type is the one its results
// take together.
Expr Writer::caseExpr(Nodes inside) {
  Nesting level(&depth_, kNestCase);
  std::vector<std::pair<std::string, Nodes>> parts;  // keyword, the expression after it
  std::string keyword;
  size_t start = 0;
  int depth = 0;
  for (size_t k = 0; k <= inside.size(); ++k) {
    if (k < inside.size()) {
      if (isWord(inside[k], "CASE")) ++depth;
      if (isWord(inside[k], "END")) --depth;
      if (depth > 0 || !(isWord(inside[k], "WHEN") || isWord(inside[k], "THEN") || isWord(inside[k], "ELSE"))) continue;
    }
    if (k > start || !keyword.empty()) {
      if (k == start) syntaxAt(inside, k);
      parts.emplace_back(keyword, inside.subspan(start, k - start));
    }
    if (k < inside.size()) keyword = inside[k].tok.upper;
    start = k + 1;
  }
  std::optional<SqlType> type;
  bool unknown = false;
  std::vector<Expr> values(parts.size());
  for (size_t k = 0; k < parts.size(); ++k) {
    const auto& [kw, part] = parts[k];
    Expr& e = values[k];
    e = expr(part);
    if (kw == "THEN" || kw == "ELSE") {
      if (e.null) continue;
      if (!e.type) unknown = true;
      if (e.type) type = type ? CommonType(*type, *e.type) : *e.type;
    }
  }
  convertTypes(parts, &values, unknown ? std::nullopt : type);
  std::string sql = "CASE";
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string& kw = parts[k].first;
    // CASE x WHEN ... compares under x's collation.
    sql += (kw.empty() ? "" : " " + kw) + " " + (kw.empty() ? collated(values[k]) : values[k].sql);
  }
  return exact(typed(sql + " END", unknown ? std::nullopt : type));
}

// The parts of a CASE meet as SQL Server types them: a simple CASE's subject
// and its WHEN values at the highest of their types, the results at the
// type of the CASE (`type`).
void Writer::convertTypes(const std::vector<std::pair<std::string, Nodes>>& parts, std::vector<Expr>* values,
                          const std::optional<SqlType>& type) {
  std::vector<Expr*> results;
  std::vector<Expr> whens;
  bool simple = !parts.empty() && parts[0].first.empty();
  for (size_t k = 0; k < parts.size(); ++k) {
    if (parts[k].first == "THEN" || parts[k].first == "ELSE") results.push_back(&(*values)[k]);
    if (simple && parts[k].first == "WHEN") whens.push_back((*values)[k]);
  }
  convertResults(results, type);
  if (!simple) return;
  meetAll(&(*values)[0], &whens);
  for (size_t k = 0, w = 0; k < parts.size(); ++k) {
    if (parts[k].first == "WHEN") (*values)[k] = whens[w++];
  }
}

// server.db.schema.table.column: only the last two parts matter to SQLite;
// sys.tables.name names the column of "tables", as the FROM clause aliases it.
Expr Writer::columnRef(const std::vector<std::string>& parts, bool star) {
  size_t keep = star ? 1 : 2;
  size_t from = parts.size() > keep ? parts.size() - keep : 0;
  Expr e;
  for (size_t k = from; k < parts.size(); ++k) e.sql += (e.sql.empty() ? "" : ".") + QuoteName(parts[k]);
  if (star) {
    e.sql += ".*";
    return e;
  }
  e.type = columnType(parts, &e.columnCollation);
  e.column = e.settled = true;
  return e;
}

// The declared type of a column the query names, from the tables in scope;
// nothing when it cannot tell (SQLite reports unknown and ambiguous names).
std::optional<SqlType> Writer::columnType(const std::vector<std::string>& parts, std::string* collation) {
  const std::string& column = parts.back();
  std::string qualifier = parts.size() >= 2 ? parts[parts.size() - 2] : "";
  for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
    int hits = 0;
    bool opaque = false;
    std::optional<SqlType> type;
    for (const ScopeTable& t : *scope) {
      if (!qualifier.empty() && !SameName(t.alias, qualifier)) continue;
      if (t.opaque) {
        opaque = true;
      } else if (t.table) {
        int k = t.table->ColumnIndex(column);
        if (k >= 0) {
          ++hits;
          type = t.table->columns[static_cast<size_t>(k)].type;
          if (collation) *collation = t.table->columns[static_cast<size_t>(k)].collation;
        }
      } else {
        for (const auto& [name, columnType] : t.columns) {
          if (SameName(name, column)) {
            ++hits;
            type = columnType;
            break;
          }
        }
      }
      if (!qualifier.empty()) return hits == 1 ? type : std::nullopt;
    }
    if (hits == 1) return type;
    if (hits > 1 || opaque) return std::nullopt;
  }
  return std::nullopt;
}

Expr Writer::paramRef(int index) {
  Expr e;
  e.sql = "?" + std::to_string(index);
  if (index < 1 || static_cast<size_t>(index) > params_.size()) return e;
  const db::Value& v = params_[static_cast<size_t>(index) - 1];
  struct Visitor {
    std::optional<SqlType> operator()(std::monostate) const { return std::nullopt; }
    std::optional<SqlType> operator()(bool) const { return typeOf("bit"); }
    std::optional<SqlType> operator()(int64_t) const { return typeOf("bigint"); }
    std::optional<SqlType> operator()(double) const { return typeOf("float"); }
    std::optional<SqlType> operator()(const db::Text& t) const {
      size_t n = std::max<size_t>(1, t.value.size());
      return typeOf(n > 4000 ? "nvarchar(max)" : "nvarchar(" + std::to_string(n) + ")");
    }
    std::optional<SqlType> operator()(const db::Bytes& b) const {
      return typeOf("varbinary(" + std::to_string(std::clamp<size_t>(b.value.size(), 1, 8000)) + ")");
    }
    std::optional<SqlType> operator()(const db::Decimal& d) const {
      ExactNumber x;
      if (!ParseExact(d.value, &x, false)) return std::nullopt;
      return DecimalType(std::max(1, x.IntegerDigits() + x.scale), x.scale);
    }
    std::optional<SqlType> operator()(const db::Date&) const { return typeOf("date"); }
    std::optional<SqlType> operator()(const db::Time&) const { return typeOf("time(7)"); }
    std::optional<SqlType> operator()(const db::DateTime&) const { return typeOf("datetime2(7)"); }
    std::optional<SqlType> operator()(const db::DateTimeOffset&) const { return typeOf("datetimeoffset(7)"); }
  };
  e.type = std::visit(Visitor{}, v);
  return exact(e);
}

Expr Writer::literal(const Node& x, bool negative) {
  const Token& t = x.tok;
  switch (t.kind) {
    case TokenKind::kString: {
      // 'x' is varchar: its text as the database's code page holds it, its
      // length in that code page's bytes. N'x' is nvarchar and keeps any
      // character; its length counts UTF-16 units.
      std::string text = t.text;
      size_t length = 0;
      if (t.national) {
        length = Utf16Length(text);
      } else {
        text = ctx_.DatabaseCollation().Page().Hold(t.text, &length);
      }
      size_t limit = t.national ? 4000 : 8000;
      SqlType type;
      MakeType(t.national ? "nvarchar" : "varchar", {length > limit ? -1 : std::max(1, static_cast<int>(length))},
               false, &type);
      Expr e = typed(ctx_.WriteLiteral(t, negative, QuoteText(text)), type);
      e.textLiteral = true;
      return e;
    }
    case TokenKind::kNumber: {
      std::string text = (negative ? "-" : "") + t.text;
      SqlType type = NumberLiteralType(t.text);
      if (type.Class() == TypeClass::kFloat) return typed(ctx_.WriteLiteral(t, negative, text), type);
      ExactNumber x;
      ParseExact(text, &x, false);
      int64_t whole = 0;
      if (t.text.find('.') == std::string::npos && ExactToInt(x, &whole)) {
        Expr e = typed(ctx_.WriteLiteral(t, negative, std::to_string(whole)), type);
        e.settled = true;  // an integer compares as the number it is
        if (type.name == "int") e.literalDigits = static_cast<int>(x.digits.size());
        return e;
      }
      return exact(typed(ctx_.WriteLiteral(t, negative, QuoteText(x.Text())), type));
    }
    case TokenKind::kBinary:
      return typed(ctx_.WriteLiteral(t, negative, "X'" + t.text + "'"),
                   typeOf("varbinary(" + std::to_string(std::clamp<size_t>(t.text.size() / 2, 1, 8000)) + ")"));
    case TokenKind::kParam: return paramRef(t.param);
    default: return typed(t.text, std::nullopt);
  }
}

Expr Writer::variable(const Token& t) {
  std::string v = t.upper;
  if (v == "@@ROWCOUNT") return typed("shopdb_rowcount()", typeOf("int"));
  if (v == "@@TRANCOUNT") return typed("shopdb_trancount()", typeOf("int"));
  if (v == "@@IDENTITY") {
    Expr e = typed("shopdb_scope_identity()", typeOf("numeric(38,0)"));
    e.settled = true;  // an integer
    return e;
  }
  if (v == "@@VERSION") {
    return typed(QuoteText("Microsoft SQL Server emulator (SQLite " + std::string(sqlite3_libversion()) + ")"),
                 typeOf("nvarchar(300)"));
  }
  if (v == "@@ERROR") return typed("shopdb_error()", typeOf("int"));
  if (v == "@@SPID") return typed("shopdb_spid()", typeOf("smallint"));
  std::optional<VariableRef> var = ctx_.FindVariable(t.text);
  if (!var) fail(undeclared(t.text));
  if (!var->hasValue) {
    fail(SqlError::Make(msg::kParameterMissing,
                        "The parameterized query expects the parameter '" + var->name + "', which was not supplied."));
  }
  return exact(typed("?" + std::to_string(params_.size() + var->index + 1), var->type));
}

}  // namespace tenvo::shopdb::translate_internal
