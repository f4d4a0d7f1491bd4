#include "shopdb/translator.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "shopdb/sqlite_util.h"
#include "shopdb/type_rules.h"

namespace tenvo::shopdb {

namespace {

// Translation stops at the first error; rules throw it and Translate catches
// it, so that the rules read as the grammar they follow.
struct Failure {
  SqlError error;
};
[[noreturn]] void fail(SqlError e) {
  throw Failure{std::move(e)};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// T-SQL reserved words: never names unless bracketed.
const std::set<std::string, std::less<>>& reservedWords() {
  static const std::set<std::string, std::less<>> kWords = {"ADD",
                                                            "ALL",
                                                            "ALTER",
                                                            "AND",
                                                            "ANY",
                                                            "APPLY",
                                                            "AS",
                                                            "ASC",
                                                            "AUTHORIZATION",
                                                            "BACKUP",
                                                            "BEGIN",
                                                            "BETWEEN",
                                                            "BREAK",
                                                            "BROWSE",
                                                            "BULK",
                                                            "BY",
                                                            "CASCADE",
                                                            "CASE",
                                                            "CHECK",
                                                            "CHECKPOINT",
                                                            "CLOSE",
                                                            "CLUSTERED",
                                                            "COALESCE",
                                                            "COLLATE",
                                                            "COLUMN",
                                                            "COMMIT",
                                                            "COMPUTE",
                                                            "CONSTRAINT",
                                                            "CONTAINS",
                                                            "CONTAINSTABLE",
                                                            "CONTINUE",
                                                            "CONVERT",
                                                            "CREATE",
                                                            "CROSS",
                                                            "CURRENT",
                                                            "CURRENT_DATE",
                                                            "CURRENT_TIME",
                                                            "CURRENT_TIMESTAMP",
                                                            "CURRENT_USER",
                                                            "CURSOR",
                                                            "DATABASE",
                                                            "DBCC",
                                                            "DEALLOCATE",
                                                            "DECLARE",
                                                            "DEFAULT",
                                                            "DELETE",
                                                            "DENY",
                                                            "DESC",
                                                            "DISK",
                                                            "DISTINCT",
                                                            "DISTRIBUTED",
                                                            "DOUBLE",
                                                            "DROP",
                                                            "DUMP",
                                                            "ELSE",
                                                            "END",
                                                            "ERRLVL",
                                                            "ESCAPE",
                                                            "EXCEPT",
                                                            "EXEC",
                                                            "EXECUTE",
                                                            "EXISTS",
                                                            "EXIT",
                                                            "EXTERNAL",
                                                            "FETCH",
                                                            "FILE",
                                                            "FILLFACTOR",
                                                            "FOR",
                                                            "FOREIGN",
                                                            "FREETEXT",
                                                            "FREETEXTTABLE",
                                                            "FROM",
                                                            "FULL",
                                                            "FUNCTION",
                                                            "GOTO",
                                                            "GRANT",
                                                            "GROUP",
                                                            "HAVING",
                                                            "HOLDLOCK",
                                                            "IDENTITY",
                                                            "IDENTITY_INSERT",
                                                            "IDENTITYCOL",
                                                            "IF",
                                                            "IN",
                                                            "INDEX",
                                                            "INNER",
                                                            "INSERT",
                                                            "INTERSECT",
                                                            "INTO",
                                                            "IS",
                                                            "JOIN",
                                                            "KEY",
                                                            "KILL",
                                                            "LEFT",
                                                            "LIKE",
                                                            "LINENO",
                                                            "LOAD",
                                                            "MERGE",
                                                            "NATIONAL",
                                                            "NOCHECK",
                                                            "NONCLUSTERED",
                                                            "NOT",
                                                            "NULL",
                                                            "NULLIF",
                                                            "OF",
                                                            "OFF",
                                                            "OFFSETS",
                                                            "ON",
                                                            "OPEN",
                                                            "OPENDATASOURCE",
                                                            "OPENQUERY",
                                                            "OPENROWSET",
                                                            "OPENXML",
                                                            "OPTION",
                                                            "OR",
                                                            "ORDER",
                                                            "OUTER",
                                                            "OVER",
                                                            "PERCENT",
                                                            "PIVOT",
                                                            "PLAN",
                                                            "PRECISION",
                                                            "PRIMARY",
                                                            "PRINT",
                                                            "PROC",
                                                            "PROCEDURE",
                                                            "PUBLIC",
                                                            "RAISERROR",
                                                            "READ",
                                                            "READTEXT",
                                                            "RECONFIGURE",
                                                            "REFERENCES",
                                                            "REPLICATION",
                                                            "RESTORE",
                                                            "RESTRICT",
                                                            "RETURN",
                                                            "REVERT",
                                                            "REVOKE",
                                                            "RIGHT",
                                                            "ROLLBACK",
                                                            "ROWCOUNT",
                                                            "ROWGUIDCOL",
                                                            "RULE",
                                                            "SAVE",
                                                            "SCHEMA",
                                                            "SELECT",
                                                            "SESSION_USER",
                                                            "SET",
                                                            "SETUSER",
                                                            "SHUTDOWN",
                                                            "SOME",
                                                            "STATISTICS",
                                                            "SYSTEM_USER",
                                                            "TABLE",
                                                            "TABLESAMPLE",
                                                            "TEXTSIZE",
                                                            "THEN",
                                                            "TO",
                                                            "TOP",
                                                            "TRAN",
                                                            "TRANSACTION",
                                                            "TRIGGER",
                                                            "TRUNCATE",
                                                            "TRY_CONVERT",
                                                            "TSEQUAL",
                                                            "UNION",
                                                            "UNIQUE",
                                                            "UNPIVOT",
                                                            "UPDATE",
                                                            "UPDATETEXT",
                                                            "USE",
                                                            "USER",
                                                            "VALUES",
                                                            "VARYING",
                                                            "VIEW",
                                                            "WAITFOR",
                                                            "WHEN",
                                                            "WHERE",
                                                            "WHILE",
                                                            "WITH",
                                                            "WITHIN",
                                                            "WRITETEXT"};
  return kWords;
}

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

bool isWord(const Node& n, std::string_view kw) {
  return !n.group && n.tok.Is(kw);
}
bool isSym(const Node& n, std::string_view s) {
  return !n.group && n.tok.IsSymbol(s);
}
bool wordAt(Nodes n, size_t i, std::string_view kw) {
  return i < n.size() && isWord(n[i], kw);
}
bool symAt(Nodes n, size_t i, std::string_view s) {
  return i < n.size() && isSym(n[i], s);
}
bool groupAt(Nodes n, size_t i) {
  return i < n.size() && n[i].group;
}

bool isReserved(const Node& n) {
  return !n.group && n.tok.kind == TokenKind::kWord && reservedWords().count(n.tok.upper) > 0;
}

// A quoted name, or a word that is not reserved.
bool isName(const Node& n) {
  return !n.group && (n.tok.kind == TokenKind::kQuoted || (n.tok.kind == TokenKind::kWord && !isReserved(n)));
}

bool startsQuery(Nodes n) {
  return !n.empty() && (isWord(n[0], "SELECT") || isWord(n[0], "WITH"));
}

std::string spelling(const Node& n) {
  return n.group ? "(" : n.tok.Spelling();
}

[[noreturn]] void syntaxAt(Nodes n, size_t i) {
  if (i < n.size() && isReserved(n[i])) {
    fail(SqlError::Make(msg::kSyntax, "Incorrect syntax near the keyword '" + n[i].tok.text + "'.", 15));
  }
  fail(SyntaxNear(i < n.size() ? spelling(n[i]) : n.empty() ? std::string() : spelling(n.back())));
}

SqlError undeclared(std::string_view name) {
  return SqlError::Make(137, "Must declare the scalar variable \"" + std::string(name) + "\".", 15);
}

std::vector<Nodes> splitCommas(Nodes n) {
  std::vector<Nodes> out;
  if (n.empty()) return out;
  size_t start = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    if (isSym(n[i], ",")) {
      out.push_back(n.subspan(start, i - start));
      start = i + 1;
    }
  }
  out.push_back(n.subspan(start));
  for (Nodes part : out) {
    if (part.empty()) fail(SyntaxNear(","));
  }
  return out;
}

// Can this node end an operand (so that a following name is an alias)?
bool endsOperand(const Node& n) {
  if (n.group) return true;
  switch (n.tok.kind) {
    case TokenKind::kWord: return !isReserved(n) || n.tok.Is("END") || n.tok.Is("NULL");
    case TokenKind::kSymbol: return false;
    default: return true;
  }
}

SqlType typeOf(std::string_view text) {
  SqlType t;
  ParseTypeSpec(text, &t);
  return t;
}

ColumnHint staticHint(const SqlType& t) {
  return ColumnHint{ColumnHint::Kind::kStatic, t, {}};
}

std::string collationFor(std::string_view name) {
  std::string n = lower(name);
  if (n.find("_bin") != std::string::npos || n.find("_cs_") != std::string::npos) return "TSQL_CS";
  if (n.find("_ci_") != std::string::npos) return "TSQL_CI";
  fail(Unsupported("collation " + std::string(name)));
}

// A translated expression and what the translator knows of its type.
struct Expr {
  std::string sql;
  std::optional<SqlType> type;  // nothing: only the values will tell
  bool column = false;          // a plain column reference
  bool settled = false;         // has an affinity and collation of its own (columns, wrapped values)
  bool null = false;            // the NULL literal
  int literalDigits = 0;        // an integer literal: its digits, its precision in decimal arithmetic
  bool textLiteral = false;     // a 'string' or N'string' literal
  std::string probe;            // when `type` is unknown: typed like this column (MAX(col))
};

// A type as the user functions take it: 'decimal(18,4)', or NULL for unknown.
std::string typeArg(const std::optional<SqlType>& t) {
  return t ? QuoteText(t->ToString()) : "NULL";
}

// Decimal and money values are exact text. Where one is computed it gets TEXT
// affinity and the numeric collation, so that it compares with numbers, sorts
// and groups as the number it spells.
Expr exact(Expr e) {
  if (e.type && IsExactNumeric(*e.type) && !e.settled) {
    e.sql = "CAST(" + e.sql + " AS TEXT) COLLATE TSQL_DEC";
    e.settled = true;
  }
  return e;
}

Expr typed(std::string sql, std::optional<SqlType> type) {
  Expr e;
  e.sql = std::move(sql);
  e.type = std::move(type);
  return e;
}

// Where the translator looks up column types: the tables of each FROM clause
// (and an UPDATE or DELETE target), innermost query last.
struct ScopeTable {
  std::string alias;  // the name the query refers to it by
  std::shared_ptr<const TableInfo> table;
  std::vector<std::pair<std::string, std::optional<SqlType>>> columns;  // derived tables, CTEs, CHANGETABLE
  bool opaque = false;  // columns not known (catalog views, SELECT *)
};

class Writer {
 public:
  Writer(TranslateContext& ctx, const db::Params& params) : ctx_(ctx), params_(params) {}

  // A clause or expression sequence; `typed` receives it with its type when
  // it is a single expression.
  std::string seq(Nodes n, Expr* typed = nullptr);
  Expr expr(Nodes n) {
    Expr e;
    seq(n, &e);
    return e;
  }
  // A SELECT statement (or WITH ... SELECT).
  std::string query(Nodes n, QueryPlan* plan);

  Plan insert(Nodes n);
  Plan update(Nodes n);
  Plan remove(Nodes n);
  // SET @variable = expression.
  Plan assignment(Nodes n);
  // @variable = value (SET and DECLARE).
  QueryPlan assign(std::string_view variable, Nodes value);
  QueryPlan assignFrom(const VariableRef& var, Expr value);
  // "TOP (n)" after UPDATE or DELETE at *i: the limit as SQLite text ("" when
  // there is none), *i moved past it.
  std::string topLimit(Nodes n, size_t* i);
  SqlType parseType(Nodes n, size_t* i, bool inCast);
  ColumnDef columnDef(Nodes def, size_t slot, std::vector<KeyDef>* keys);

  // The table a DML statement or DDL names: a user table, or 208.
  std::shared_ptr<const TableInfo> target(Nodes n, size_t* i, std::string* written);
  // The parts of a dotted name starting at n[*i].
  std::vector<std::string> chain(Nodes n, size_t* i, bool* star);

 private:
  struct Core {
    std::string head;
    std::vector<SelectItem> items;
    std::string tail;
  };
  Core core(Nodes n, bool allowOrderBy);
  SelectItem selectItem(Nodes item);
  size_t run(Nodes n, size_t i, Expr* out);
  size_t operand(Nodes n, size_t i, Expr* out);
  Expr binary(const std::string& op, Expr a, Expr b);
  Expr negative(Expr inner);
  Expr caseExpr(Nodes inside);
  Expr call(const std::string& name, Nodes kids, const std::string& over);
  Expr variable(const Token& t);
  Expr literal(const Node& n, bool negative = false);
  Expr paramRef(int index);
  std::string tableRef(Nodes n, size_t* i);
  std::string changeTable(Nodes kids, ScopeTable* scope);
  Expr columnRef(const std::vector<std::string>& parts, bool star);
  std::optional<SqlType> columnType(const std::vector<std::string>& parts);
  Expr castTo(Nodes value, const SqlType& type, const std::string& style);
  // A value on its way into a column of type `to` (slot: the column's
  // position, remembered for duplicate-key messages; -1 for none).
  std::string convertTo(const SqlType& to, int slot, const Expr& value);

