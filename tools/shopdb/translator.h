// The T-SQL shim. A batch is tokenized, grouped by parentheses, split into
// statements, and each statement becomes a plan: SQLite text for queries and
// DML (with hints for typing the result columns), or a parsed description of
// a statement the connection carries out itself (DDL, change tracking,
// transactions, SET options).
//
// The rewrite rules (in translate_*.cpp, by topic):
//   names      [x] and "x" quoted; dbo. and the database name dropped;
//              sys.*, INFORMATION_SCHEMA.* and syscolumns/systypes/sysobjects
//              mapped to the emulator's catalog views
//   literals   N'x' -> 'x'; 'x' -> 'x' as the database collation's code page
//              holds it ('?' for what it cannot), typed varchar of its bytes
//              there; 0x.. -> X'..'; ? -> ?N (numbered, so a rule may move
//              or repeat a parameter)
//   operators  every + - * / % becomes shopdb_add, shopdb_sub, ... given the
//              operand types the translator works out (columns through the
//              catalog, literals, parameters, functions; see type_rules.h):
//              they type the result as SQL Server does, compute decimals
//              exactly, concatenate text and move dates by days (GetDate()-60).
//              Computed decimal and money values (exact text) get TEXT
//              affinity and the TSQL_DEC collation, so they compare as numbers
//   variables  @name of a parameter sp_executesql declared or of a DECLAREd
//              variable -> ?N (numbered after the batch's ? markers); SET @v = x
//              and SELECT @v = x assign it; an unknown one is error 137
//   functions  a table of T-SQL functions (GETDATE, ISNULL, CAST, CONVERT,
//              DATEADD, OBJECT_ID, CHANGE_TRACKING_CURRENT_VERSION, ...);
//              any other name fails with error 195
//   TOP        SELECT TOP n -> LIMIT n; UPDATE/DELETE TOP (n) -> a rowid
//              subquery with LIMIT
//   CHANGETABLE(CHANGES t, v) -> a subquery over t's change side table
//   INSERT     values pass through shopdb_conv, which converts them to the
//              column's declared type the way SQL Server would
// Anything else that the shim does not know fails with an error naming it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "db/database.h"
#include "shopdb/catalog.h"
#include "shopdb/collation.h"
#include "shopdb/lexer.h"
#include "shopdb/sql_error.h"
#include "shopdb/sql_type.h"

