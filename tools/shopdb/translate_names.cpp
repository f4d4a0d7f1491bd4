// How the translator reads the words of the node tree: T-SQL's reserved
// words, what counts as a name, dotted names, comma lists, and the syntax
// errors that point at a node.
#include <cctype>
#include <set>

#include "shopdb/translator_internal.h"

namespace tenvo::shopdb::translate_internal {

namespace {

// T-SQL reserved words: never names unless bracketed.
const std::set<std::string, std::less<>>& reservedWords() {
  // clang-format off
  static const std::set<std::string, std::less<>> kWords = {
      "ADD", "ALL", "ALTER", "AND", "ANY", "APPLY", "AS", "ASC", "AUTHORIZATION",
      "BACKUP", "BEGIN", "BETWEEN", "BREAK", "BROWSE", "BULK", "BY",
      "CASCADE", "CASE", "CHECK", "CHECKPOINT", "CLOSE", "CLUSTERED", "COALESCE", "COLLATE", "COLUMN", "COMMIT",
      "COMPUTE", "CONSTRAINT", "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT", "CREATE", "CROSS", "CURRENT",
      "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR",
      "DATABASE", "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISK", "DISTINCT",
      "DISTRIBUTED", "DOUBLE", "DROP", "DUMP",
      "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "EXIT", "EXTERNAL",
      "FETCH", "FILE", "FILLFACTOR", "FOR", "FOREIGN", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL", "FUNCTION",
      "GOTO", "GRANT", "GROUP",
      "HAVING", "HOLDLOCK",
      "IDENTITY", "IDENTITY_INSERT", "IDENTITYCOL", "IF", "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS",
      "JOIN",
      "KEY", "KILL",
      "LEFT", "LIKE", "LINENO", "LOAD",
      "MERGE",
      "NATIONAL", "NOCHECK", "NONCLUSTERED", "NOT", "NULL", "NULLIF",
      "OF", "OFF", "OFFSETS", "ON", "OPEN", "OPENDATASOURCE", "OPENQUERY", "OPENROWSET", "OPENXML", "OPTION", "OR",
      "ORDER", "OUTER", "OVER",
      "PERCENT", "PIVOT", "PLAN", "PRECISION", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC",
      "RAISERROR", "READ", "READTEXT", "RECONFIGURE", "REFERENCES", "REPLICATION", "RESTORE", "RESTRICT", "RETURN",
      "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT", "ROWGUIDCOL", "RULE",
      "SAVE", "SCHEMA", "SELECT", "SESSION_USER", "SET", "SETUSER", "SHUTDOWN", "SOME", "STATISTICS", "SYSTEM_USER",
      "TABLE", "TABLESAMPLE", "TEXTSIZE", "THEN", "TO", "TOP", "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE",
      "TRY_CONVERT", "TSEQUAL",
      "UNION", "UNIQUE", "UNPIVOT", "UPDATE", "UPDATETEXT", "USE", "USER",
      "VALUES", "VARYING", "VIEW",
      "WAITFOR", "WHEN", "WHERE", "WHILE", "WITH", "WITHIN", "WRITETEXT"
  };
  // clang-format on
  return kWords;
}

}  // namespace

// Works byte by byte, so the length never changes. The cast to unsigned char is required, because
// tolower is undefined for negative values, which bytes above 127 become where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks up the upper-cased spelling, so order and ORDER are both reserved. A bracketed [order] has
// the kind kQuoted and is not.
bool isReserved(const Node& n) {
  return !n.group && n.tok.kind == TokenKind::kWord && reservedWords().count(n.tok.upper) > 0;
}

// Some function names are on the reserved list too, among them LEFT, RIGHT, CONVERT, COALESCE and
// NULLIF. This returns false for them, so code that accepts a function name cannot rely on it
// alone.
bool isName(const Node& n) {
  return !n.group && (n.tok.kind == TokenKind::kQuoted || (n.tok.kind == TokenKind::kWord && !isReserved(n)));
}

// WITH counts because a query can open with a common table expression. Only the first node is
// examined.
bool startsQuery(Nodes n) { return !n.empty() && (isWord(n[0], "SELECT") || isWord(n[0], "WITH")); }

// A group is one node, so an error message shows it by its opening parenthesis.
std::string spelling(const Node& n) { return n.group ? "(" : n.tok.Spelling(); }

// i may lie past the end, meaning that something is absent there; the message then names the last
// node. For CAST(x), where no AS is found, that is x. An empty list gives an empty name and leaves
// the line unset.
[[noreturn]] void syntaxAt(Nodes n, size_t i) {
  SqlError e;
  if (i < n.size() && isReserved(n[i])) {
    e = SqlError::Make(msg::kSyntax, "Incorrect syntax near the keyword '" + n[i].tok.text + "'.", 15);
  } else {
    e = SyntaxNear(i < n.size() ? spelling(n[i]) : n.empty() ? std::string() : spelling(n.back()));
  }
  if (!n.empty()) e.line = (i < n.size() ? n[i] : n.back()).tok.line;
  fail(std::move(e));
}

// Only builds the error; raising it is left to the caller.
SqlError undeclared(std::string_view name) {
  return SqlError::Make(137, "Must declare the scalar variable \"" + std::string(name) + "\".", 15);
}

// Splits at commas of this level alone, as a nested group is a single node: a, g(b, c) gives two
// parts. The parts are views into n, so they are valid only while its nodes are. Empty input gives
// an empty list, not one empty part.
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
  // The rest after the last comma is added even when empty, so that the check below also catches a
  // trailing comma.
  out.push_back(n.subspan(start));
  for (Nodes part : out) {
    if (part.empty()) fail(SyntaxNear(","));
  }
  return out;
}

// Reads a dotted name from *i on and leaves *i at the first node after it. Only the first part has
// to pass isName; after a dot a reserved word is accepted, so t.order works. A star ends the name
// and is reported through star, not as a part: t.* gives one part.
std::vector<std::string> Writer::chain(Nodes n, size_t* i, bool* star) {
  std::vector<std::string> parts;
  *star = false;
  if (*i >= n.size() || !isName(n[*i])) syntaxAt(n, *i);
  parts.push_back(n[(*i)++].tok.text);
  while (symAt(n, *i, ".")) {
    ++*i;
    if (symAt(n, *i, ".")) {
      // The second dot is not consumed here, so the next turn of the loop takes it as the
      // separator. db..table thus becomes "db", "", "table", with the empty middle part keeping
      // the others in position.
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

}  // namespace tenvo::shopdb::translate_internal