  TranslateContext& ctx_;
  const db::Params& params_;
  std::set<std::string> ctes_;  // lower-case names of common table expressions in scope
  std::map<std::string, ScopeTable> cteTables_;  // their columns, by lower-case name
  std::vector<std::vector<ScopeTable>> scopes_;
};

// ---------------------------------------------------------------- sequences

bool integral(const std::optional<SqlType>& t) { return t && t->Class() == TypeClass::kInteger; }

// A text literal on its way to be compared with a value of type `to`.
std::string comparedAs(const Expr& text, const SqlType& to) {
  return "shopdb_cast(" + QuoteText(to.ToString()) + ", " + text.sql + ", NULL, " + typeArg(text.type) + ")";
}

std::string Writer::seq(Nodes n, Expr* typed) {
  std::string out;
  bool tableNext = false, inFrom = false;
  int pieces = 0;
  Expr single;
  // The operand before a comparison operator, where it stands in `out`.
  std::optional<Expr> left;
  size_t leftAt = 0;
  bool comparing = false;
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
        emit("COLLATE " + collationFor(n[i++].tok.text));
      } else if (kw == "LIKE") {
        if (i < n.size() && !n[i].group && n[i].tok.kind == TokenKind::kString &&
            n[i].tok.text.find('[') != std::string::npos) {
          fail(Unsupported("LIKE patterns with [ ] character classes"));
        }
        emit(kw);
      } else if (kw == "OPTION" && groupAt(n, i)) {
        ++i;  // query hints change plans, not results
      } else if (kw == "FOR") {
        fail(Unsupported("FOR " + (i < n.size() ? spelling(n[i]) : std::string()) + " clauses"));
      } else if (kw == "ANY" || kw == "SOME") {
        fail(Unsupported(kw + " (subquery) comparisons"));
      } else if (passThroughWords().count(kw)) {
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
      if (inFrom) tableNext = true;
      ++i;
      continue;
    }
    if (x.tok.Is("PARTITION") && wordAt(n, i + 1, "BY")) {  // inside OVER (...)
      emit("PARTITION");
      ++i;
      continue;
    }
    Expr e;
    size_t j = run(n, i, &e);
    if (j > i) {
      // A text literal compared with an integer converts to the integer's
      // type, as SQL Server converts it: 'abc' fails the statement (245).
      if (comparing && left) {
        if (left->textLiteral && integral(e.type)) {
          std::string converted = comparedAs(*left, *e.type);
          out.replace(leftAt, left->sql.size(), converted);
        } else if (e.textLiteral && integral(left->type)) {
          e.sql = comparedAs(e, *left->type);
        }
      }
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
    if (pieces == 1 && single.sql == out) {
      *typed = std::move(single);
    } else {
      *typed = Expr();
      typed->sql = out;
    }
  }
  return out;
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
      {"+", {ArithOp::kAdd, "shopdb_add"}},      {"-", {ArithOp::kSubtract, "shopdb_sub"}},
      {"*", {ArithOp::kMultiply, "shopdb_mul"}}, {"/", {ArithOp::kDivide, "shopdb_div"}},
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
  std::string sql = std::string(fn) + "(" + a.sql + ", " + b.sql + ", " + typeArg(a.type) + ", " + typeArg(b.type) + ")";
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
  std::string sql = "CASE";
  std::optional<SqlType> type;
  bool unknown = false;
  for (const auto& [kw, part] : parts) {
    Expr e = expr(part);
    sql += (kw.empty() ? "" : " " + kw) + " " + e.sql;
    if (kw == "THEN" || kw == "ELSE") {
      if (e.null) continue;
      if (!e.type) unknown = true;
      if (e.type) type = type ? CommonType(*type, *e.type) : *e.type;
    }
  }
  return exact(typed(sql + " END", unknown ? std::nullopt : type));
}

std::vector<std::string> Writer::chain(Nodes n, size_t* i, bool* star) {
  std::vector<std::string> parts;
  *star = false;
  if (*i >= n.size() || !isName(n[*i])) syntaxAt(n, *i);
  parts.push_back(n[(*i)++].tok.text);
  while (symAt(n, *i, ".")) {
    ++*i;
    if (symAt(n, *i, ".")) {
      parts.emplace_back();  // db..table
    } else if (symAt(n, *i, "*")) {
      ++*i;
      *star = true;
      break;
    } else if (*i < n.size() && !n[*i].group &&
               (n[*i].tok.kind == TokenKind::kWord || n[*i].tok.kind == TokenKind::kQuoted)) {
      parts.push_back(n[(*i)++].tok.text);
    } else {
      syntaxAt(n, *i);
    }
  }
  return parts;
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
  e.type = columnType(parts);
  e.column = e.settled = true;
  return e;
}

// The declared type of a column the query names, from the tables in scope;
// nothing when it cannot tell (SQLite reports unknown and ambiguous names).
std::optional<SqlType> Writer::columnType(const std::vector<std::string>& parts) {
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
        for (unsigned char c : text) length += ((c & 0xC0) != 0x80) + (c >= 0xF0);
      } else {
        text = ctx_.DatabaseCollation().Page().Hold(t.text, &length);
      }
      size_t limit = t.national ? 4000 : 8000;
      SqlType type;
      MakeType(t.national ? "nvarchar" : "varchar", {length > limit ? -1 : std::max(1, static_cast<int>(length))},
               false, &type);
      Expr e = typed(QuoteText(text), type);
      e.textLiteral = true;
      return e;
    }
    case TokenKind::kNumber: {
      std::string text = (negative ? "-" : "") + t.text;
      SqlType type = NumberLiteralType(t.text);
      if (type.Class() == TypeClass::kFloat) return typed(text, type);
      ExactNumber x;
      ParseExact(text, &x, false);
      int64_t whole = 0;
      if (t.text.find('.') == std::string::npos && ExactToInt(x, &whole)) {
        Expr e = typed(std::to_string(whole), type);
        e.settled = true;  // an integer compares as the number it is
        if (type.name == "int") e.literalDigits = static_cast<int>(x.digits.size());
        return e;
      }
      return exact(typed(QuoteText(x.Text()), type));
    }
    case TokenKind::kBinary:
      return typed("X'" + t.text + "'",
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
  std::optional<VariableRef> var = ctx_.FindVariable(t.text);
  if (!var) fail(undeclared(t.text));
  if (!var->hasValue) {
    fail(SqlError::Make(msg::kParameterMissing,
                        "The parameterized query expects the parameter '" + var->name + "', which was not supplied."));
  }
  return exact(typed("?" + std::to_string(params_.size() + var->index + 1), var->type));
}

// ---------------------------------------------------------------- functions

Expr Writer::castTo(Nodes value, const SqlType& type, const std::string& style) {
  Expr v = expr(value);
  return exact(typed("shopdb_cast(" + QuoteText(type.ToString()) + ", " + v.sql + ", " +
                         (style.empty() ? "NULL" : style) + ", " + typeArg(v.type) + ")",
                     type));
}

std::string Writer::convertTo(const SqlType& to, int slot, const Expr& value) {
  return "shopdb_conv(" + QuoteText(to.ToString()) + ", " + std::to_string(slot) + ", " + value.sql + ", " +
         typeArg(value.null ? std::nullopt : value.type) + ")";
}

