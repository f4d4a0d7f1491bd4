// The translator's entry points (see translator.h): grouping tokens,
// splitting statements, and Translate, which sends each statement to the
// rule for its first word. The rules live in translate_*.cpp.
#include "shopdb/translator.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "shopdb/translator_internal.h"

namespace tenvo::shopdb {

// The rules and the helpers they share (translator_internal.h).
using namespace translate_internal;

namespace {

// Statement-start words. SELECT, SET, WITH and a few others also occur
// inside statements; the splitter's state tells which.
bool startsStatement(const std::string& w) {
  // Spelled in upper case, to match the token's upper form. Translate uses the same list to tell
  // an unsupported statement from a syntax error, so a word added here changes both the splitting
  // and the message.
  static const std::set<std::string, std::less<>> kWords = {
      "SELECT",   "INSERT",  "UPDATE", "DELETE",  "CREATE", "DROP",       "ALTER",     "TRUNCATE", "BEGIN",   "COMMIT",
      "ROLLBACK", "SAVE",    "SET",    "DECLARE", "MERGE",  "EXEC",       "EXECUTE",   "PRINT",    "IF",      "WHILE",
      "USE",      "WITH",    "RETURN", "GRANT",   "REVOKE", "DENY",       "RAISERROR", "THROW",    "WAITFOR", "DBCC",
      "BACKUP",   "RESTORE", "OPEN",   "CLOSE",   "FETCH",  "DEALLOCATE", "GOTO",      "BREAK",    "CONTINUE"};
  return kWords.count(w) > 0;
}

}  // namespace

// The select list is kept as separate items and joined only here, which lets ProbeSql exchange one
// of them.
std::string QueryPlan::Sql() const {
  std::string s = head;
  for (size_t k = 0; k < items.size(); ++k) s += (k ? ", " : "") + items[k].sql;
  return s + tail;
}

// Builds the same statement as Sql() with the item at index replaced by expr; the other items, the
// WITH clause and any UNION branches stay. An index beyond the last item gives the plain
// statement.
std::string QueryPlan::ProbeSql(size_t index, const std::string& expr) const {
  std::string s = head;
  for (size_t k = 0; k < items.size(); ++k) s += (k ? ", " : "") + (k == index ? expr : items[k].sql);
  return s + tail;
}

// If true, an item's position need not match the position of a result column, since one star can
// stand for several.
bool QueryPlan::HasStar() const {
  return std::any_of(items.begin(), items.end(), [](const SelectItem& i) { return i.star; });
}

// Lists names and types in result order, with stars expanded. On false, out may already hold the
// columns before the unknown star, so use it only when the result is true. Expressions without a
// name appear with an empty one.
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

// Writes nodes back as T-SQL for messages and stored default texts. The spacing is its own and not
// that of the source, because the nodes carry no white space here.
std::string RenderTsql(Nodes nodes) {
  std::string out;
  for (const Node& n : nodes) {
    std::string piece = n.group                            ? "(" + RenderTsql(n.kids) + ")"
                        : n.tok.kind == TokenKind::kQuoted ? "[" + n.tok.text + "]"
                                                           : n.tok.Spelling();
    // No space goes around a dot, after an opening parenthesis or before a comma, nor before a
    // group that follows a word or number. So a type comes out as "decimal(10, 2)", whereas "a +
    // (b)" keeps its space since "+" is neither a letter nor a digit.
    bool tight =
        out.empty() || out.back() == '(' || out.back() == '.' || piece == "," || piece == "." || piece == ")" ||
        (n.group && !out.empty() && (std::isalnum(static_cast<unsigned char>(out.back())) || out.back() == '_'));
    if (!tight) out += ' ';
    out += piece;
  }
  return out;
}

// Works in two passes: the first counts the direct children of each group, the second builds the
// tree with that room reserved. Unbalanced parentheses are reported by the second pass only.
SqlError GroupTokens(const std::vector<Token>& tokens, std::vector<Node>* tree) {
  tree->clear();
  // Each list gets its size before it is filled: a long batch is not moved
  // about while it grows.
  std::vector<size_t> sizes(tokens.size() + 1, 0);  // by the index of a group's "(", the top level last
  {
    std::vector<size_t> open{tokens.size()};
    for (size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i].IsSymbol(")")) {
        // The top level is never popped, so a stray ")" cannot empty the stack in this pass.
        if (open.size() > 1) open.pop_back();
        continue;
      }
      // An opening parenthesis counts as one child of the list around it before its own list
      // opens. For "a ( b , c ) d", seven tokens, sizes[7] is 3 (a, the group, d) and sizes[1] is
      // 3 (b, the comma, c).
      ++sizes[open.back()];
      if (tokens[i].IsSymbol("(")) open.push_back(i);
    }
  }
  tree->reserve(sizes.back());
  // Holds pointers to the lists still open. They stay valid because only the innermost list grows:
  // a parent gets no new node, and so cannot move its kids, until the group inside it is closed.
  std::vector<std::vector<Node>*> stack{tree};
  for (size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.IsSymbol("(")) {
      // Deeper parentheses than any statement may nest are refused here,
      // before the tree (whose copies and destruction recurse) grows deep.
      if (stack.size() > static_cast<size_t>(kMaxNesting)) return NestedTooDeeply();
      Node g;
      g.tok = t;
      g.group = true;
      g.kids.reserve(sizes[i]);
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
  // A group is still open at the end of the input, and the error points at the last token.
  if (stack.size() > 1) return SyntaxNear(tokens.empty() ? "" : tokens.back().Spelling());
  return {};
}

