// What the translator's files share: the node tests every rule uses, the
// failure that ends a translation, the translated expression with its type,
// and the Writer whose members turn a statement's nodes into SQLite text.
// Not for use outside translator.cpp and translate_*.cpp.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "shopdb/catalog.h"
#include "shopdb/sql_error.h"
#include "shopdb/sql_type.h"
#include "shopdb/translator.h"

namespace tenvo::shopdb::translate_internal {

// Translation stops at the first error; rules throw it and Translate catches
// it, so that the rules read as the grammar they follow.
struct Failure {
  SqlError error;
};
[[noreturn]] inline void fail(SqlError e) { throw Failure{std::move(e)}; }

// What one level of each construct costs on SQLite's parser stack as the
// translator writes it, beyond the clause or expression sequence that every
// level also is (kNestSequence); kMaxNesting (sql_error.h) is the budget.
inline constexpr int kNestSequence = 1;  // an expression or clause list, its parentheses
inline constexpr int kNestCall = 2;      // a function call, an operator the translator makes a call
inline constexpr int kNestUnary = 3;     // a sign or ~ (shopdb_neg, -(x))
inline constexpr int kNestCase = 4;      // CASE ... END
inline constexpr int kNestQuery = 4;     // a subquery, a derived table, a CTE's body

// One level of nesting for as long as it lives: adds its cost to the
// statement's depth, and refuses with error 191 the level that would take it
// over kMaxNesting. Every recursive rule of the Writer starts with one, so
// that no batch recurses without a bound nor writes SQL that SQLite cannot
// parse.
class Nesting {
 public:
  Nesting(int* depth, int cost) : depth_(depth), cost_(cost) {
    if (*depth_ + cost_ > kMaxNesting) fail(NestedTooDeeply());
    *depth_ += cost_;
  }
  ~Nesting() { *depth_ -= cost_; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

 private:
  int* depth_;
  int cost_;
};

// ---------------------------------------------------------------- words and names: translate_names.cpp

inline bool isWord(const Node& n, std::string_view kw) { return !n.group && n.tok.Is(kw); }
inline bool isSym(const Node& n, std::string_view s) { return !n.group && n.tok.IsSymbol(s); }
inline bool wordAt(Nodes n, size_t i, std::string_view kw) { return i < n.size() && isWord(n[i], kw); }
inline bool symAt(Nodes n, size_t i, std::string_view s) { return i < n.size() && isSym(n[i], s); }
inline bool groupAt(Nodes n, size_t i) { return i < n.size() && n[i].group; }

std::string lower(std::string_view s);
// A T-SQL reserved word: never a name unless bracketed.
bool isReserved(const Node& n);
// A quoted name, or a word that is not reserved.
bool isName(const Node& n);
// SELECT ... or WITH ... SELECT.
bool startsQuery(Nodes n);
// The node as a message quotes it ("(" for a group).
std::string spelling(const Node& n);
// Fails with the syntax error SQL Server reports near n[i] (near the last
// node when i is past the end).
[[noreturn]] void syntaxAt(Nodes n, size_t i);
// Error 137, for a variable the batch does not have.
SqlError undeclared(std::string_view name);
// The comma-separated parts of a list; an empty part is a syntax error.
std::vector<Nodes> splitCommas(Nodes n);

// ---------------------------------------------------------------- types: translate_types.cpp

// The type a type name spells ("int", "nvarchar(300)").
SqlType typeOf(std::string_view text);
// A result column typed `t`, whatever its values.
ColumnHint staticHint(const SqlType& t);
// The SQLite collation for a COLLATE clause's name: case-sensitive or not.
std::string collationFor(std::string_view name);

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
  std::string collation;        // the SQLite collation a COLLATE clause gave it ("" for none)
  std::string columnCollation;  // a text column's own SQLite collation
};

// A type as the user functions take it: 'decimal(18,4)', or NULL for unknown.
std::string typeArg(const std::optional<SqlType>& t);

// Decimal and money values are exact text. Where one is computed it gets TEXT
// affinity and the numeric collation, so that it compares with numbers, sorts
// and groups as the number it spells.
Expr exact(Expr e);

// An expression of that text and type, nothing else known of it.
Expr typed(std::string sql, std::optional<SqlType> type);

// ---------------------------------------------------------------- implicit conversions: translate_conversions.cpp

// `e` converted to `to` as an operand of lower precedence converts (245, 241,
// 8114, 8169 for text that is no such value).
Expr convertedTo(const Expr& e, const SqlType& to);
// The two sides of a comparison: the one of lower precedence converts to the
// other's type where its values must change for that (type_rules.h,
// ConvertsImplicitly). True when `a` changed (its text is to be replaced).
bool meet(Expr* a, Expr* b);
// The subject of IN (...) or of a simple CASE and the values it is compared
// with: all meet at the highest type among them. True when `subject` changed.
bool meetAll(Expr* subject, std::vector<Expr>* values);
// The results of CASE or COALESCE, converted to the type they take together.
void convertResults(std::vector<Expr*> results, const std::optional<SqlType>& to);

// ---------------------------------------------------------------- the writer

// Where the translator looks up column types: the tables of each FROM clause
// (and an UPDATE or DELETE target), innermost query last.
struct ScopeTable {
  std::string alias;  // the name the query refers to it by
  std::shared_ptr<const TableInfo> table;
  // Derived tables, CTEs, CHANGETABLE: their columns.
  std::vector<std::pair<std::string, std::optional<SqlType>>> columns;
  bool opaque = false;  // columns not known (catalog views, SELECT *)
};

// The translation of one statement: the rules as members, sharing what the
// statement has in scope (its CTEs and the tables of each query level). They
// are defined by topic: seq, run, operand, literal, variable and columnRef in
// translate_expressions.cpp; call, castTo and convertTo in
// translate_functions.cpp; tableRef, target and changeTable in
// translate_tables.cpp; query, core and selectItem in translate_queries.cpp;
// parseType and columnDef in translate_types.cpp; chain in
// translate_names.cpp; the DML statements and assignments in
// translate_dml.cpp.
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
  // A literal or ? parameter on its own (LiteralSignature).
  Expr literalOf(const Node& n) { return literal(n); }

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
  std::string inList(Nodes kids, Expr* subject, size_t subjectAt, std::string* out);
  size_t operand(Nodes n, size_t i, Expr* out);
  Expr binary(const std::string& op, Expr a, Expr b);
  Expr negative(Expr inner);
  Expr caseExpr(Nodes inside);
  void convertTypes(const std::vector<std::pair<std::string, Nodes>>& parts, std::vector<Expr>* values,
                    const std::optional<SqlType>& type);
  Expr call(const std::string& name, Nodes kids, const std::string& over);
  Expr variable(const Token& t);
  Expr literal(const Node& n, bool negative = false);
  Expr paramRef(int index);
  std::string tableRef(Nodes n, size_t* i);
  std::string changeTable(Nodes kids, ScopeTable* scope);
  Expr columnRef(const std::vector<std::string>& parts, bool star);
  std::optional<SqlType> columnType(const std::vector<std::string>& parts, std::string* collation = nullptr);
  Expr castTo(Nodes value, const SqlType& type, const std::string& style);