Expr Writer::call(const std::string& name, Nodes kids, const std::string& over) {
  static const std::set<std::string, std::less<>> kWindowed = {"COUNT", "COUNT_BIG", "SUM",  "AVG",       "MIN",
                                                               "MAX",   "ROW_NUMBER", "RANK", "DENSE_RANK"};
  if (!over.empty() && !kWindowed.count(name)) fail(SyntaxNear("OVER"));
  std::vector<Nodes> args = kids.empty() ? std::vector<Nodes>{} : splitCommas(kids);
  auto arity = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) {
      fail(SqlError::Make(msg::kFunctionArgs, "The " + lower(name) + " function requires " + std::to_string(lo) +
                                                  (hi != lo ? " to " + std::to_string(hi) : "") + " argument(s)."));
    }
  };
  auto argList = [&](size_t from = 0) {
    std::string s;
    for (size_t k = from; k < args.size(); ++k) s += (k > from ? ", " : "") + seq(args[k]);
    return s;
  };
  auto datePart = [&](Nodes a) {
    if (a.size() != 1 || a[0].group || a[0].tok.kind != TokenKind::kWord) syntaxAt(a, 0);
    return QuoteText(lower(a[0].tok.text));
  };
  // A function whose result has the type of an argument: that type, or (when
  // only SQLite knows it) the column to learn it from.
  auto like = [](Expr result, const Expr& arg) {
    result.type = arg.type;
    if (!arg.type && arg.column) result.probe = arg.sql;
    if (!arg.type && !arg.probe.empty()) result.probe = arg.probe;
    return exact(std::move(result));
  };
  // The types functions return whatever their arguments.
  static const std::map<std::string, std::string, std::less<>> kReturns = {
      {"GETDATE", "datetime"},
      {"GETUTCDATE", "datetime"},
      {"SYSDATETIME", "datetime2(7)"},
      {"SYSUTCDATETIME", "datetime2(7)"},
      {"LEN", "int"},
      {"CHARINDEX", "int"},
      {"DATEDIFF", "int"},
      {"DATEPART", "int"},
      {"YEAR", "int"},
      {"MONTH", "int"},
      {"DAY", "int"},
      {"OBJECT_ID", "int"},
      {"OBJECTPROPERTY", "int"},
      {"ROW_NUMBER", "bigint"},
      {"RANK", "bigint"},
      {"DENSE_RANK", "bigint"},
      {"CHANGE_TRACKING_CURRENT_VERSION", "bigint"},
      {"CHANGE_TRACKING_MIN_VALID_VERSION", "bigint"},
      {"SCOPE_IDENTITY", "numeric(38,0)"},
      {"IDENT_CURRENT", "numeric(38,0)"},
      {"NEWID", "uniqueidentifier"},
      {"DB_NAME", "sysname"},
      {"OBJECT_NAME", "sysname"},
      {"POWER", "float"},
      {"SQRT", "float"}};
  auto fixed = [&](std::string sql) {
    Expr e = typed(std::move(sql) + over, std::nullopt);
    auto r = kReturns.find(name);
    if (r != kReturns.end()) e.type = typeOf(r->second);
    e.settled = name == "SCOPE_IDENTITY" || name == "IDENT_CURRENT";  // integers
    return e;
  };
  // Functions SQLite has under the same or another name.
  static const std::map<std::string, std::tuple<std::string, size_t, size_t>, std::less<>> kSimple = {
      {"UPPER", {"upper", 1, 1}},
      {"LOWER", {"lower", 1, 1}},
      {"LTRIM", {"ltrim", 1, 1}},
      {"RTRIM", {"rtrim", 1, 1}},
      {"REPLACE", {"replace", 3, 3}},
      {"POWER", {"pow", 2, 2}},
      {"SQRT", {"sqrt", 1, 1}},
      {"SUBSTRING", {"substr", 3, 3}},
      {"LEN", {"shopdb_len", 1, 1}},
      {"RIGHT", {"shopdb_right", 2, 2}},
      {"NEWID", {"shopdb_newid", 0, 0}},
      {"GETDATE", {"shopdb_getdate", 0, 0}},
      {"SYSDATETIME", {"shopdb_getdate", 0, 0}},
      {"GETUTCDATE", {"shopdb_getutcdate", 0, 0}},
      {"SYSUTCDATETIME", {"shopdb_getutcdate", 0, 0}},
      {"SCOPE_IDENTITY", {"shopdb_scope_identity", 0, 0}},
      {"ROW_NUMBER", {"row_number", 0, 0}},
      {"RANK", {"rank", 0, 0}},
      {"DENSE_RANK", {"dense_rank", 0, 0}},
  };
  auto simple = kSimple.find(name);
  if (simple != kSimple.end()) {
    auto& [sqlName, lo, hi] = simple->second;
    arity(lo, hi);
    if (name == "UPPER" || name == "LOWER" || name == "LTRIM" || name == "RTRIM" || name == "REPLACE" ||
        name == "SUBSTRING" || name == "RIGHT") {
      Expr first = expr(args[0]);
      Expr e = typed(sqlName + "(" + first.sql + (args.size() > 1 ? ", " + argList(1) : "") + ")" + over,
                     first.type && first.type->Class() == TypeClass::kChar ? first.type : std::nullopt);
      return e;
    }
    return fixed(sqlName + "(" + argList() + ")");
  }
  if (name == "ISNULL" || name == "COALESCE" || name == "NULLIF") {
    arity(2, name == "COALESCE" ? 99 : 2);
    std::vector<Expr> values;
    for (Nodes a : args) values.push_back(expr(a));
    Expr e;
    if (name == "COALESCE") {
      bool unknown = false;
      for (const Expr& v : values) {
        if (v.null) continue;
        if (!v.type) unknown = true;
        if (v.type) e.type = e.type ? CommonType(*e.type, *v.type) : *v.type;
      }
      if (unknown) e.type.reset();
    } else {
      // The type of the value checked; MAX(col)-like when only SQLite knows it.
      e.type = values[0].type;
      if (!e.type && values[0].column) e.probe = values[0].sql;
      if (name == "ISNULL" && values[0].null) e.type = values[1].type;
    }
    std::string sql;
    for (size_t k = 0; k < values.size(); ++k) {
      // ISNULL's replacement takes the type of the checked value.
      bool convert = name == "ISNULL" && k == 1 && values[0].type && !values[1].null &&
                     (!values[1].type || !(*values[1].type == *values[0].type));
      sql += (k ? ", " : "") + (convert ? convertTo(*values[0].type, -1, values[1]) : values[k].sql);
    }
    e.sql = (name == "NULLIF" ? "nullif(" : "coalesce(") + sql + ")";
    return exact(std::move(e));
  }
  if (name == "COUNT" || name == "COUNT_BIG") {
    arity(1, 1);
    return typed("count(" + seq(args[0]) + ")" + over, typeOf(name == "COUNT" ? "int" : "bigint"));
  }
  if (name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX") {
    arity(1, 1);
    Nodes a = args[0];
    std::string distinct;
    if (!a.empty() && isWord(a[0], "DISTINCT")) {
      distinct = "DISTINCT ";
      a = a.subspan(1);
    } else if (!a.empty() && isWord(a[0], "ALL")) {
      a = a.subspan(1);
    }
    Expr v = expr(a);
    if (name == "MIN" || name == "MAX") return like(typed(lower(name) + "(" + distinct + v.sql + ")" + over, {}), v);
    SqlType type;
    if (v.type && !(name == "SUM" ? SumType(*v.type, &type) : AvgType(*v.type, &type))) {
      fail(SqlError::Make(msg::kInvalidOperand,
                          "Operand data type " + v.type->name + " is invalid for " + lower(name) + " operator."));
    }
    // SUM adds exactly; the sum converts to SUM's type (8115 when it does not
    // fit) and AVG divides it by the count in AVG's type.
    std::string sum = "shopdb_sum(" + distinct + v.sql + ")" + over;
    if (name == "AVG") {
      return exact(typed("shopdb_avg_of(" + sum + ", count(" + distinct + v.sql + ")" + over + ", " +
                             typeArg(v.type ? std::optional<SqlType>(type) : std::nullopt) + ")",
                         v.type ? std::optional<SqlType>(type) : std::nullopt));
    }
    if (!v.type) return typed(sum, std::nullopt);
    return exact(typed("shopdb_cast(" + QuoteText(type.ToString()) + ", " + sum + ", NULL, NULL)", type));
  }
  if (name == "ABS" || name == "FLOOR" || name == "CEILING" || name == "SIGN") {
    arity(1, 1);
    Expr v = expr(args[0]);
    Expr e = typed("shopdb_" + lower(name) + "(" + v.sql + ", " + typeArg(v.type) + ")" + over, std::nullopt);
    if (v.type) {
      SqlType t = *v.type;
      if (t.Class() == TypeClass::kBit || (name == "SIGN" && t.Class() == TypeClass::kInteger && t.name != "bigint")) {
        t = typeOf("int");
      }
      if ((name == "FLOOR" || name == "CEILING") && (t.name == "decimal" || t.name == "numeric")) {
        t = DecimalType(t.precision, 0);
      }
      if (name == "SIGN" && (t.name == "decimal" || t.name == "numeric")) {
        t = DecimalType(std::max(t.precision, t.scale + 1), t.scale);  // room for 1
      }
      e.type = t;
      return exact(std::move(e));
    }
    return like(std::move(e), v);
  }
  if (name == "ROUND") {
    arity(2, 3);
    Expr v = expr(args[0]);
    Expr e = typed("shopdb_round(" + v.sql + ", " + seq(args[1]) + ", " + (args.size() == 3 ? seq(args[2]) : "NULL") +
                       ", " + typeArg(v.type) + ")",
                   std::nullopt);
    if (v.type && (v.type->Class() == TypeClass::kInteger || v.type->Class() == TypeClass::kBit)) {
      e.type = typeOf(v.type->name == "bigint" ? "bigint" : "int");
      return e;
    }
    return like(std::move(e), v);
  }
  if (name == "LEFT") {
    arity(2, 2);
    Expr first = expr(args[0]);
    return typed("substr(" + first.sql + ", 1, " + seq(args[1]) + ")",
                 first.type && first.type->Class() == TypeClass::kChar ? first.type : std::nullopt);
  }
  if (name == "CHARINDEX") {
    arity(2, 2);
    return fixed("instr(" + seq(args[1]) + ", " + seq(args[0]) + ")");
  }
  if (name == "CONCAT") {
    arity(2, 254);
    std::string s;
    for (size_t k = 0; k < args.size(); ++k) {
      s += (k ? " || " : "") + std::string("coalesce(CAST(") + seq(args[k]) + " AS TEXT), '')";
    }
    return typed("(" + s + ")", std::nullopt);
  }
  if (name == "CAST") {
    arity(1, 1);
    Nodes a = args[0];
    size_t as = 0;
    while (as < a.size() && !isWord(a[as], "AS")) ++as;
    if (as == 0 || as >= a.size()) syntaxAt(a, as);
    size_t k = as + 1;
    SqlType type = parseType(a, &k, true);
    if (k != a.size()) syntaxAt(a, k);
    return castTo(a.first(as), type, "");
  }
  if (name == "CONVERT") {
    arity(2, 3);
    size_t k = 0;
    SqlType type = parseType(args[0], &k, true);
    if (k != args[0].size()) syntaxAt(args[0], k);
    return castTo(args[1], type, args.size() == 3 ? seq(args[2]) : "");
  }
  if (name == "DATEADD") {
    arity(3, 3);
    // The result has the date argument's type; text converts to datetime.
    Expr date = expr(args[2]);
    std::optional<SqlType> type = date.type;
    if (type) {
      TypeClass c = type->Class();
      bool moment = c == TypeClass::kDate || c == TypeClass::kTime || c == TypeClass::kDateTime ||
                    c == TypeClass::kDateTimeOffset;
      if (!moment) type = typeOf("datetime");
    }
    Expr e = typed("shopdb_dateadd(" + datePart(args[0]) + ", " + seq(args[1]) + ", " + date.sql + ", " +
                       typeArg(type) + ")",
                   type);
    if (!type && date.column) e.probe = date.sql;
    return e;
  }
  if (name == "DATEDIFF") {
    arity(3, 3);
    return fixed("shopdb_datediff(" + datePart(args[0]) + ", " + seq(args[1]) + ", " + seq(args[2]) + ")");
  }
  if (name == "DATEPART") {
    arity(2, 2);
    return fixed("shopdb_datepart(" + datePart(args[0]) + ", " + seq(args[1]) + ")");
  }
  if (name == "YEAR" || name == "MONTH" || name == "DAY") {
    arity(1, 1);
    return fixed("shopdb_datepart(" + QuoteText(lower(name)) + ", " + seq(args[0]) + ")");
  }
  // Catalog functions read the shadow tables; the sdb_ aliases keep the
  // argument's column names bound to the outer query.
  if (name == "OBJECT_ID") {
    arity(1, 2);
    std::string s =
        "(SELECT sdb_o.sdb_id FROM shopdb_objects AS sdb_o WHERE sdb_o.sdb_name = shopdb_objname(" + seq(args[0]) + ")";
    if (args.size() == 2) s += " AND sdb_o.sdb_type = trim(" + seq(args[1]) + ")";
    return fixed(s + ")");
  }
  if (name == "OBJECT_NAME") {
    arity(1, 1);
    return fixed("(SELECT sdb_n.sdb_name FROM shopdb_objects AS sdb_n WHERE sdb_n.sdb_id = (" + seq(args[0]) + "))");
  }
  if (name == "OBJECTPROPERTY") {
    arity(2, 2);
    return fixed("(SELECT shopdb_objectproperty(sdb_p.sdb_type, " + seq(args[1]) +
                 ") FROM shopdb_objects AS sdb_p WHERE sdb_p.sdb_id = (" + seq(args[0]) + "))");
  }
  if (name == "IDENT_CURRENT") {
    arity(1, 1);
    return fixed("(SELECT sdb_i.sdb_identity FROM shopdb_objects AS sdb_i WHERE sdb_i.sdb_name = shopdb_objname(" +
                 seq(args[0]) + "))");
  }
  if (name == "DB_NAME") {
    arity(0, 0);
    return fixed("(SELECT sdb_value FROM shopdb_meta WHERE sdb_name = 'database_name')");
  }
  if (name == "CHANGE_TRACKING_CURRENT_VERSION") {
    arity(0, 0);
    return fixed("(SELECT CASE WHEN sdb_enabled = 1 THEN sdb_version END FROM shopdb_ct_clock)");
  }
  if (name == "CHANGE_TRACKING_MIN_VALID_VERSION") {
    arity(1, 1);
    return fixed("(SELECT sdb_m.sdb_ct_min_valid FROM shopdb_objects AS sdb_m WHERE sdb_m.sdb_id = (" + seq(args[0]) +
                 ") AND sdb_m.sdb_ct = 1)");
  }
  if (name == "SERVERPROPERTY" || name == "DATABASEPROPERTYEX") {
    // The collation only (the server's is the database's). SQL Server types
    // these sql_variant; here they are nvarchar(128).
    arity(name == "SERVERPROPERTY" ? 1 : 2, name == "SERVERPROPERTY" ? 1 : 2);
    Nodes property = args.back();
    if (property.size() != 1 || property[0].group || property[0].tok.kind != TokenKind::kString ||
        !SameName(property[0].tok.text, "Collation")) {
      fail(Unsupported(name + "(" + RenderTsql(property) + ")"));
    }
    std::string collation = QuoteText(std::string(ctx_.DatabaseCollation().name));
    std::string sql = name == "SERVERPROPERTY"
                          ? collation
                          : "(SELECT CASE WHEN sdb_value = (" + seq(args[0]) + ") COLLATE TSQL_CI THEN " + collation +
                                " END FROM shopdb_meta WHERE sdb_name = 'database_name')";
    return typed(sql, typeOf("nvarchar(128)"));
  }
  if (name == "TRY_CONVERT" || name == "TRY_CAST") fail(Unsupported(name));
  fail(SqlError::Make(msg::kUnknownFunction, "'" + lower(name) + "' is not a recognized built-in function name.", 15));
}

// ---------------------------------------------------------------- tables

std::string Writer::tableRef(Nodes n, size_t* i) {
  const Node& x = n[*i];
  std::string out, defaultAlias, scopeName;
  ScopeTable scope;  // what the query learns of the table's columns
  if (x.group) {
    if (!startsQuery(x.kids)) syntaxAt(n, *i);
    QueryPlan plan;
    out = "(" + query(x.kids, &plan) + ")";
    scope.opaque = !plan.Columns(&scope.columns);
    ++*i;
  } else if (x.tok.Is("CHANGETABLE") && groupAt(n, *i + 1)) {
    out = changeTable(n[*i + 1].kids, &scope);
    *i += 2;
    if (!wordAt(n, *i, "AS") && !(*i < n.size() && isName(n[*i]))) {
      fail(SqlError::Make(msg::kChangeTableAlias, "A table returned by the CHANGETABLE function must be aliased."));
    }
  } else if (isName(x)) {
    bool star = false;
    std::vector<std::string> parts = chain(n, i, &star);
    if (star) syntaxAt(n, *i);
    std::string written;
    for (const std::string& p : parts) written += (written.empty() ? "" : ".") + p;
    if (groupAt(n, *i)) fail(Unsupported("table-valued functions (" + written + ")"));
    if (parts.size() > 3) fail(Unsupported("linked-server names (" + written + ")"));
    if (parts.size() == 3) {
      if (!parts[0].empty() && !SameName(parts[0], ctx_.DatabaseName())) fail(InvalidObject(written));
      parts.erase(parts.begin());
    }
    std::string schema = parts.size() == 2 ? parts[0] : "";
    std::string name = parts.back();
    static const std::map<std::string, std::string, std::less<>> kSys = {
        {"tables", "shopdb_sys_tables"},
        {"objects", "shopdb_sys_objects"},
        {"columns", "shopdb_sys_columns"},
        {"change_tracking_tables", "shopdb_sys_change_tracking_tables"},
        {"change_tracking_databases", "shopdb_sys_change_tracking_databases"}};
    static const std::map<std::string, std::string, std::less<>> kInfo = {
        {"tables", "shopdb_is_tables"},
        {"columns", "shopdb_is_columns"},
        {"key_column_usage", "shopdb_is_key_column_usage"},
        {"table_constraints", "shopdb_is_table_constraints"}};
    if (SameName(schema, "sys") && SameName(name, "databases")) {
      // The file's one database.
      out = "(SELECT sdb_value AS name, 1 AS database_id, " + QuoteText(std::string(ctx_.DatabaseCollation().name)) +
            " AS collation_name, 150 AS compatibility_level FROM shopdb_meta WHERE sdb_name = 'database_name')";
      defaultAlias = name;
      scope.opaque = true;
    } else if (SameName(schema, "sys") || SameName(schema, "INFORMATION_SCHEMA")) {
      const auto& views = SameName(schema, "sys") ? kSys : kInfo;
      auto v = views.find(lower(name));
      if (v == views.end()) fail(InvalidObject(written));
      out = QuoteName(v->second);
      defaultAlias = name;
      scope.opaque = true;
    } else if (!schema.empty() && !SameName(schema, "dbo")) {
      fail(InvalidObject(written));
    } else if (schema.empty() && ctes_.count(lower(name))) {
      out = QuoteName(name);
      auto cte = cteTables_.find(lower(name));
      if (cte != cteTables_.end()) scope = cte->second;
      scope.opaque = scope.opaque || cte == cteTables_.end();
    } else if (schema.empty() &&
               (SameName(name, "syscolumns") || SameName(name, "systypes") || SameName(name, "sysobjects"))) {
      out = QuoteName(lower(name));
      defaultAlias = name;
      scope.opaque = true;
    } else {
      if (!name.empty() && name[0] == '#') fail(Unsupported("temporary tables (" + name + ")"));
      scope.table = ctx_.FindTable(name);
      if (!scope.table) fail(InvalidObject(written));
      out = QuoteName(name);
    }
    scopeName = defaultAlias.empty() ? name : defaultAlias;
  } else {
    syntaxAt(n, *i);
  }
  std::string alias;
  if (wordAt(n, *i, "AS")) {
    ++*i;
    if (*i >= n.size() || n[*i].group || !(isName(n[*i]) || n[*i].tok.kind == TokenKind::kString)) {
      syntaxAt(n, *i);
    }
    alias = n[(*i)++].tok.text;
  } else if (*i < n.size() && isName(n[*i])) {
    alias = n[(*i)++].tok.text;
  }
  if (alias.empty()) alias = defaultAlias;
  if (!alias.empty()) out += " AS " + QuoteName(alias);
  scope.alias = alias.empty() ? scopeName : alias;
  if (!scopes_.empty()) scopes_.back().push_back(std::move(scope));
  // Locking hints change how a server waits, not what a query returns.
  static const std::set<std::string, std::less<>> kHints = {
      "NOLOCK",       "READUNCOMMITTED", "READCOMMITTED", "READCOMMITTEDLOCK", "REPEATABLEREAD",
      "SERIALIZABLE", "HOLDLOCK",        "UPDLOCK",       "ROWLOCK",           "PAGLOCK",
      "TABLOCK",      "TABLOCKX",        "XLOCK",         "READPAST",          "NOWAIT"};
  size_t hintGroup = wordAt(n, *i, "WITH") && groupAt(n, *i + 1) ? *i + 1 : groupAt(n, *i) ? *i : n.size();
  if (hintGroup < n.size()) {
    for (Nodes h : splitCommas(n[hintGroup].kids)) {
      if (h.size() != 1 || h[0].group || !kHints.count(h[0].tok.upper)) {
        fail(Unsupported("table hint " + RenderTsql(h)));
      }
    }
    *i = hintGroup + 1;
  }
  return out;
}