// Requires a plain word, so a quoted name such as [select] does not begin a statement.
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
    // Groups are skipped whole, so the SELECT of a subquery or the CASE in an argument list
    // affects nothing here.
    if (x.group || x.tok.kind != TokenKind::kWord) continue;
    const std::string& w = x.tok.upper;
    if (w == "CASE") ++caseDepth;
    if (w == "END") {
      // With no CASE open, END closes the block around the statement; otherwise it ends the
      // innermost CASE and the scan goes on.
      if (caseDepth == 0) return i;
      --caseDepth;
    }
    if (w == "ELSE" && caseDepth == 0) return i;
    if (i > start && startsStatement(w)) {
      const Node& prev = all[i - 1];
      bool continues = false;
      // An INSERT takes one SELECT as its source. In "INSERT INTO t SELECT 1 SELECT 2" the first
      // SELECT continues the statement and the second starts a new one, as would a SELECT after
      // VALUES.
      if (w == "SELECT") {
        continues = isWord(prev, "UNION") || isWord(prev, "ALL") || isWord(prev, "EXCEPT") ||
                    isWord(prev, "INTERSECT") || (first == "INSERT" && !sourceSeen) || (first == "WITH" && !mainSeen);
      } else if (w == "INSERT" || w == "UPDATE" || w == "DELETE") {
        continues = isWord(prev, "ON") || (first == "WITH" && !mainSeen);
      } else if (w == "SET") {
        // Only the first SET belongs to an UPDATE or ALTER. In "UPDATE t SET a = 1 SET @x = 2" the
        // second one begins the next statement.
        continues = (first == "UPDATE" || first == "ALTER") && !setSeen;
      } else if (w == "WITH") {
        // A table hint or option list puts a parenthesis right after WITH, while a WITH that opens
        // a CTE is followed by a name.
        continues = first == "RAISERROR" || groupAt(all, i + 1) ||
                    (i + 1 < all.size() && (all[i + 1].tok.Is("TIES") || all[i + 1].tok.Is("CHECK") ||
                                            all[i + 1].tok.Is("NOCHECK") || all[i + 1].tok.Is("MARK")));
      } else if (w == "DROP" || w == "ALTER") {
        // Covers ALTER TABLE t DROP COLUMN and ALTER COLUMN; a DROP or ALTER followed by anything
        // else starts its own statement.
        continues =
            first == "ALTER" && i + 1 < all.size() && (all[i + 1].tok.Is("COLUMN") || all[i + 1].tok.Is("CONSTRAINT"));
      } else if (w == "OPEN" || w == "CLOSE") {
        continues = true;  // not cursor statements here
      }
      if (!continues) return i;
    }
    // The state is updated after the tests above, so each word is judged by what came before it
    // and not by itself.
    if (first.empty()) first = w;
    if (w == "SET") setSeen = true;
    if (first == "INSERT" && (w == "VALUES" || w == "SELECT" || w == "DEFAULT" || w == "EXEC" || w == "EXECUTE"))
      sourceSeen = true;
    if (first == "WITH" && i > start && (w == "SELECT" || w == "INSERT" || w == "UPDATE" || w == "DELETE"))
      mainSeen = true;
  }
  return all.size();
}