  // Collations (translate_collation.cpp). SQLite compares under a column's
  // collation or a COLLATE clause's, else by bytes; T-SQL compares literals,
  // parameters, variables and computed text under the database collation.
  // The SQLite collation to put on the right operand of a comparison of a
  // and b: "" when SQLite's own choice is right (not text, a COLLATE clause,
  // a column).
  std::string comparisonCollation(const Expr& a, const Expr& b);
  // The expression's text with the database collation when it is text that
  // has none of its own: sorting, grouping, DISTINCT and MIN/MAX compare so.
  std::string collated(const Expr& e);
  // The SQLite collation a function comparing these texts uses: a COLLATE
  // clause's, else the database's.
  std::string functionCollation(std::initializer_list<const Expr*> operands);
  // A LIKE pattern marked with the collation and Unicode-ness of the match.
  std::string likePattern(const Expr& text, const Expr& pattern);
  // A value on its way into a column of type `to` (slot: the column's
  // position, remembered for duplicate-key messages; -1 for none).
  std::string convertTo(const SqlType& to, int slot, const Expr& value);

  TranslateContext& ctx_;
  const db::Params& params_;
  std::set<std::string> ctes_;                   // lower-case names of common table expressions in scope
  std::map<std::string, ScopeTable> cteTables_;  // their columns, by lower-case name
  std::vector<std::vector<ScopeTable>> scopes_;
  int depth_ = 0;  // the statement's nesting so far, in SQLite parser stack entries (Nesting)
};

// ---------------------------------------------------------------- statements: translate_ddl.cpp

// Statements the connection carries out itself, by their first words.
Plan createTable(Writer& w, Nodes n);
Plan alterTable(Writer& w, Nodes n);
Plan alterDatabase(TranslateContext& ctx, Nodes n);
Plan setOption(Writer& w, Nodes n);
Plan transaction(Nodes n);
Plan dropStatement(Writer& w, Nodes n);
Plan createIndex(Writer& w, Nodes n);

}  // namespace tenvo::shopdb::translate_internal