std::shared_ptr<const TableInfo> Writer::target(Nodes n, size_t* i, std::string* written) {
  bool star = false;
  std::vector<std::string> parts = chain(n, i, &star);
  if (star) syntaxAt(n, *i);
  written->clear();
  for (const std::string& p : parts) *written += (written->empty() ? "" : ".") + p;
  if (parts.size() > 3) fail(Unsupported("linked-server names (" + *written + ")"));
  if (parts.size() == 3) {
    if (!parts[0].empty() && !SameName(parts[0], ctx_.DatabaseName())) fail(InvalidObject(*written));
    parts.erase(parts.begin());
  }
  if (parts.size() == 2 && !SameName(parts[0], "dbo")) {
    if (SameName(parts[0], "sys") || SameName(parts[0], "INFORMATION_SCHEMA")) {
      fail(Unsupported("changing catalog views (" + *written + ")"));
    }
    fail(InvalidObject(*written));
  }
  if (!parts.back().empty() && parts.back()[0] == '#') fail(Unsupported("temporary tables (" + parts.back() + ")"));
  auto table = ctx_.FindTable(parts.back());
  if (!table) fail(InvalidObject(*written));
  return table;
}

// CHANGETABLE(CHANGES t, v): one row per key changed after version v, read
// from the side table the change-tracking triggers keep. The operation is
// netted against v: a row created after v is an insert even if updated since,
// a row whose last change is a delete is a delete, anything else an update.
std::string Writer::changeTable(Nodes kids, ScopeTable* scope) {
  std::vector<Nodes> args = splitCommas(kids);
  if (!args.empty() && !args[0].empty() && isWord(args[0][0], "VERSION")) fail(Unsupported("CHANGETABLE(VERSION ...)"));
  if (args.size() != 2 || args[0].size() < 2 || !isWord(args[0][0], "CHANGES")) {
    fail(SqlError::Make(22102,
                        "The arguments supplied are not valid for the CHANGES option of the CHANGETABLE function."));
  }
  size_t i = 1;
  std::string written;
  auto table = target(args[0], &i, &written);
  if (i != args[0].size()) syntaxAt(args[0], i);
  if (!table->tracked) {
    fail(SqlError::Make(msg::kChangeTableNotTracked, "Change tracking is not enabled on table '" + written + "'."));
  }
  std::string keys;
  scope->columns = {{"SYS_CHANGE_VERSION", typeOf("bigint")},
                    {"SYS_CHANGE_CREATION_VERSION", typeOf("bigint")},
                    {"SYS_CHANGE_OPERATION", typeOf("nchar(1)")},
                    {"SYS_CHANGE_COLUMNS", typeOf("varbinary(4100)")},
                    {"SYS_CHANGE_CONTEXT", typeOf("varbinary(128)")}};
  if (const KeyInfo* pk = table->PrimaryKey()) {
    for (size_t c : pk->columns) {
      keys += ", sdb_c." + QuoteName(table->columns[c].name);
      scope->columns.emplace_back(table->columns[c].name, table->columns[c].type);
    }
  }
  return "(SELECT sdb_c.sdb_version AS \"SYS_CHANGE_VERSION\", sdb_c.sdb_creation AS \"SYS_CHANGE_CREATION_VERSION\", "
         "CASE WHEN sdb_c.sdb_op = 'D' THEN 'D' WHEN sdb_c.sdb_creation > sdb_v.sdb_since THEN 'I' ELSE 'U' END "
         "AS \"SYS_CHANGE_OPERATION\", NULL AS \"SYS_CHANGE_COLUMNS\", NULL AS \"SYS_CHANGE_CONTEXT\"" +
         keys + " FROM " + QuoteName(table->ChangeTableName()) + " AS sdb_c, (SELECT coalesce((" + seq(args[1]) +
         "), -1) AS sdb_since) AS sdb_v WHERE sdb_c.sdb_version > sdb_v.sdb_since)";
}

// ---------------------------------------------------------------- queries

std::string Writer::query(Nodes n, QueryPlan* plan) {
  std::set<std::string> outerCtes = ctes_;
  std::map<std::string, ScopeTable> outerCteTables = cteTables_;
  std::string head;
  size_t i = 0;
  if (wordAt(n, 0, "WITH")) {
    head = "WITH RECURSIVE ";
    i = 1;
    while (true) {
      if (i >= n.size() || !isName(n[i])) syntaxAt(n, i);
      std::string name = n[i++].tok.text;
      head += QuoteName(name);
      ctes_.insert(lower(name));
      cteTables_.erase(lower(name));
      std::vector<std::string> names;
      if (groupAt(n, i)) {
        std::string cols;
        for (Nodes c : splitCommas(n[i].kids)) {
          if (c.size() != 1 || !isName(c[0])) syntaxAt(c, 0);
          cols += (cols.empty() ? "" : ", ") + QuoteName(c[0].tok.text);
          names.push_back(c[0].tok.text);
        }
        head += "(" + cols + ")";
        ++i;
      }
      if (!wordAt(n, i, "AS") || !groupAt(n, i + 1) || !startsQuery(n[i + 1].kids)) syntaxAt(n, i);
      QueryPlan body;
      head += " AS (" + query(n[i + 1].kids, &body) + ")";
      ScopeTable cte;
      cte.opaque = !body.Columns(&cte.columns) || (!names.empty() && names.size() != cte.columns.size());
      for (size_t k = 0; k < names.size() && !cte.opaque; ++k) cte.columns[k].first = names[k];
      cteTables_[lower(name)] = std::move(cte);
      i += 2;
      if (!symAt(n, i, ",")) break;
      head += ", ";
      ++i;
    }
    head += " ";
  }
  // Split the compound query into its SELECT cores.
  std::vector<std::pair<std::string, Nodes>> cores;
  size_t start = i;
  std::string op;
  for (size_t k = i; k <= n.size(); ++k) {
    bool end = k == n.size();
    if (!end && !isWord(n[k], "UNION") && !isWord(n[k], "EXCEPT") && !isWord(n[k], "INTERSECT")) continue;
    cores.emplace_back(op, n.subspan(start, k - start));
    if (end) break;
    op = n[k].tok.upper;
    if (wordAt(n, k + 1, "ALL")) {
      op += " ALL";
      ++k;
    }
    start = k + 1;
  }
  std::string sql;
  Core first;
  for (size_t k = 0; k < cores.size(); ++k) {
    Nodes c = cores[k].second;
    if (c.empty()) syntaxAt(n, n.size());
    if (!isWord(c[0], "SELECT")) {
      if (c[0].group) fail(Unsupported("parenthesized queries in a UNION"));
      syntaxAt(c, 0);
    }
    if (cores.size() > 1 && wordAt(c, 1, "TOP")) fail(Unsupported("TOP in a UNION"));
    Core part = core(c, k + 1 == cores.size());
    if (k == 0) {
      first = std::move(part);
      first.head = head + first.head;
    } else {
      first.tail += " " + cores[k].first + " " + part.head;
      for (size_t m = 0; m < part.items.size(); ++m) first.tail += (m ? ", " : "") + part.items[m].sql;
      first.tail += part.tail;
      // A column of a UNION has the type its branches take together (a
      // branch the translator cannot type, such as the recursive part of a
      // CTE, converts to the others').
      for (size_t m = 0; m < first.items.size() && m < part.items.size(); ++m) {
        SelectItem& item = first.items[m];
        const std::optional<SqlType>& other = part.items[m].type;
        if (!other) continue;
        SqlType both = item.type ? CommonType(*item.type, *other) : *other;
        if (!item.type || !(both == *item.type)) item.hint = staticHint(both);
        item.type = both;
      }
    }
  }
  ctes_ = outerCtes;
  cteTables_ = std::move(outerCteTables);
  QueryPlan result{first.head, std::move(first.items), first.tail};
  if (plan) *plan = result;
  return result.Sql();
}

Writer::Core Writer::core(Nodes n, bool allowOrderBy) {
  Core out;
  out.head = "SELECT ";
  size_t i = 1;
  if (wordAt(n, i, "DISTINCT")) {
    out.head += "DISTINCT ";
    ++i;
  } else if (wordAt(n, i, "ALL")) {
    ++i;
  }
  std::string limit;
  if (wordAt(n, i, "TOP")) {
    ++i;
    if (groupAt(n, i)) {
      limit = "(" + seq(n[i].kids) + ")";
    } else if (i < n.size() && (n[i].tok.kind == TokenKind::kNumber || n[i].tok.kind == TokenKind::kParam)) {
      limit = literal(n[i]).sql;
    } else {
      syntaxAt(n, i);
    }
    ++i;
    if (wordAt(n, i, "PERCENT")) fail(Unsupported("TOP ... PERCENT"));
    if (wordAt(n, i, "WITH")) fail(Unsupported("TOP ... WITH TIES"));
  }
  size_t end = i;
  while (end < n.size() && !isWord(n[end], "FROM") && !isWord(n[end], "WHERE") && !isWord(n[end], "GROUP") &&
         !isWord(n[end], "HAVING") && !isWord(n[end], "ORDER") && !isWord(n[end], "INTO") &&
         !isWord(n[end], "OPTION") && !isWord(n[end], "FOR")) {
    ++end;
  }
  if (wordAt(n, end, "INTO")) fail(Unsupported("SELECT ... INTO"));
  if (wordAt(n, end, "FOR"))
    fail(Unsupported("FOR " + (end + 1 < n.size() ? spelling(n[end + 1]) : std::string()) + " clauses"));
  if (end == i || isSym(n[end - 1], ",")) syntaxAt(n, end);
  Nodes rest = n.subspan(end);
  if (!allowOrderBy) {
    for (const Node& x : rest) {
      if (isWord(x, "ORDER")) fail(SyntaxNear("ORDER"));
    }
  }
  // The FROM clause first: it names the tables the select list's columns come from.
  scopes_.emplace_back();
  out.tail = rest.empty() ? "" : " " + seq(rest);
  if (!limit.empty()) out.tail += " LIMIT " + limit;
  size_t assigning = 0;
  for (Nodes item : splitCommas(n.subspan(i, end - i))) {
    out.items.push_back(selectItem(item));
    assigning += out.items.back().assign >= 0;
  }
  scopes_.pop_back();
  if (assigning > 0 && assigning < out.items.size()) {
    fail(SqlError::Make(msg::kSelectAssignsAndReads, "A SELECT statement that assigns a value to a variable must not "
                                                     "be combined with data-retrieval operations.",
                        15));
  }
  return out;
}

