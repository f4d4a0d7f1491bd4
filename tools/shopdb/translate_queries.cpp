// SELECT statements: WITH clauses, UNION and the other compound queries,
// TOP, and the select list whose items carry the names and type hints of the
// result's columns.
#include <map>
#include <set>

#include "shopdb/sqlite_util.h"
#include "shopdb/translator_internal.h"
#include "shopdb/type_rules.h"

namespace tenvo::shopdb::translate_internal {

namespace {

// Can this node end an operand (so that a following name is an alias)?
bool endsOperand(const Node& n) {
  // A parenthesized group is a complete operand, so in "(a + b) total" the word after it can be an
  // alias.
  if (n.group) return true;
  switch (n.tok.kind) {
    // Reserved words usually leave an expression open. END, which closes a CASE, and NULL are the
    // two that complete one, so a name after either is still read as an alias.
    case TokenKind::kWord: return !isReserved(n) || n.tok.Is("END") || n.tok.Is("NULL");
    case TokenKind::kSymbol: return false;
    default: return true;
  }
}

}  // namespace

// Translates the WITH clause first, then each SELECT core, and folds every later core into the
// tail of the first. The plan's items are therefore the first core's, which also supply the
// result's column names. The returned text is the plan's own Sql(), so a caller that passes no
// plan gets the same SQL.
std::string Writer::query(Nodes n, QueryPlan* plan) {
  Nesting level(&depth_, kNestQuery);
  // Both copies are put back before returning, so a CTE is visible in this query and the queries
  // nested in it but not in the one around it.
  std::set<std::string> outerCtes = ctes_;
  std::map<std::string, ScopeTable> outerCteTables = cteTables_;
  std::string head;
  size_t i = 0;
  if (wordAt(n, 0, "WITH")) {
    // T-SQL writes a recursive CTE with a plain WITH. SQLite accepts RECURSIVE for CTEs that do
    // not refer to themselves too, so no check of the bodies is needed.
    head = "WITH RECURSIVE ";
    i = 1;
    while (true) {
      if (i >= n.size() || !isName(n[i])) syntaxAt(n, i);
      std::string name = n[i++].tok.text;
      head += QuoteName(name);
      // The name is registered before its body is translated, because the body may refer to
      // itself. Dropping the old column entry keeps an outer CTE of the same name from lending its
      // columns; until the entry is set again below, tableRef treats the name as opaque.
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
      // Columns become unknown when the body's are, or when the name list has another length: c(a,
      // b) over a body of one column is marked opaque instead of being renamed in part.
      cte.opaque = !body.Columns(&cte.columns) || (!names.empty() && names.size() != cte.columns.size());
      // The listed names replace the body's names, while the types found in the body stay.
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
  // The loop runs one step past the last node so that the final core is stored too. In "SELECT a
  // UNION ALL SELECT b", k = 2 stores nodes 0 to 1 and sets start to 4, and k = 6 stores nodes 4
  // to 5 with "UNION ALL". Operators inside parentheses sit in a group's kids and are not seen
  // here.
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
    // A core is empty when an operator has nothing before or after it, as in "SELECT 1 UNION".
    if (c.empty()) syntaxAt(n, n.size());
    if (!isWord(c[0], "SELECT")) {
      if (c[0].group) fail(Unsupported("parenthesized queries in a UNION"));
      syntaxAt(c, 0);
    }
    if (cores.size() > 1 && wordAt(c, 1, "TOP")) fail(Unsupported("TOP in a UNION"));
    // Just the last core may carry ORDER BY, since there it sorts the whole compound result.
    Core part = core(c, k + 1 == cores.size());
    if (k == 0) {
      first = std::move(part);
      // The WITH text joins the head, so it stays in front when ProbeSql rebuilds the statement
      // with one item replaced.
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
        // The hint changes only if the type was missing or the merge altered it. A first-branch
        // column whose type already equals the common one keeps its origin hint.
        if (!item.type || !(both == *item.type)) item.hint = staticHint(both);
        item.type = both;
      }
    }
  }
  ctes_ = outerCtes;
  cteTables_ = std::move(outerCteTables);
  QueryPlan result{first.head, std::move(first.items), first.tail};
  // A copy, because Sql() below still reads the result.
  if (plan) *plan = result;
  return result.Sql();
}

// Translates one SELECT. The clauses after the select list are translated before the items but
// kept apart in the tail, so the SQL still comes out in written order.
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
  // TOP stands before the select list, while SQLite's LIMIT must follow ORDER BY. The count is
  // held back until the tail is complete: "SELECT TOP 5 a FROM t ORDER BY a" ends in "LIMIT 5".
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
  // Finds where the select list ends. A FROM inside a subquery is hidden in its group, so the
  // first such word at this level belongs to this SELECT.
  size_t end = i;
  while (end < n.size() && !isWord(n[end], "FROM") && !isWord(n[end], "WHERE") && !isWord(n[end], "GROUP") &&
         !isWord(n[end], "HAVING") && !isWord(n[end], "ORDER") && !isWord(n[end], "INTO") &&
         !isWord(n[end], "OPTION") && !isWord(n[end], "FOR")) {
    ++end;
  }
  if (wordAt(n, end, "INTO")) fail(Unsupported("SELECT ... INTO"));
  if (wordAt(n, end, "FOR"))
    fail(Unsupported("FOR " + (end + 1 < n.size() ? spelling(n[end + 1]) : std::string()) + " clauses"));
  // Refuses an empty list ("SELECT FROM t") and one with a dangling comma ("SELECT a, FROM t").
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
  // Either no item assigns or all do; with "@v = a, b" one of two assigns, which is refused.
  if (assigning > 0 && assigning < out.items.size()) {
    fail(SqlError::Make(msg::kSelectAssignsAndReads,
                        "A SELECT statement that assigns a value to a variable must not "
                        "be combined with data-retrieval operations.",
                        15));
  }
  return out;
}

// Tries the assignment form first, then the three ways of writing an alias, and translates what
// remains as a star or an expression.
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
  // At the head of an item, "total = a + b" names the column total; it is not a comparison.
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
    // Finding no columns means the tables are not known, so the item is marked opaque and
    // Columns() reports failure instead of an empty list.
    if (it.starColumns.empty()) it.starOpaque = true;
  };
  if (expr.size() == 1 && isSym(expr[0], "*")) {
    it.sql = "*";
    it.star = true;
    expandStar("");
    return it;
  }
  Expr e = this->expr(expr);
  it.sql = collated(e) + aliasSql;  // DISTINCT, UNION and the queries around it compare it so
  // A qualified star is recognized by its translated text ending in ".*". The chain is then read
  // again to get the last qualifier, which is matched against the aliases in scope.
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
  // An expression with neither an alias nor a source column keeps the name unset.
  if (!alias.empty()) {
    it.name = alias;
  } else if (e.column) {
    size_t j = 0;
    bool star = false;
    it.name = chain(expr, &j, &star).back();
  }
  return it;
}

}  // namespace tenvo::shopdb::translate_internal