namespace tenvo::shopdb {

// A token, or a parenthesized group of nodes.
struct Node {
  Token tok;  // for a group: the "(" token
  bool group = false;
  std::vector<Node> kids;
};
using Nodes = std::span<const Node>;

// Groups tokens by parentheses: the batch's top level as a list of nodes.
SqlError GroupTokens(const std::vector<Token>& tokens, std::vector<Node>* tree);

// Statements need no separator in T-SQL. The statement that starts at
// all[start] ends (the index after its last node) at a ";", at a word that
// starts the next statement unless it continues this one (INSERT ... SELECT,
// UPDATE ... SET, UNION SELECT, ...), or at ELSE or END outside a CASE.
size_t StatementEnd(Nodes all, size_t start);
// Whether the word can start a statement (SELECT, SET, IF, BEGIN, ...).
bool StartsStatement(const Node& n);

// A variable a batch may name (a parameter sp_executesql declared, or one the
// batch DECLAREs): the statement refers to it as ?<markers + index + 1>, after
// the batch's own ? markers.
struct VariableRef {
  size_t index = 0;
  std::string name;  // as declared, with its @
  SqlType type;
  bool hasValue = true;  // false: declared, but the call gave it no value
};

// What the translator asks of the connection.
class TranslateContext {
 public:
  virtual ~TranslateContext() = default;
  virtual std::shared_ptr<const TableInfo> FindTable(std::string_view name) = 0;
  virtual std::string DatabaseName() = 0;
  // Its code page holds the literals written without N.
  virtual const Collation& DatabaseCollation() const = 0;
  virtual bool IdentityInsertOn(int64_t objectId) = 0;
  // The variable of that name (case-insensitive), if the batch has one.
  virtual std::optional<VariableRef> FindVariable(std::string_view) { return std::nullopt; }
  // How the value of literal `t` (a string, number or binary token; negative:
  // written after a unary minus) goes into the SQLite text, which is `sql`
  // there: as it is, or as a parameter marker whose value the plan binds
  // (see LiftedLiterals).
  virtual std::string WriteLiteral(const Token& t, bool negative, std::string sql) {
    (void)t;
    (void)negative;
    return sql;
  }
};

// Literals a statement's text names as parameters ?<base + 1>, ?<base + 2>,
// ... (after the batch's ? markers and variables), with their values: how a
// plan made once serves every statement of the same shape.
struct LiftedLiterals {
  size_t base = 0;
  std::vector<Cell> values;
};

// How a result column gets its declared type.
struct ColumnHint {
  enum class Kind {
    kNone,    // from the values themselves
    kOrigin,  // a plain column: the type of the column SQLite names as its origin
              // (`type`, when it has a name, where SQLite names none)
    kStatic,  // known from the expression (CAST, GETDATE(), COUNT(*), a literal, arithmetic)
    kProbe,   // the type of another expression (MAX(col) is typed like col)
  };
  Kind kind = Kind::kNone;
  SqlType type;
  std::string probe;  // SQLite text of the expression to probe
};

struct SelectItem {
  std::string sql;
  std::string name;  // the column name SQL Server reports ("" for an unnamed expression)
  bool star = false;
  ColumnHint hint;
  std::optional<SqlType> type;  // the expression's type, when the translator knows it
  int assign = -1;              // SELECT @v = ...: the index of the variable it sets
  // For * and t.*: the columns it stands for, with their types, unless
  // `starOpaque` (the translator does not know them all).
  std::vector<std::pair<std::string, std::optional<SqlType>>> starColumns;
  bool starOpaque = false;
};

struct QueryPlan {
  std::string head;  // text before the first select list
  std::vector<SelectItem> items;
  std::string tail;  // text after it
  bool setStatement = false;  // SET @v = ...: assigns, and reports no row count
  LiftedLiterals literals{};
  std::string Sql() const;
  // The same query with item `index` replaced by `expr`, to learn expr's origin.
  std::string ProbeSql(size_t index, const std::string& expr) const;
  bool HasStar() const;
  // The result's columns with their types, * expanded; false when a * stands
  // for columns the translator does not know.
  bool Columns(std::vector<std::pair<std::string, std::optional<SqlType>>>* out) const;
};

struct DmlPlan {
  enum class Verb { kInsert, kUpdate, kDelete };
  Verb verb = Verb::kInsert;
  std::string sql;
  std::shared_ptr<const TableInfo> table;
  LiftedLiterals literals{};
};

struct ColumnDef {
  std::string name;
  SqlType type;
  bool explicitNull = false;
  bool identity = false;
  int64_t seed = 1;
  int64_t increment = 1;
  std::string defaultSql;         // SQLite text, empty when none
  std::string defaultText;        // as written, for INFORMATION_SCHEMA.COLUMNS
  bool defaultIsConstant = true;  // literals only (no function calls)
  std::string collation;          // SQLite collation
};

struct KeyDef {
  std::string name;  // empty: the emulator names it
  KeyInfo::Kind kind = KeyInfo::Kind::kPrimaryKey;
  std::vector<std::string> columns;
  std::vector<bool> descending;
};

struct CreateTable {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<KeyDef> keys;
};

struct AddColumns {
  std::string table;
  std::vector<ColumnDef> columns;
};

struct DropTables {
  std::vector<std::string> names;
  bool ifExists = false;
};

struct CreateIndex {
  std::string table;
  KeyDef key;  // kind kIndex or kUniqueIndex
};

struct DropIndex {
  std::string table;
  std::string name;
};

struct TableTracking {
  std::string table;
  bool enable = true;
  bool trackColumns = false;
};

struct DatabaseTracking {
  std::optional<bool> enable;
  std::optional<int64_t> retentionMinutes;
  std::optional<bool> autoCleanup;
};

// ALTER DATABASE ... SET READ_COMMITTED_SNAPSHOT ON|OFF.
struct DatabaseSnapshot {
  bool readCommittedSnapshot = false;
};

// BEGIN, COMMIT, ROLLBACK and SAVE TRAN[SACTION] [name].
struct Transaction {
  enum class Op { kBegin, kCommit, kRollback, kSave };
  Op op = Op::kBegin;
  std::string name;  // as written, "" when none
};

struct SetOption {
  enum class Option { kNoCount, kIdentityInsert, kXactAbort, kLockTimeout, kAccepted };
  Option option = Option::kAccepted;
  bool on = true;
  std::string table;
  int64_t value = 0;
};

using Plan = std::variant<QueryPlan, DmlPlan, CreateTable, AddColumns, DropTables, CreateIndex, DropIndex,
                          TableTracking, DatabaseTracking, DatabaseSnapshot, Transaction, SetOption>;

// Translates one statement. `params` are the batch's parameter values (their
// kinds type a selected parameter).
SqlError Translate(Nodes statement, TranslateContext& ctx, const db::Params& params, Plan* out);

// One variable of DECLARE @a type [= value], ...
struct Declaration {
  std::string name;  // with its @
  SqlType type;
  Nodes value;  // the initial value's expression; empty when none
};
// The variables a DECLARE statement declares, in order. Table variables and
// cursors are refused.
SqlError TranslateDeclare(Nodes statement, TranslateContext& ctx, std::vector<Declaration>* out);
// The expression's value as a one-row, one-column query (PRINT, RAISERROR).
SqlError TranslateValue(Nodes expression, TranslateContext& ctx, const db::Params& params, QueryPlan* out);
// A search condition (IF, WHILE) as a one-row query of 1 when it holds, else
// 0 (also when it is unknown).
SqlError TranslateCondition(Nodes condition, TranslateContext& ctx, const db::Params& params, QueryPlan* out);
// @variable = value, as SET @variable = value would assign it.
SqlError TranslateAssignment(std::string_view variable, Nodes value, TranslateContext& ctx, const db::Params& params,
                             QueryPlan* out);

// What the translator makes of one literal or ? parameter node: its type and
// how it is written, as text that differs wherever the translation of a
// statement could (the statement cache's key). A literal's value goes
// through ctx.WriteLiteral as it would in Translate.
std::string LiteralSignature(const Node& n, TranslateContext& ctx, const db::Params& params);

// Text of a node range as T-SQL, for messages and stored defaults.
std::string RenderTsql(Nodes nodes);

}  // namespace tenvo::shopdb