SelectItem Writer::selectItem(Nodes item) {
  SelectItem it;
  Nodes expr = item;
  std::string alias;
  size_t n = item.size();
  if (n >= 3 && !item[0].group && item[0].tok.kind == TokenKind::kVariable && isSym(item[1], "=")) {
    // SELECT @v = expression: an assignment, not a column.
    std::optional<VariableRef> var = ctx_.FindVariable(item[0].tok.text);
    if (!var) fail(undeclared(item[0].tok.text));
    it.assign = static_cast<int>(var->index);
    Expr value = this->expr(item.subspan(2));
    it.sql = value.sql;
    it.type = value.type;
    return it;
  }
  if (n >= 3 && isName(item[0]) && isSym(item[1], "=")) {
    alias = item[0].tok.text;
    expr = item.subspan(2);
  } else if (n >= 3 && isWord(item[n - 2], "AS")) {
    const Node& a = item[n - 1];
    if (!(isName(a) || (!a.group && a.tok.kind == TokenKind::kString))) syntaxAt(item, n - 1);
    alias = a.tok.text;
    expr = item.first(n - 2);
  } else if (n >= 2 && isName(item[n - 1]) && endsOperand(item[n - 2]) && !isWord(item[n - 2], "COLLATE") &&
             !isSym(item[n - 2], ".")) {
    alias = item[n - 1].tok.text;
    expr = item.first(n - 1);
  }
  std::string aliasSql = alias.empty() ? "" : " AS " + QuoteName(alias);
  // * and t.* stand for the columns of the tables in scope (the FROM clause
  // is translated before the select list).
  auto expandStar = [&](const std::string& qualifier) {
    for (const ScopeTable& t : scopes_.empty() ? std::vector<ScopeTable>{} : scopes_.back()) {
      if (!qualifier.empty() && !SameName(t.alias, qualifier)) continue;
      if (t.opaque) it.starOpaque = true;
      if (t.table) {
        for (const ColumnInfo& c : t.table->columns) it.starColumns.emplace_back(c.name, c.type);
      } else {
        it.starColumns.insert(it.starColumns.end(), t.columns.begin(), t.columns.end());
      }
    }
    if (it.starColumns.empty()) it.starOpaque = true;
  };
  if (expr.size() == 1 && isSym(expr[0], "*")) {
    it.sql = "*";
    it.star = true;
    expandStar("");
    return it;
  }
  Expr e = this->expr(expr);
  it.sql = e.sql + aliasSql;
  it.star = it.sql.size() > 2 && it.sql.compare(it.sql.size() - 2, 2, ".*") == 0;
  if (it.star) {
    size_t j = 0;
    bool star = false;
    std::vector<std::string> parts = chain(expr, &j, &star);
    expandStar(parts.back());
    return it;
  }
  it.type = e.type;
  // A plain column is typed by the column SQLite traces it to (its
  // nullability included), else by what the translator knows.
  if (e.column) {
    it.hint = ColumnHint{ColumnHint::Kind::kOrigin, e.type ? *e.type : SqlType{}, {}};
  } else if (e.type) {
    it.hint = staticHint(*e.type);
  } else if (!e.probe.empty()) {
    it.hint = ColumnHint{ColumnHint::Kind::kProbe, {}, e.probe + aliasSql};
  }
  if (!alias.empty()) {
    it.name = alias;
  } else if (e.column) {
    size_t j = 0;
    bool star = false;
    it.name = chain(expr, &j, &star).back();
  }
  return it;
}

// ---------------------------------------------------------------- types

SqlType Writer::parseType(Nodes n, size_t* i, bool inCast) {
  if (*i >= n.size() || n[*i].group || !(n[*i].tok.kind == TokenKind::kWord || n[*i].tok.kind == TokenKind::kQuoted)) {
    syntaxAt(n, *i);
  }
  std::string name = n[(*i)++].tok.text;
  if (SameName(name, "double") && wordAt(n, *i, "PRECISION")) {
    ++*i;
    name = "float";
  }
  std::vector<int> args;
  if (groupAt(n, *i)) {
    for (Nodes a : splitCommas(n[*i].kids)) {
      if (a.size() != 1 || a[0].group) syntaxAt(a, 0);
      if (a[0].tok.Is("MAX")) {
        args.push_back(-1);
      } else if (a[0].tok.kind == TokenKind::kNumber &&
                 a[0].tok.text.find_first_not_of("0123456789") == std::string::npos) {
        args.push_back(std::stoi(a[0].tok.text));
      } else {
        syntaxAt(a, 0);
      }
    }
    ++*i;
  }
  SqlType type;
  if (SqlError e = MakeType(name, args, inCast, &type)) fail(e);
  return type;
}

// One column of CREATE TABLE or ALTER TABLE ADD. Inline PRIMARY KEY and
// UNIQUE become table keys.
ColumnDef Writer::columnDef(Nodes def, size_t slot, std::vector<KeyDef>* keys) {
  ColumnDef c;
  if (def.empty() || !isName(def[0])) syntaxAt(def, 0);
  c.name = def[0].tok.text;
  size_t i = 1;
  if (wordAt(def, i, "AS")) fail(Unsupported("computed columns (" + c.name + ")"));
  c.type = parseType(def, &i, false);
  c.collation = std::string(c.type.Collation());
  bool notNull = false;
  std::string constraintName;
  while (i < def.size()) {
    if (wordAt(def, i, "NOT") && wordAt(def, i + 1, "NULL")) {
      notNull = true;
      i += 2;
    } else if (wordAt(def, i, "NULL")) {
      c.explicitNull = true;
      ++i;
    } else if (wordAt(def, i, "IDENTITY")) {
      c.identity = true;
      ++i;
      if (groupAt(def, i)) {
        std::vector<Nodes> a = splitCommas(def[i].kids);
        auto number = [&](Nodes x) {
          std::string s = RenderTsql(x);
          try {
            return static_cast<int64_t>(std::stoll(s));
          } catch (...) {
            syntaxAt(x, 0);
          }
        };
        if (a.size() != 2) syntaxAt(def, i);
        c.seed = number(a[0]);
        c.increment = number(a[1]);
        ++i;
      }
    } else if (wordAt(def, i, "CONSTRAINT")) {
      if (i + 1 >= def.size() || !isName(def[i + 1])) syntaxAt(def, i + 1);
      constraintName = def[i + 1].tok.text;
      i += 2;
    } else if (wordAt(def, i, "DEFAULT")) {
      ++i;
      Expr probe;
      size_t j = groupAt(def, i) ? i + 1 : run(def, i, &probe);
      if (j == i) syntaxAt(def, i);
      Nodes expr = def.subspan(i, j - i);
      c.defaultText = expr.size() == 1 && expr[0].group ? RenderTsql(expr) : "(" + RenderTsql(expr) + ")";
      c.defaultSql = convertTo(c.type, static_cast<int>(slot), this->expr(expr));
      std::function<bool(Nodes)> constant = [&](Nodes x) {
        for (const Node& e : x) {
          if (e.group ? !constant(e.kids)
                      : (e.tok.kind == TokenKind::kWord && !e.tok.Is("NULL")) || e.tok.kind == TokenKind::kParam) {
            return false;
          }
        }
        return true;
      };
      c.defaultIsConstant = constant(expr);
      constraintName.clear();
      i = j;
    } else if (wordAt(def, i, "PRIMARY") && wordAt(def, i + 1, "KEY")) {
      i += 2;
      if (wordAt(def, i, "CLUSTERED") || wordAt(def, i, "NONCLUSTERED")) ++i;
      keys->push_back(KeyDef{constraintName, KeyInfo::Kind::kPrimaryKey, {c.name}, {false}});
      constraintName.clear();
    } else if (wordAt(def, i, "UNIQUE")) {
      ++i;
      if (wordAt(def, i, "CLUSTERED") || wordAt(def, i, "NONCLUSTERED")) ++i;
      keys->push_back(KeyDef{constraintName, KeyInfo::Kind::kUnique, {c.name}, {false}});
      constraintName.clear();
    } else if (wordAt(def, i, "COLLATE")) {
      if (i + 1 >= def.size() || !isName(def[i + 1])) syntaxAt(def, i + 1);
      if (c.type.Class() != TypeClass::kChar)
        fail(SqlError::Make(447, "Expression type " + c.type.name + " is invalid for COLLATE clause."));
      c.collation = collationFor(def[i + 1].tok.text);
      i += 2;
    } else if (wordAt(def, i, "ROWGUIDCOL")) {
      ++i;
    } else if (wordAt(def, i, "NOT") && wordAt(def, i + 1, "FOR") && i + 2 < def.size() &&
               def[i + 2].tok.Is("REPLICATION")) {
      i += 3;
    } else if (wordAt(def, i, "CHECK") || wordAt(def, i, "REFERENCES") || wordAt(def, i, "FOREIGN")) {
      fail(Unsupported(def[i].tok.upper + " constraints"));
    } else {
      fail(Unsupported("column option " + spelling(def[i])));
    }
  }
  if (c.identity) {
    bool integral = c.type.Class() == TypeClass::kInteger ||
                    ((c.type.name == "decimal" || c.type.name == "numeric") && c.type.scale == 0);
    if (!integral || c.explicitNull || !c.defaultSql.empty()) {
      fail(SqlError::Make(2749, "Identity column '" + c.name +
                                    "' must be of data type int, bigint, smallint, tinyint, or decimal or numeric "
                                    "with a scale of 0, and constrained to be nonnullable."));
    }
  }
  c.type.nullable = !notNull && !c.identity;
  return c;
}

// ---------------------------------------------------------------- DML

Plan Writer::insert(Nodes n) {
  size_t i = 1;
  if (wordAt(n, i, "INTO")) ++i;
  std::string written;
  auto table = target(n, &i, &written);
  if (wordAt(n, i, "WITH") && groupAt(n, i + 1)) i += 2;
  std::vector<size_t> cols;
  if (groupAt(n, i) && !startsQuery(n[i].kids)) {
    for (Nodes c : splitCommas(n[i].kids)) {
      size_t j = 0;
      bool star = false;
      std::vector<std::string> parts = chain(c, &j, &star);
      if (j != c.size() || star) syntaxAt(c, j);
      int k = table->ColumnIndex(parts.back());
      if (k < 0) fail(InvalidColumn(parts.back()));
      if (std::find(cols.begin(), cols.end(), static_cast<size_t>(k)) != cols.end()) {
        fail(SqlError::Make(msg::kColumnTwice, "The column name '" + parts.back() +
                                                   "' is specified more than once in the SET clause or column list "
                                                   "of an INSERT. A column cannot be assigned more than one value in "
                                                   "the same clause. Modify the clause to make sure that a column is "
                                                   "updated only once. If this statement updates or inserts columns "
                                                   "into a view, column aliasing can conceal the duplication. Check "
                                                   "your statements for column aliasing."));
      }
      cols.push_back(static_cast<size_t>(k));
    }
    ++i;
  }
  bool explicitList = !cols.empty();
  int identity = table->IdentityIndex();
  int rowVersion = table->RowVersionIndex();
  bool identityInsert = identity >= 0 && ctx_.IdentityInsertOn(table->objectId);
  if (!explicitList) {
    for (size_t k = 0; k < table->columns.size(); ++k) {
      if (static_cast<int>(k) != identity && static_cast<int>(k) != rowVersion) cols.push_back(k);
    }
  }
  for (size_t k : cols) {
    if (static_cast<int>(k) == identity && !identityInsert) {
      fail(SqlError::Make(msg::kIdentityInsert, "Cannot insert explicit value for identity column in table '" +
                                                    table->name + "' when IDENTITY_INSERT is set to OFF."));
    }
    if (static_cast<int>(k) == rowVersion) {
      fail(SqlError::Make(msg::kInsertTimestamp,
                          "Cannot insert an explicit value into a timestamp column. Use INSERT with a column list to "
                          "exclude the timestamp column, or insert a DEFAULT into the timestamp column."));
    }
  }
  if (wordAt(n, i, "OUTPUT")) fail(Unsupported("OUTPUT clauses"));
  // Generated values the server fills in.
  std::string extraCols, extraVals;
  if (identity >= 0 && std::find(cols.begin(), cols.end(), static_cast<size_t>(identity)) == cols.end()) {
    extraCols += ", " + QuoteName(table->columns[static_cast<size_t>(identity)].name);
    extraVals += ", shopdb_next_identity(" + std::to_string(table->objectId) + ")";
  }
  if (rowVersion >= 0) {
    extraCols += ", " + QuoteName(table->columns[static_cast<size_t>(rowVersion)].name);
    extraVals += ", shopdb_next_rowversion()";
  }
  DmlPlan plan;
  plan.verb = DmlPlan::Verb::kInsert;
  plan.table = table;
  std::string into = "INSERT INTO " + QuoteName(table->name) + " (";
  for (size_t k = 0; k < cols.size(); ++k) into += (k ? ", " : "") + QuoteName(table->columns[cols[k]].name);
  if (wordAt(n, i, "DEFAULT") && wordAt(n, i + 1, "VALUES") && i + 2 == n.size()) {
    plan.sql = extraCols.empty() ? "INSERT INTO " + QuoteName(table->name) + " DEFAULT VALUES"
                                 : "INSERT INTO " + QuoteName(table->name) + " (" + extraCols.substr(2) + ") VALUES (" +
                                       extraVals.substr(2) + ")";
    return plan;
  }
  std::string source;
  // The source columns' types: a VALUES column takes the type its rows share.
  std::vector<std::optional<SqlType>> sourceTypes(cols.size());
  if (wordAt(n, i, "VALUES")) {
    ++i;
    std::string rows;
    std::vector<bool> unknown(cols.size(), false);
    for (Nodes row : splitCommas(n.subspan(i))) {
      if (row.size() != 1 || !row[0].group) syntaxAt(row, row.size() > 1 ? 1 : 0);
      std::vector<Nodes> values = row[0].kids.empty() ? std::vector<Nodes>{} : splitCommas(row[0].kids);
      if (values.size() != cols.size()) {
        if (!explicitList) {
          fail(SqlError::Make(msg::kValuesDoNotMatch,
                              "Column name or number of supplied values does not match table definition."));
        }
        fail(values.size() < cols.size()
                 ? SqlError::Make(msg::kMoreColumnsThanValues,
                                  "There are more columns in the INSERT statement than values specified in the VALUES "
                                  "clause. The number of values in the VALUES clause must match the number of columns "
                                  "specified in the INSERT statement.")
                 : SqlError::Make(msg::kFewerColumnsThanValues,
                                  "There are fewer columns in the INSERT statement than values specified in the VALUES "
                                  "clause. The number of values in the VALUES clause must match the number of columns "
                                  "specified in the INSERT statement."));
      }
      std::string r;
      for (size_t k = 0; k < values.size(); ++k) {
        if (values[k].size() == 1 && isWord(values[k][0], "DEFAULT")) fail(Unsupported("DEFAULT in a VALUES list"));
        Expr v = expr(values[k]);
        r += (k ? ", " : "") + v.sql;
        if (v.null) continue;
        if (!v.type) unknown[k] = true;
        if (v.type) sourceTypes[k] = sourceTypes[k] ? CommonType(*sourceTypes[k], *v.type) : *v.type;
      }
      rows += (rows.empty() ? "" : ", ") + ("(" + r + ")");
    }
    for (size_t k = 0; k < cols.size(); ++k) {
      if (unknown[k]) sourceTypes[k].reset();
    }
    source = "VALUES " + rows;
  } else if (i < n.size() && (startsQuery(n.subspan(i)) || (n[i].group && startsQuery(n[i].kids)))) {
    QueryPlan select;
    source = n[i].group ? query(n[i].kids, &select) : query(n.subspan(i), &select);
    if (n[i].group && i + 1 != n.size()) syntaxAt(n, i + 1);
    std::vector<std::pair<std::string, std::optional<SqlType>>> selected;
    if (select.Columns(&selected)) {
      for (size_t k = 0; k < cols.size() && k < selected.size(); ++k) sourceTypes[k] = selected[k].second;
    }
  } else if (wordAt(n, i, "EXEC") || wordAt(n, i, "EXECUTE")) {
    fail(Unsupported("INSERT ... EXEC"));
  } else {
    syntaxAt(n, i);
  }
  // Every value passes through shopdb_conv, which converts it to the column's
  // type as SQL Server would and remembers it for duplicate-key messages.
  std::string srcCols, values;
  for (size_t k = 0; k < cols.size(); ++k) {
    const ColumnInfo& col = table->columns[cols[k]];
    std::string src = "sdb_c" + std::to_string(k + 1);
    srcCols += (k ? ", " : "") + src;
    std::string v = convertTo(col.type, static_cast<int>(cols[k]), typed(src, sourceTypes[k]));
    if (col.identity) v = "shopdb_identity_seen(" + std::to_string(table->objectId) + ", " + v + ")";
    values += (k ? ", " : "") + v;
  }
  plan.sql = "WITH sdb_src(" + srcCols + ") AS (" + source + ") " + into + extraCols + ") SELECT " + values +
             extraVals + " FROM sdb_src";
  return plan;
}