// Translates one statement, as cut out by StatementEnd, with a Writer of its own, so scopes and
// CTE names do not carry over between statements. The rules report errors by throwing Failure,
// which is turned into the returned SqlError here; out is assigned only when a rule succeeds.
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
      // Looks only at the top level, where the main statement after the CTEs stands. It runs
      // before query(), which would report the same word as a plain syntax error.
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
      // Everything else after CREATE goes to createIndex, which therefore also has to deal with
      // kinds it does not know.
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
    } else if (first == "BEGIN" || first == "COMMIT" || first == "ROLLBACK" ||
               (first == "SAVE" && (wordAt(n, 1, "TRAN") || wordAt(n, 1, "TRANSACTION")))) {
      *out = transaction(n);
    } else if (first == "SET" && n.size() > 1 && !n[1].group && n[1].tok.kind == TokenKind::kVariable &&
               n[1].tok.text.rfind("@@", 0) != 0) {
      *out = w.assignment(n);
    } else if (first == "SET") {
      *out = setOption(w, n);
    } else if (first == "USE") {
      // There is one database, so USE can only name the current one, and succeeds with a default
      // SetOption.
      if (n.size() != 2 || !isName(n[1])) syntaxAt(n, 1);
      if (!SameName(n[1].tok.text, ctx.DatabaseName())) {
        fail(SqlError::Make(
            911, "Database '" + n[1].tok.text + "' does not exist. Make sure that the name is entered correctly."));
      }
      *out = SetOption{};
    } else if (startsStatement(first) || first == "MERGE") {
      // A known statement word is reported as unsupported, and for these three the next word is
      // added to make the message clearer, as in "TRUNCATE TABLE". An unknown first word is a
      // syntax error instead.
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

// Describes how a literal translates, without its value: type name with length, precision and
// scale, "n" if nullable, then the digit count and one mark for each flag set. An untyped literal
// with no digits and no flags gives "?/0", and one that cannot be translated gives "!".
std::string LiteralSignature(const Node& n, TranslateContext& ctx, const db::Params& params) {
  Expr e;
  try {
    Writer w(ctx, params);
    e = w.literalOf(n);
  } catch (const Failure&) {
    return "!";
  }
  std::string s = e.type ? e.type->name + "(" + std::to_string(e.type->length) + "," +
                               std::to_string(e.type->precision) + "," + std::to_string(e.type->scale) + ")" +
                               (e.type->nullable ? "n" : "")
                         : "?";
  s += "/" + std::to_string(e.literalDigits);
  s += e.settled ? "s" : "";
  s += e.textLiteral ? "t" : "";
  s += e.null ? "0" : "";
  return s;
}

// Reads the comma-separated variables after DECLARE. The list is cleared first and filled one by
// one, so after an error it may hold the variables before the faulty one; check the returned error
// before using it.
SqlError TranslateDeclare(Nodes n, TranslateContext& ctx, std::vector<Declaration>* out) {
  out->clear();
  try {
    static const db::Params kNoParams;
    Writer w(ctx, kNoParams);
    if (n.size() < 2) syntaxAt(n, 1);
    for (Nodes part : splitCommas(n.subspan(1))) {
      // A declared name must be a variable token and may not start with @@, the form of the
      // server's own values.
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
      // A variable can hold null whatever its type says, since it is null until a value is
      // assigned.
      d.type.nullable = true;
      const TypeClass c = d.type.Class();
      if (SameName(d.type.name, "text") || SameName(d.type.name, "ntext") || SameName(d.type.name, "image")) {
        fail(SqlError::Make(2739, "The text, ntext, and image data types are invalid for local variables.", 16));
      }
      if (c == TypeClass::kRowVersion) fail(Unsupported("timestamp variables"));
      // What follows the type must be "=" and at least one node. The initial value is only cut out
      // here, not translated; errors inside it show up when it is.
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

// Wraps a lone expression as a SELECT of one unnamed column without FROM, so it can run like any
// other query plan. An expression with no known type gets no hint.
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

// Turns a condition into a query that returns 1 or 0. A comparison with null is neither true nor
// false in SQL, so it falls to ELSE: "1 = NULL" gives 0, and the caller never has to handle a null
// result.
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

// Leaves the work to Writer::assign and turns a thrown Failure into the returned error. An empty
// value is reported near the variable's name, as there is no value token to point at.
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
