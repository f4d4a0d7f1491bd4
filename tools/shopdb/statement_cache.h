// What a connection keeps between statements so that the common ones cost
// little: their plans by shape and SQLite's compiled statements by text.
//
// A download arrives as thousands of statements that differ only in their
// literals (update T set a='x',b=2 where k=3). Translating each one anew and
// having SQLite compile the result costs far more than running it. So a
// query, INSERT, UPDATE or DELETE (and an IF or WHILE condition) is
// translated with its literals written as parameters, and the plan is kept
// under the statement's shape: its tokens with each literal replaced by what
// the translator makes of it (its type, its digits, how it is written), and
// everything else the translation reads (the catalog's generation, the
// IDENTITY_INSERT table, the variables the statement names with their types,
// the ? parameters' types, where the lifted markers start). The next
// statement of that shape takes the plan and binds its own literals.
//
// A literal stays in the text (and its value in the key) where a parameter
// would not mean the same: a LIKE pattern (the translator reads it), a number
// after ORDER BY or GROUP BY (a column position to SQLite), a negative or
// floating-point number, text with a NUL, and any literal the translator
// reads itself instead of writing it (an alias, a type's length). A
// statement that fails to translate is not kept; a query whose * columns
// take their names from SQLite is not lifted. DDL and everything else is
// translated each time.
//
// Compiled statements are kept by their text (sqlite3_prepare_v3, persistent),
// with the tables SQLite's authorizer reported while compiling them, and are
// reset after each run. Both stores hold a bounded number of entries, the
// least recently used leaving first, and are emptied when the catalog's
// generation changes.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/database.h"
#include "shopdb/sql_error.h"
#include "shopdb/translator.h"

namespace tenvo::shopdb {

class StatementCache {
 public:
  enum class Kind { kStatement, kCondition };
  // What a translation reads besides the statement's nodes and the context.
  struct Inputs {
    uint64_t generation = 0;     // the catalog's
    int64_t identityInsert = 0;  // the table with IDENTITY_INSERT ON, 0 for none
    size_t base = 0;             // the batch's ? markers and the variables the statement sees
  };
  // A compiled statement and the user tables it reads and writes.
  struct Prepared {
    sqlite3_stmt* stmt = nullptr;
    std::set<std::string> read, written;
  };

  static constexpr size_t kPlans = 256;
  static constexpr size_t kStatements = 256;

  StatementCache() = default;
  ~StatementCache() { Clear(); }
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // Translate or TranslateCondition, through the plans kept by shape.
  SqlError Translate(Kind kind, Nodes statement, TranslateContext& ctx, const db::Params& params, const Inputs& in,
                     Plan* out);
  // TranslateContext::WriteLiteral of the connection.
  std::string WriteLiteral(const Token& t, bool negative, std::string sql);

  // The compiled statement for `sql`, when one is kept and not in use.
  Prepared* FindPrepared(const std::string& sql, uint64_t generation);
  // Keeps a statement compiled with SQLITE_PREPARE_PERSISTENT; false when it
  // is not kept (the caller then finalizes it).
  bool AddPrepared(const std::string& sql, sqlite3_stmt* stmt, const std::set<std::string>& read,
                   const std::set<std::string>& written);
  // What a kept statement's user calls instead of sqlite3_finalize.
  static int Release(sqlite3_stmt* stmt);
  // Forgets every plan and finalizes every kept statement.
  void Clear();

 private:
  // A literal of the statement, in the order the nodes hold them.
  struct Literal {
    const Token* token = nullptr;
    std::string signature;  // LiteralSignature and how the value is written
    std::string raw;        // the SQLite text the translator writes for it
    Cell value;
    bool liftable = false;  // the value binds as a parameter means the same
    bool lifted = false;    // the translation wrote it as a parameter
  };
  struct PlanEntry {
    Plan plan;
    std::vector<size_t> lifted;  // for each marker, the literal whose value it binds
    std::list<std::string>::iterator age;
  };
  struct StatementEntry {
    Prepared prepared;
    std::list<std::string>::iterator age;
  };
  enum class Mode { kOff, kCapture, kLift };

  void walk(Nodes nodes, TranslateContext& ctx, const db::Params& params, bool pinAll, std::string* shape);
  std::string key(const std::string& shape, const std::vector<bool>* pins) const;
  void sync(uint64_t generation);
  void dropStatements();

  Mode mode_ = Mode::kOff;
  std::string captured_;
  std::vector<Literal> literals_;
  std::vector<bool> manualPins_;
  std::unordered_map<const Token*, size_t> ordinals_;
  std::vector<size_t> liftedOrder_;
  size_t base_ = 0;
  std::optional<uint64_t> generation_;

  std::unordered_map<std::string, PlanEntry> plans_;
  std::list<std::string> planAges_;  // most recent first
  // By shape: the literals a translation did not write as parameters.
  std::unordered_map<std::string, std::vector<bool>> pins_;
  std::unordered_map<std::string, StatementEntry> statements_;
  std::list<std::string> statementAges_;
};

}  // namespace tenvo::shopdb