std::string Writer::topLimit(Nodes n, size_t* i) {
  if (!wordAt(n, *i, "TOP")) return "";
  if (!groupAt(n, *i + 1)) syntaxAt(n, *i + 1);
  std::string limit = "(" + seq(n[*i + 1].kids) + ")";
  *i += 2;
  if (wordAt(n, *i, "PERCENT")) fail(Unsupported("TOP ... PERCENT"));
  return limit;
}

Plan Writer::update(Nodes n) {
  size_t i = 1;
  std::string limit = topLimit(n, &i);
  std::string written;
  auto table = target(n, &i, &written);
  scopes_.push_back({ScopeTable{table->name, table, {}, false}});  // SET and WHERE name its columns
  if (wordAt(n, i, "WITH") && groupAt(n, i + 1)) i += 2;
  if (!wordAt(n, i, "SET")) syntaxAt(n, i);
  ++i;
  size_t end = i;
  while (end < n.size() && !isWord(n[end], "WHERE") && !isWord(n[end], "FROM") && !isWord(n[end], "OUTPUT") &&
         !isWord(n[end], "OPTION")) {
    ++end;
  }
  if (wordAt(n, end, "FROM")) fail(Unsupported("UPDATE ... FROM"));
  if (wordAt(n, end, "OUTPUT")) fail(Unsupported("OUTPUT clauses"));
  std::string sets;
  std::vector<int> seen;
  for (Nodes a : splitCommas(n.subspan(i, end - i))) {
    if (!a.empty() && !a[0].group && a[0].tok.kind == TokenKind::kVariable)
      fail(Unsupported("variables (" + a[0].tok.text + ")"));
    size_t j = 0;
    bool star = false;
    std::vector<std::string> parts = chain(a, &j, &star);
    if (j < a.size() && !a[j].group && a[j].tok.kind == TokenKind::kSymbol && a[j].tok.text.size() == 2 &&
        a[j].tok.text[1] == '=') {
      fail(Unsupported("compound assignment " + a[j].tok.text));
    }
    if (star || !symAt(a, j, "=") || j + 1 >= a.size()) syntaxAt(a, j);
    int k = table->ColumnIndex(parts.back());
    if (k < 0) fail(InvalidColumn(parts.back()));
    const ColumnInfo& col = table->columns[static_cast<size_t>(k)];
    if (col.identity) fail(SqlError::Make(msg::kUpdateIdentity, "Cannot update identity column '" + col.name + "'."));
    if (col.type.Class() == TypeClass::kRowVersion)
      fail(SqlError::Make(msg::kUpdateTimestamp, "Cannot update a timestamp column."));
    if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
      fail(SqlError::Make(msg::kColumnTwice,
                          "The column name '" + col.name +
                              "' is specified more than once in the SET clause or column list of an INSERT."));
    }
    seen.push_back(k);
    Nodes value = a.subspan(j + 1);
    if (value.size() == 1 && isWord(value[0], "DEFAULT")) fail(Unsupported("SET column = DEFAULT"));
    sets += (sets.empty() ? "" : ", ") + QuoteName(col.name) + " = " + convertTo(col.type, k, expr(value));
  }
  int rowVersion = table->RowVersionIndex();
  if (rowVersion >= 0) {
    sets += ", " + QuoteName(table->columns[static_cast<size_t>(rowVersion)].name) + " = shopdb_next_rowversion()";
  }
  std::string where = end < n.size() ? seq(n.subspan(end)) : "";
  DmlPlan plan;
  plan.verb = DmlPlan::Verb::kUpdate;
  plan.table = table;
  std::string name = QuoteName(table->name);
  plan.sql = "UPDATE " + name + " SET " + sets;
  if (limit.empty()) {
    if (!where.empty()) plan.sql += " " + where;
  } else {
    // SQLite has no UPDATE ... LIMIT in every build: pick the rows by rowid.
    plan.sql +=
        " WHERE rowid IN (SELECT rowid FROM " + name + (where.empty() ? "" : " " + where) + " LIMIT " + limit + ")";
  }
  return plan;
}

Plan Writer::remove(Nodes n) {
  size_t i = 1;
  std::string limit = topLimit(n, &i);
  if (wordAt(n, i, "FROM")) ++i;
  std::string written;
  auto table = target(n, &i, &written);
  scopes_.push_back({ScopeTable{table->name, table, {}, false}});  // WHERE names its columns
  if (wordAt(n, i, "WITH") && groupAt(n, i + 1)) i += 2;
  if (wordAt(n, i, "FROM")) fail(Unsupported("DELETE ... FROM with a join"));
  if (wordAt(n, i, "OUTPUT")) fail(Unsupported("OUTPUT clauses"));
  if (i < n.size() && !wordAt(n, i, "WHERE") && !wordAt(n, i, "OPTION")) syntaxAt(n, i);
  std::string where = i < n.size() ? seq(n.subspan(i)) : "";
  DmlPlan plan;
  plan.verb = DmlPlan::Verb::kDelete;
  plan.table = table;
  std::string name = QuoteName(table->name);
  if (limit.empty()) {
    plan.sql = "DELETE FROM " + name + (where.empty() ? "" : " " + where);
  } else {
    plan.sql = "DELETE FROM " + name + " WHERE rowid IN (SELECT rowid FROM " + name +
               (where.empty() ? "" : " " + where) + " LIMIT " + limit + ")";
  }
  return plan;
}

// SET @v = expression: a one-row query whose value the variable takes.
Plan Writer::assignment(Nodes n) {
  if (n.size() > 2 && !n[2].group && n[2].tok.kind == TokenKind::kSymbol && n[2].tok.text.size() == 2 &&
      n[2].tok.text[1] == '=') {
    if (!ctx_.FindVariable(n[1].tok.text)) fail(undeclared(n[1].tok.text));
    fail(Unsupported("compound assignment " + n[2].tok.text));
  }
  if (!symAt(n, 2, "=") || n.size() < 4) {
    if (!ctx_.FindVariable(n[1].tok.text)) fail(undeclared(n[1].tok.text));
    syntaxAt(n, 2);
  }
  return assign(n[1].tok.text, n.subspan(3));
}

QueryPlan Writer::assign(std::string_view variable, Nodes value) {
  std::optional<VariableRef> var = ctx_.FindVariable(variable);
  if (!var) fail(undeclared(variable));
  Expr e = expr(value);
  return assignFrom(*var, std::move(e));
}

QueryPlan Writer::assignFrom(const VariableRef& var, Expr value) {
  QueryPlan plan;
  plan.head = "SELECT ";
  SelectItem item;
  item.sql = value.sql;
  item.type = value.type;
  item.assign = static_cast<int>(var.index);
  plan.items.push_back(std::move(item));
  plan.setStatement = true;
  return plan;
}

// ---------------------------------------------------------------- DDL and the rest

KeyDef keyColumns(Nodes group, KeyDef key) {
  for (Nodes c : splitCommas(group)) {
    if (c.empty() || !isName(c[0]) || c.size() > 2 ||
        (c.size() == 2 && !isWord(c[1], "ASC") && !isWord(c[1], "DESC"))) {
      syntaxAt(c, 0);
    }
    key.columns.push_back(c[0].tok.text);
    key.descending.push_back(c.size() == 2 && isWord(c[1], "DESC"));
  }
  return key;
}

// WITH (PAD_INDEX = OFF, ...) and ON [PRIMARY] after a key or table: storage
// options, without meaning here.
size_t skipStorage(Nodes n, size_t i) {
  while (i < n.size()) {
    if (wordAt(n, i, "WITH") && groupAt(n, i + 1)) {
      i += 2;
    } else if ((wordAt(n, i, "ON") || wordAt(n, i, "TEXTIMAGE_ON")) && i + 1 < n.size() && !n[i + 1].group) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

Plan createTable(Writer& w, Nodes n) {
  size_t i = 2;
  std::string written;
  bool star = false;
  std::vector<std::string> parts = w.chain(n, &i, &star);
  if (star || parts.size() > 2 || (parts.size() == 2 && !SameName(parts[0], "dbo"))) {
    fail(Unsupported("schemas other than dbo"));
  }
  CreateTable t;
  t.name = parts.back();
  if (!t.name.empty() && t.name[0] == '#') fail(Unsupported("temporary tables (" + t.name + ")"));
  if (!groupAt(n, i)) syntaxAt(n, i);
  for (Nodes def : splitCommas(n[i].kids)) {
    size_t k = 0;
    std::string constraintName;
    if (isWord(def[0], "CONSTRAINT")) {
      if (def.size() < 2 || !isName(def[1])) syntaxAt(def, 1);
      constraintName = def[1].tok.text;
      k = 2;
    }
    if (wordAt(def, k, "PRIMARY") || wordAt(def, k, "UNIQUE")) {
      KeyDef key;
      key.name = constraintName;
      key.kind = isWord(def[k], "PRIMARY") ? KeyInfo::Kind::kPrimaryKey : KeyInfo::Kind::kUnique;
      k += key.kind == KeyInfo::Kind::kPrimaryKey ? 2 : 1;
      if (key.kind == KeyInfo::Kind::kPrimaryKey && !isWord(def[k - 1], "KEY")) syntaxAt(def, k - 1);
      if (wordAt(def, k, "CLUSTERED") || wordAt(def, k, "NONCLUSTERED")) ++k;
      if (!groupAt(def, k)) syntaxAt(def, k);
      t.keys.push_back(keyColumns(def[k].kids, key));
      k = skipStorage(def, k + 1);
      if (k != def.size()) syntaxAt(def, k);
      continue;
    }
    if (wordAt(def, k, "CHECK") || wordAt(def, k, "FOREIGN")) fail(Unsupported(def[k].tok.upper + " constraints"));
    if (k != 0) syntaxAt(def, k);
    t.columns.push_back(w.columnDef(def, t.columns.size(), &t.keys));
  }
  i = skipStorage(n, i + 1);
  if (i != n.size()) syntaxAt(n, i);
  return t;
}

Plan alterTable(Writer& w, Nodes n) {
  size_t i = 2;
  std::string written;
  bool star = false;
  std::vector<std::string> parts = w.chain(n, &i, &star);
  std::string table = parts.back();
  if (wordAt(n, i, "ENABLE") || wordAt(n, i, "DISABLE")) {
    TableTracking t;
    t.table = table;
    t.enable = isWord(n[i], "ENABLE");
    if (!(i + 1 < n.size() && n[i + 1].tok.Is("CHANGE_TRACKING")))
      fail(Unsupported("ALTER TABLE ... " + n[i].tok.upper + " " + (i + 1 < n.size() ? spelling(n[i + 1]) : "")));
    i += 2;
    if (t.enable && wordAt(n, i, "WITH") && groupAt(n, i + 1)) {
      Nodes opt = n[i + 1].kids;
      if (opt.size() != 3 || !opt[0].tok.Is("TRACK_COLUMNS_UPDATED") || !isSym(opt[1], "=") ||
          !(isWord(opt[2], "ON") || isWord(opt[2], "OFF"))) {
        syntaxAt(opt, 0);
      }
      t.trackColumns = isWord(opt[2], "ON");
      i += 2;
    }
    if (i != n.size()) syntaxAt(n, i);
    return t;
  }
  if (wordAt(n, i, "ADD")) {
    ++i;
    if (wordAt(n, i, "CONSTRAINT") || wordAt(n, i, "PRIMARY") || wordAt(n, i, "UNIQUE") || wordAt(n, i, "CHECK") ||
        wordAt(n, i, "FOREIGN")) {
      fail(Unsupported("ALTER TABLE ... ADD constraints"));
    }
    AddColumns a;
    a.table = table;
    size_t at = 2;
    auto info = w.target(n, &at, &written);  // 208 for a missing table
    std::vector<KeyDef> keys;
    for (Nodes def : splitCommas(n.subspan(i))) {
      a.columns.push_back(w.columnDef(def, info->columns.size() + a.columns.size(), &keys));
    }
    if (!keys.empty()) fail(Unsupported("adding PRIMARY KEY or UNIQUE columns"));
    return a;
  }
  fail(Unsupported("ALTER TABLE ... " + (i < n.size() ? spelling(n[i]) : std::string())));
}

Plan alterDatabase(TranslateContext& ctx, Nodes n) {
  size_t i = 2;
  if (i >= n.size() || !(isName(n[i]) || isWord(n[i], "CURRENT"))) syntaxAt(n, i);
  if (!isWord(n[i], "CURRENT") && !SameName(n[i].tok.text, ctx.DatabaseName())) {
    fail(SqlError::Make(msg::kDatabaseNotFound,
                        "User does not have permission to alter database '" + n[i].tok.text +
                            "', the database does not exist, or the database is not in a state "
                            "that allows access checks.",
                        14));
  }
  ++i;
  if (!wordAt(n, i, "SET")) syntaxAt(n, i);
  ++i;
  if (i < n.size() && n[i].tok.Is("READ_COMMITTED_SNAPSHOT")) {
    // SQL Server waits for other connections of the database to end before
    // it changes the option; the emulator changes it at once.
    if (!wordAt(n, i + 1, "ON") && !wordAt(n, i + 1, "OFF")) syntaxAt(n, i + 1);
    if (i + 2 != n.size()) syntaxAt(n, i + 2);
    DatabaseSnapshot d;
    d.readCommittedSnapshot = isWord(n[i + 1], "ON");
    return d;
  }
  if (!(i < n.size() && n[i].tok.Is("CHANGE_TRACKING"))) {
    fail(Unsupported("ALTER DATABASE ... SET " + (i < n.size() ? spelling(n[i]) : std::string())));
  }
  ++i;
  DatabaseTracking d;
  if (symAt(n, i, "=")) {
    if (!wordAt(n, i + 1, "ON") && !wordAt(n, i + 1, "OFF")) syntaxAt(n, i + 1);
    d.enable = isWord(n[i + 1], "ON");
    i += 2;
  }
  if (groupAt(n, i)) {
    for (Nodes opt : splitCommas(n[i].kids)) {
      if (opt.size() >= 3 && opt[0].tok.Is("CHANGE_RETENTION") && isSym(opt[1], "=") &&
          opt[2].tok.kind == TokenKind::kNumber) {
        int64_t count = std::stoll(opt[2].tok.text);
        std::string unit = opt.size() > 3 ? opt[3].tok.upper : "DAYS";
        if (opt.size() > 4) syntaxAt(opt, 4);
        if (unit == "DAYS")
          count *= 1440;
        else if (unit == "HOURS")
          count *= 60;
        else if (unit != "MINUTES")
          syntaxAt(opt, 3);
        d.retentionMinutes = count;
      } else if (opt.size() == 3 && opt[0].tok.Is("AUTO_CLEANUP") && isSym(opt[1], "=") &&
                 (isWord(opt[2], "ON") || isWord(opt[2], "OFF"))) {
        d.autoCleanup = isWord(opt[2], "ON");
      } else {
        syntaxAt(opt, 0);
      }
    }
    ++i;
  }
  if (i != n.size() || (!d.enable && !d.retentionMinutes && !d.autoCleanup)) syntaxAt(n, i);
  return d;
}

Plan setOption(Writer& w, Nodes n) {
  size_t i = 1;
  if (i < n.size() && !n[i].group && n[i].tok.kind == TokenKind::kVariable)
    fail(Unsupported("variables (" + n[i].tok.text + ")"));
  if (i >= n.size() || n[i].group) syntaxAt(n, i);
  std::string option = n[i].tok.upper;
  SetOption s;
  auto onOff = [&](size_t at) {
    if (!wordAt(n, at, "ON") && !wordAt(n, at, "OFF")) syntaxAt(n, at);
    if (at + 1 != n.size()) syntaxAt(n, at + 1);
    return isWord(n[at], "ON");
  };
  if (option == "NOCOUNT" || option == "XACT_ABORT") {
    s.option = option == "NOCOUNT" ? SetOption::Option::kNoCount : SetOption::Option::kXactAbort;
    s.on = onOff(i + 1);
    return s;
  }
  if (option == "IDENTITY_INSERT") {
    ++i;
    std::string written;
    auto table = w.target(n, &i, &written);
    s.option = SetOption::Option::kIdentityInsert;
    s.table = table->name;
    s.on = onOff(i);
    return s;
  }
  if (option == "LOCK_TIMEOUT") {
    bool negative = symAt(n, i + 1, "-");  // -1: wait for ever
    size_t at = i + 1 + (negative ? 1 : 0);
    if (at + 1 != n.size() || n[at].group || n[at].tok.kind != TokenKind::kNumber) syntaxAt(n, at);
    s.option = SetOption::Option::kLockTimeout;
    s.value = std::stoll(n[at].tok.text) * (negative ? -1 : 1);
    return s;
  }
  if (option == "TRANSACTION") {
    std::string level;
    for (size_t k = i + 1; k < n.size(); ++k) level += (level.empty() ? "" : " ") + n[k].tok.upper;
    // SQLite transactions are serializable, which none of these levels forbids.
    if (level == "ISOLATION LEVEL READ COMMITTED" || level == "ISOLATION LEVEL REPEATABLE READ" ||
        level == "ISOLATION LEVEL SERIALIZABLE") {
      return s;
    }
    fail(Unsupported("SET TRANSACTION " + level));
  }
  if (option == "TEXTSIZE" && i + 2 == n.size()) return s;
  if (option == "DATEFORMAT" && i + 2 == n.size() &&
      (SameName(n[i + 1].tok.text, "mdy") || SameName(n[i + 1].tok.text, "ymd"))) {
    return s;  // year-first dates read the same either way; mdy is the default
  }
  if (option == "LANGUAGE" && i + 2 == n.size() && SameName(n[i + 1].tok.text, "us_english")) return s;
  // Numeric options at the value the emulator always behaves by.
  static const std::map<std::string, std::string, std::less<>> kFixedValues = {
      {"DATEFIRST", "7"},  // us_english: weeks start on Sunday
      {"ROWCOUNT", "0"},   // no limit
  };
  if (auto it = kFixedValues.find(option); it != kFixedValues.end() && i + 2 == n.size()) {
    if (n[i + 1].tok.kind == TokenKind::kNumber && n[i + 1].tok.text == it->second) return s;
    fail(Unsupported("SET " + option + " " + spelling(n[i + 1])));
  }
  // ON/OFF options, alone or listed ("SET ANSI_NULLS, QUOTED_IDENTIFIER ON"),
  // with the settings under which the emulator behaves as SQL Server does:
  // the defaults drivers restate at login. ARITHABORT OFF changes nothing
  // while ANSI_WARNINGS is ON.
  struct Accepted {
    bool on, off;
  };
  static const std::map<std::string, Accepted, std::less<>> kToggles = {
      {"ANSI_NULLS", {true, false}},
      {"QUOTED_IDENTIFIER", {true, false}},
      {"ANSI_PADDING", {true, false}},
      {"ANSI_WARNINGS", {true, false}},
      {"ARITHABORT", {true, true}},
      {"CONCAT_NULL_YIELDS_NULL", {true, false}},
      {"ANSI_NULL_DFLT_ON", {true, false}},
      {"ANSI_NULL_DFLT_OFF", {false, true}},
      {"IMPLICIT_TRANSACTIONS", {false, true}},
      {"CURSOR_CLOSE_ON_COMMIT", {false, true}},
      {"NUMERIC_ROUNDABORT", {false, true}},
      {"ARITHIGNORE", {false, true}},
      {"FMTONLY", {false, true}},
      {"NO_BROWSETABLE", {false, true}},
      {"NOEXEC", {false, true}},
      {"PARSEONLY", {false, true}},
      {"FORCEPLAN", {false, true}},
  };
  size_t k = i;
  std::vector<std::string> names;
  while (k < n.size() && !n[k].group && kToggles.count(n[k].tok.upper)) {
    names.push_back(n[k].tok.upper);
    ++k;
    if (!symAt(n, k, ",")) break;
    ++k;
  }
  if (!names.empty() && k + 1 == n.size() && (isWord(n[k], "ON") || isWord(n[k], "OFF"))) {
    bool on = isWord(n[k], "ON");
    for (const std::string& name : names) {
      const Accepted& a = kToggles.at(name);
      if (!(on ? a.on : a.off)) fail(Unsupported("SET " + name + (on ? " ON" : " OFF")));
    }
    return s;
  }
  fail(Unsupported("SET " + option));
}

Plan transaction(Nodes n) {
  Transaction t;
  const std::string& first = n[0].tok.upper;
  size_t i = 1;
  if (first == "BEGIN") {
    if (!wordAt(n, 1, "TRAN") && !wordAt(n, 1, "TRANSACTION")) {
      fail(Unsupported(n.size() > 1 ? "BEGIN " + spelling(n[1]) : "BEGIN ... END blocks"));
    }
    t.op = Transaction::Op::kBegin;
  } else {
    t.op = first == "COMMIT" ? Transaction::Op::kCommit : Transaction::Op::kRollback;
  }
  if (wordAt(n, i, "TRAN") || wordAt(n, i, "TRANSACTION") || (first != "BEGIN" && i < n.size() && n[i].tok.Is("WORK")))
    ++i;
  if (i < n.size() && isName(n[i])) ++i;  // transaction name
  if (i != n.size()) syntaxAt(n, i);
  return t;
}

Plan dropStatement(Writer& w, Nodes n) {
  if (wordAt(n, 1, "TABLE")) {
    DropTables d;
    size_t i = 2;
    if (wordAt(n, i, "IF") && wordAt(n, i + 1, "EXISTS")) {
      d.ifExists = true;
      i += 2;
    }
    for (Nodes name : splitCommas(n.subspan(i))) {
      size_t j = 0;
      bool star = false;
      std::vector<std::string> parts = w.chain(name, &j, &star);
      if (j != name.size() || star) syntaxAt(name, j);
      if (parts.size() == 2 && !SameName(parts[0], "dbo")) fail(InvalidObject(parts[0] + "." + parts[1]));
      d.names.push_back(parts.back());
    }
    return d;
  }
  if (wordAt(n, 1, "INDEX")) {
    DropIndex d;
    size_t i = 2;
    bool star = false;
    std::vector<std::string> parts = w.chain(n, &i, &star);
    if (wordAt(n, i, "ON")) {
      ++i;
      d.name = parts.back();
      d.table = w.chain(n, &i, &star).back();
    } else if (parts.size() >= 2) {
      d.name = parts.back();
      d.table = parts[parts.size() - 2];
    } else {
      syntaxAt(n, i);
    }
    if (i != n.size()) syntaxAt(n, i);
    return d;
  }
  fail(Unsupported("DROP " + (n.size() > 1 ? spelling(n[1]) : std::string())));
}

Plan createIndex(Writer& w, Nodes n) {
  size_t i = 1;
  CreateIndex c;
  c.key.kind = KeyInfo::Kind::kIndex;
  if (wordAt(n, i, "UNIQUE")) {
    c.key.kind = KeyInfo::Kind::kUniqueIndex;
    ++i;
  }
  if (wordAt(n, i, "CLUSTERED") || wordAt(n, i, "NONCLUSTERED")) ++i;
  if (!wordAt(n, i, "INDEX")) fail(Unsupported("CREATE " + (i < n.size() ? spelling(n[i]) : std::string())));
  ++i;
  if (i >= n.size() || !isName(n[i])) syntaxAt(n, i);
  c.key.name = n[i++].tok.text;
  if (!wordAt(n, i, "ON")) syntaxAt(n, i);
  ++i;
  bool star = false;
  c.table = w.chain(n, &i, &star).back();
  if (!groupAt(n, i)) syntaxAt(n, i);
  c.key = keyColumns(n[i].kids, c.key);
  ++i;
  if (i < n.size() && n[i].tok.Is("INCLUDE") && groupAt(n, i + 1)) i += 2;  // covering columns: a storage matter
  if (wordAt(n, i, "WHERE")) fail(Unsupported("filtered indexes"));
  i = skipStorage(n, i);
  if (i != n.size()) syntaxAt(n, i);
  return c;
}

// Statement-start words. SELECT, SET, WITH and a few others also occur
// inside statements; the splitter's state tells which.
bool startsStatement(const std::string& w) {
  static const std::set<std::string, std::less<>> kWords = {
      "SELECT",   "INSERT",  "UPDATE", "DELETE",  "CREATE", "DROP",       "ALTER",     "TRUNCATE", "BEGIN",   "COMMIT",
      "ROLLBACK", "SAVE",    "SET",    "DECLARE", "MERGE",  "EXEC",       "EXECUTE",   "PRINT",    "IF",      "WHILE",
      "USE",      "WITH",    "RETURN", "GRANT",   "REVOKE", "DENY",       "RAISERROR", "THROW",    "WAITFOR", "DBCC",
      "BACKUP",   "RESTORE", "OPEN",   "CLOSE",   "FETCH",  "DEALLOCATE", "GOTO",      "BREAK",    "CONTINUE"};
  return kWords.count(w) > 0;
}

}  // namespace

// ---------------------------------------------------------------- public

std::string QueryPlan::Sql() const {
  std::string s = head;
  for (size_t k = 0; k < items.size(); ++k) s += (k ? ", " : "") + items[k].sql;
  return s + tail;
}

std::string QueryPlan::ProbeSql(size_t index, const std::string& expr) const {
  std::string s = head;
  for (size_t k = 0; k < items.size(); ++k) s += (k ? ", " : "") + (k == index ? expr : items[k].sql);
  return s + tail;
}

bool QueryPlan::HasStar() const {
  return std::any_of(items.begin(), items.end(), [](const SelectItem& i) { return i.star; });
}

bool QueryPlan::Columns(std::vector<std::pair<std::string, std::optional<SqlType>>>* out) const {
  out->clear();
  for (const SelectItem& item : items) {
    if (item.star && item.starOpaque) return false;
    if (item.star) {
      out->insert(out->end(), item.starColumns.begin(), item.starColumns.end());
    } else {
      out->emplace_back(item.name, item.type);
    }
  }
  return true;
}

std::string RenderTsql(Nodes nodes) {
  std::string out;
  for (const Node& n : nodes) {
    std::string piece = n.group                            ? "(" + RenderTsql(n.kids) + ")"
                        : n.tok.kind == TokenKind::kQuoted ? "[" + n.tok.text + "]"
                                                           : n.tok.Spelling();
    bool tight =
        out.empty() || out.back() == '(' || out.back() == '.' || piece == "," || piece == "." || piece == ")" ||
        (n.group && !out.empty() && (std::isalnum(static_cast<unsigned char>(out.back())) || out.back() == '_'));
    if (!tight) out += ' ';
    out += piece;
  }
  return out;
}

SqlError GroupTokens(const std::vector<Token>& tokens, std::vector<Node>* tree) {
  tree->clear();
  std::vector<std::vector<Node>*> stack{tree};
  for (const Token& t : tokens) {
    if (t.IsSymbol("(")) {
      Node g;
      g.tok = t;
      g.group = true;
      stack.back()->push_back(std::move(g));
      stack.push_back(&stack.back()->back().kids);
    } else if (t.IsSymbol(")")) {
      if (stack.size() == 1) return SyntaxNear(")");
      stack.pop_back();
    } else {
      Node n;
      n.tok = t;
      stack.back()->push_back(std::move(n));
    }
  }
  if (stack.size() > 1) return SyntaxNear(tokens.empty() ? "" : tokens.back().Spelling());
  return {};
}

bool StartsStatement(const Node& n) {
  return !n.group && n.tok.kind == TokenKind::kWord && startsStatement(n.tok.upper);
}

// A statement-start word at the top level begins the next statement unless
// it continues the current one (INSERT ... SELECT, UPDATE ... SET, UNION
// SELECT, WITH ... SELECT, ...). ELSE and END outside a CASE belong to the
// IF or the BEGIN ... END block around the statement.
size_t StatementEnd(Nodes all, size_t start) {
  std::string first;
  bool setSeen = false, sourceSeen = false, mainSeen = false;
  int caseDepth = 0;
  for (size_t i = start; i < all.size(); ++i) {
    const Node& x = all[i];
    if (isSym(x, ";")) return i;
    if (x.group || x.tok.kind != TokenKind::kWord) continue;
    const std::string& w = x.tok.upper;
    if (w == "CASE") ++caseDepth;
    if (w == "END") {
      if (caseDepth == 0) return i;
      --caseDepth;
    }
    if (w == "ELSE" && caseDepth == 0) return i;
    if (i > start && startsStatement(w)) {
      const Node& prev = all[i - 1];
      bool continues = false;
      if (w == "SELECT") {
        continues = isWord(prev, "UNION") || isWord(prev, "ALL") || isWord(prev, "EXCEPT") ||
                    isWord(prev, "INTERSECT") || (first == "INSERT" && !sourceSeen) || (first == "WITH" && !mainSeen);
      } else if (w == "INSERT" || w == "UPDATE" || w == "DELETE") {
        continues = isWord(prev, "ON") || (first == "WITH" && !mainSeen);
      } else if (w == "SET") {
        continues = (first == "UPDATE" || first == "ALTER") && !setSeen;
      } else if (w == "WITH") {
        continues = first == "RAISERROR" || groupAt(all, i + 1) ||
                    (i + 1 < all.size() && (all[i + 1].tok.Is("TIES") || all[i + 1].tok.Is("CHECK") ||
                                            all[i + 1].tok.Is("NOCHECK") || all[i + 1].tok.Is("MARK")));
      } else if (w == "DROP" || w == "ALTER") {
        continues =
            first == "ALTER" && i + 1 < all.size() && (all[i + 1].tok.Is("COLUMN") || all[i + 1].tok.Is("CONSTRAINT"));
      } else if (w == "OPEN" || w == "CLOSE") {
        continues = true;  // not cursor statements here
      }
      if (!continues) return i;
    }
    if (first.empty()) first = w;
    if (w == "SET") setSeen = true;
    if (first == "INSERT" && (w == "VALUES" || w == "SELECT" || w == "DEFAULT" || w == "EXEC" || w == "EXECUTE"))
      sourceSeen = true;
    if (first == "WITH" && i > start && (w == "SELECT" || w == "INSERT" || w == "UPDATE" || w == "DELETE"))
      mainSeen = true;
  }
  return all.size();
}

SqlError Translate(Nodes n, TranslateContext& ctx, const db::Params& params, Plan* out) {
  try {
    Writer w(ctx, params);
    if (n.empty()) return SyntaxNear("");
    if (n[0].group) {
      if (startsQuery(n[0].kids)) fail(Unsupported("parenthesized queries at statement level"));
      syntaxAt(n, 0);
    }
    const std::string& first = n[0].tok.upper;
    if (first == "SELECT") {
      QueryPlan plan;
      w.query(n, &plan);
      *out = std::move(plan);
    } else if (first == "WITH") {
      for (const Node& x : n) {
        if (isWord(x, "INSERT") || isWord(x, "UPDATE") || isWord(x, "DELETE") || isWord(x, "MERGE")) {
          fail(Unsupported("WITH before " + x.tok.upper));
        }
      }
      QueryPlan plan;
      w.query(n, &plan);
      *out = std::move(plan);
    } else if (first == "INSERT") {
      *out = w.insert(n);
    } else if (first == "UPDATE") {
      *out = w.update(n);
    } else if (first == "DELETE") {
      *out = w.remove(n);
    } else if (first == "CREATE") {
      if (wordAt(n, 1, "TABLE")) {
        *out = createTable(w, n);
      } else {
        *out = createIndex(w, n);
      }
    } else if (first == "DROP") {
      *out = dropStatement(w, n);
    } else if (first == "ALTER" && wordAt(n, 1, "TABLE")) {
      *out = alterTable(w, n);
    } else if (first == "ALTER" && wordAt(n, 1, "DATABASE")) {
      *out = alterDatabase(ctx, n);
    } else if (first == "BEGIN" || first == "COMMIT" || first == "ROLLBACK") {
      *out = transaction(n);
    } else if (first == "SET" && n.size() > 1 && !n[1].group && n[1].tok.kind == TokenKind::kVariable &&
               n[1].tok.text.rfind("@@", 0) != 0) {
      *out = w.assignment(n);
    } else if (first == "SET") {
      *out = setOption(w, n);
    } else if (first == "USE") {
      if (n.size() != 2 || !isName(n[1])) syntaxAt(n, 1);
      if (!SameName(n[1].tok.text, ctx.DatabaseName())) {
        fail(SqlError::Make(
            911, "Database '" + n[1].tok.text + "' does not exist. Make sure that the name is entered correctly."));
      }
      *out = SetOption{};
    } else if (startsStatement(first) || first == "MERGE") {
      std::string what = first;
      if (first == "ALTER" || first == "TRUNCATE" || first == "SAVE") what += n.size() > 1 ? " " + spelling(n[1]) : "";
      fail(Unsupported(what));
    } else {
      syntaxAt(n, 0);
    }
  } catch (const Failure& f) {
    return f.error;
  }
  return {};
}

SqlError TranslateDeclare(Nodes n, TranslateContext& ctx, std::vector<Declaration>* out) {
  out->clear();
  try {
    static const db::Params kNoParams;
    Writer w(ctx, kNoParams);
    if (n.size() < 2) syntaxAt(n, 1);
    for (Nodes part : splitCommas(n.subspan(1))) {
      if (part[0].group || part[0].tok.kind != TokenKind::kVariable || part[0].tok.text.rfind("@@", 0) == 0) {
        syntaxAt(part, 0);
      }
      Declaration d;
      d.name = part[0].tok.text;
      size_t k = 1;
      if (wordAt(part, k, "CURSOR")) fail(Unsupported("cursors"));
      if (wordAt(part, k, "AS")) ++k;
      if (wordAt(part, k, "TABLE")) fail(Unsupported("table variables"));
      d.type = w.parseType(part, &k, false);
      d.type.nullable = true;
      const TypeClass c = d.type.Class();
      if (SameName(d.type.name, "text") || SameName(d.type.name, "ntext") || SameName(d.type.name, "image")) {
        fail(SqlError::Make(2739, "The text, ntext, and image data types are invalid for local variables.", 16));
      }
      if (c == TypeClass::kRowVersion) fail(Unsupported("timestamp variables"));
      if (k < part.size()) {
        if (!symAt(part, k, "=") || k + 1 >= part.size()) syntaxAt(part, k);
        d.value = part.subspan(k + 1);
      }
      out->push_back(std::move(d));
    }
  } catch (const Failure& f) {
    return f.error;
  }
  return {};
}

SqlError TranslateValue(Nodes expression, TranslateContext& ctx, const db::Params& params, QueryPlan* out) {
  try {
    if (expression.empty()) fail(SyntaxNear(""));
    Writer w(ctx, params);
    Expr e = w.expr(expression);
    QueryPlan plan;
    plan.head = "SELECT ";
    SelectItem item;
    item.sql = e.sql;
    item.type = e.type;
    if (e.type) item.hint = staticHint(*e.type);
    plan.items.push_back(std::move(item));
    *out = std::move(plan);
  } catch (const Failure& f) {
    return f.error;
  }
  return {};
}

SqlError TranslateCondition(Nodes condition, TranslateContext& ctx, const db::Params& params, QueryPlan* out) {
  try {
    if (condition.empty()) fail(SyntaxNear(""));
    Writer w(ctx, params);
    QueryPlan plan;
    plan.head = "SELECT ";
    SelectItem item;
    item.sql = "CASE WHEN (" + w.seq(condition) + ") THEN 1 ELSE 0 END";
    item.type = typeOf("int");
    item.hint = staticHint(*item.type);
    plan.items.push_back(std::move(item));
    *out = std::move(plan);
  } catch (const Failure& f) {
    return f.error;
  }
  return {};
}

SqlError TranslateAssignment(std::string_view variable, Nodes value, TranslateContext& ctx, const db::Params& params,
                             QueryPlan* out) {
  try {
    if (value.empty()) fail(SyntaxNear(variable));
    Writer w(ctx, params);
    *out = w.assign(variable, value);
  } catch (const Failure& f) {
    return f.error;
  }
  return {};
}

}  // namespace tenvo::shopdb
