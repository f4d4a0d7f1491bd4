// INSERT, UPDATE and DELETE, whose values pass through shopdb_conv into the
// columns' types, and the assignments SET @v = ... and DECLARE @v = ...
#include <algorithm>

#include "shopdb/sqlite_util.h"
#include "shopdb/translator_internal.h"
#include "shopdb/type_rules.h"

namespace tenvo::shopdb::translate_internal {

// Each method walks a statement's nodes with an index that starts just past the verb, lets
// target() find the table and move the index on, and builds SQLite text for a DmlPlan. Expressions
// are translated by expr and seq, and convertTo fits each value to its column. update and remove
// push the table onto scopes_ before translating any expression, because column types are looked
// up there, and both take their row limit from topLimit. Variable assignments go from assignment
// through assign to assignFrom and yield a QueryPlan instead. Code after a fail call counts on it
// not returning.
Plan Writer::insert(Nodes n) {
  size_t i = 1;
  if (wordAt(n, i, "INTO")) ++i;
  std::string written;
  auto table = target(n, &i, &written);
  // Table hints are stepped over and leave no trace in the SQL; update and remove do the same.
  if (wordAt(n, i, "WITH") && groupAt(n, i + 1)) i += 2;
  std::vector<size_t> cols;
  // A group after the table name may also be the source itself, as in INSERT INTO t (SELECT ...),
  // so it is a column list only when no query starts inside it.
  if (groupAt(n, i) && !startsQuery(n[i].kids)) {
    for (Nodes c : splitCommas(n[i].kids)) {
      size_t j = 0;
      bool star = false;
      std::vector<std::string> parts = chain(c, &j, &star);
      if (j != c.size() || star) syntaxAt(c, j);
      int k = table->ColumnIndex(parts.back());
      if (k < 0) fail(InvalidColumn(parts.back()));
      // Compares positions in the table, not spellings. cols keeps the order in which the
      // statement wrote the columns, and the values are matched to it by position.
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
  // Must be read before the loop below fills cols, since it later decides which message a wrong
  // number of values gets.
  bool explicitList = !cols.empty();
  int identity = table->IdentityIndex();
  int rowVersion = table->RowVersionIndex();
  bool identityInsert = identity >= 0 && ctx_.IdentityInsertOn(table->objectId);
  if (!explicitList) {
    // Without a list, the generated columns expect no value: a table of identity id, name and
    // rowversion rv takes one value per row, for name.
    for (size_t k = 0; k < table->columns.size(); ++k) {
      if (static_cast<int>(k) != identity && static_cast<int>(k) != rowVersion) cols.push_back(k);
    }
  }
  // These checks can fire only for a written column list, because the default list has already
  // left both columns out.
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
  // An identity column named in the list keeps the value the statement gives; otherwise its name
  // and a generator call are appended. Both strings start with a comma so that they can follow the
  // written columns.
  if (identity >= 0 && std::find(cols.begin(), cols.end(), static_cast<size_t>(identity)) == cols.end()) {
    extraCols += ", " + QuoteName(table->columns[static_cast<size_t>(identity)].name);
    extraVals += ", shopdb_next_identity(" + std::to_string(table->objectId) + ")";
  }
  // No search of cols is needed here: a written rowversion column has already failed above.
  if (rowVersion >= 0) {
    extraCols += ", " + QuoteName(table->columns[static_cast<size_t>(rowVersion)].name);
    extraVals += ", shopdb_next_rowversion()";
  }
  DmlPlan plan;
  plan.verb = DmlPlan::Verb::kInsert;
  plan.table = table;
  // The column list stays open, since extraCols and the closing parenthesis are added when the
  // final statement is put together.
  std::string into = "INSERT INTO " + QuoteName(table->name) + " (";
  for (size_t k = 0; k < cols.size(); ++k) into += (k ? ", " : "") + QuoteName(table->columns[cols[k]].name);
  // There is no source to convert here, so this returns early. With generated columns they become
  // the whole list, and substr(2) drops the leading comma and space; without any, SQLite's own
  // DEFAULT VALUES does the work.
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
    // Marks columns where some row holds a value of unknown type. Such a column must end up
    // untyped even if other rows have types, and as a later row could set the type again, the
    // reset waits until all rows are read.
    std::vector<bool> unknown(cols.size(), false);
    for (Nodes row : splitCommas(n.subspan(i))) {
      // A row has to be exactly one parenthesised group. The error points at the node after the
      // group if there is one, otherwise at the row's start.
      if (row.size() != 1 || !row[0].group) syntaxAt(row, row.size() > 1 ? 1 : 0);
      // An empty () counts as no values, so it meets the count check below.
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
        // NULL says nothing about the type: it neither sets the column's type nor makes it
        // unknown, so a column of 1 and NULL keeps the type of 1.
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
    // A bare query takes all the remaining nodes, while a parenthesised one must be the last node.
    QueryPlan select;
    source = n[i].group ? query(n[i].kids, &select) : query(n.subspan(i), &select);
    if (n[i].group && i + 1 != n.size()) syntaxAt(n, i + 1);
    std::vector<std::pair<std::string, std::optional<SqlType>>> selected;
    // When the query's columns can't be told, the source types stay empty. The loop stops at the
    // shorter list, so differing counts never read past either end.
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
  // The source name follows the position in the list, but convertTo gets the position in the
  // table. For INSERT INTO t (b, a) with a at 0 and b at 1, b reads sdb_c1 and passes 1, and a
  // reads sdb_c2 and passes 0.
  for (size_t k = 0; k < cols.size(); ++k) {
    const ColumnInfo& col = table->columns[cols[k]];
    std::string src = "sdb_c" + std::to_string(k + 1);
    srcCols += (k ? ", " : "") + src;
    std::string v = convertTo(col.type, static_cast<int>(cols[k]), typed(src, sourceTypes[k]));
    // Reached only when IDENTITY_INSERT is on for the table. The wrapper goes outside the
    // conversion, so it receives the value already in the column's type.
    if (col.identity) v = "shopdb_identity_seen(" + std::to_string(table->objectId) + ", " + v + ")";
    values += (k ? ", " : "") + v;
  }
  // Column names and SELECT values must stay in the same order, generated ones last. For a table
  // with object id 7, identity id and column name, a one-value insert lists name, id and selects
  // the converted sdb_c1, then shopdb_next_identity(7).
  plan.sql = "WITH sdb_src(" + srcCols + ") AS (" + source + ") " + into + extraCols + ") SELECT " + values +
             extraVals + " FROM sdb_src";
  return plan;
}

// Returns the limit in parentheses and moves the index past TOP and its group. Without TOP it
// returns an empty string and leaves the index alone, which callers take to mean no limit. TOP 5
// without parentheses is a syntax error.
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
  // Finds where the assignments end. Only nodes at this level are tested, so a WHERE or FROM
  // inside a parenthesised subquery does not end the list.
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
    // Catches operators such as += before the check for a plain =, which would report them as a
    // syntax error.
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
  // The row version is renewed by the update itself; the leading comma counts on an assignment
  // already being in sets.
  if (rowVersion >= 0) {
    sets += ", " + QuoteName(table->columns[static_cast<size_t>(rowVersion)].name) + " = shopdb_next_rowversion()";
  }
  // The tail keeps its WHERE keyword, and seq drops OPTION (...), so a tail of hints alone comes
  // out empty and adds no condition.
  std::string where = end < n.size() ? seq(n.subspan(end)) : "";
  DmlPlan plan;
  plan.verb = DmlPlan::Verb::kUpdate;
  plan.table = table;
  std::string name = QuoteName(table->name);
  plan.sql = "UPDATE " + name + " SET " + sets;
  // With a limit, the condition moves into the subquery so that it is applied before the rows are
  // counted: TOP (5) with WHERE b = 2 updates at most five rows among those where b is 2.
  if (limit.empty()) {
    if (!where.empty()) plan.sql += " " + where;
  } else {
    // SQLite has no UPDATE ... LIMIT in every build: pick the rows by rowid.
    plan.sql +=
        " WHERE rowid IN (SELECT rowid FROM " + name + (where.empty() ? "" : " " + where) + " LIMIT " + limit + ")";
  }
  return plan;
}

// The first FROM is optional and is skipped before the table is read, so a FROM found after the
// table can only begin a join, which is refused.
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
  // Rejects anything else after the table, so stray words don't reach seq as part of the
  // condition.
  if (i < n.size() && !wordAt(n, i, "WHERE") && !wordAt(n, i, "OPTION")) syntaxAt(n, i);
  std::string where = i < n.size() ? seq(n.subspan(i)) : "";
  DmlPlan plan;
  plan.verb = DmlPlan::Verb::kDelete;
  plan.table = table;
  std::string name = QuoteName(table->name);
  if (limit.empty()) {
    plan.sql = "DELETE FROM " + name + (where.empty() ? "" : " " + where);
  } else {
    // The same rowid selection as in update. It has no ORDER BY, so which matching rows fall
    // within the limit is not fixed.
    plan.sql = "DELETE FROM " + name + " WHERE rowid IN (SELECT rowid FROM " + name +
               (where.empty() ? "" : " " + where) + " LIMIT " + limit + ")";
  }
  return plan;
}

// SET @v = expression: a one-row query whose value the variable takes.
Plan Writer::assignment(Nodes n) {
  // The variable is n[1], the operator n[2] and the value starts at n[3]. An undeclared variable
  // is reported ahead of an unsupported operator or a syntax error.
  if (n.size() > 2 && !n[2].group && n[2].tok.kind == TokenKind::kSymbol && n[2].tok.text.size() == 2 &&
      n[2].tok.text[1] == '=') {
    if (!ctx_.FindVariable(n[1].tok.text)) fail(undeclared(n[1].tok.text));
    fail(Unsupported("compound assignment " + n[2].tok.text));
  }
  // Fewer than four nodes means that nothing follows the equals sign.
  if (!symAt(n, 2, "=") || n.size() < 4) {
    if (!ctx_.FindVariable(n[1].tok.text)) fail(undeclared(n[1].tok.text));
    syntaxAt(n, 2);
  }
  return assign(n[1].tok.text, n.subspan(3));
}

// Looks the variable up before translating the value, so an undeclared target is reported ahead of
// errors in the expression.
QueryPlan Writer::assign(std::string_view variable, Nodes value) {
  std::optional<VariableRef> var = ctx_.FindVariable(variable);
  if (!var) fail(undeclared(variable));
  Expr e = expr(value);
  return assignFrom(*var, std::move(e));
}

// Builds a SELECT of one item with no FROM, hence one row. The item's assign field carries the
// variable's index, which ties the result to its target, and setStatement tells the plan apart
// from an ordinary query.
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

}  // namespace tenvo::shopdb::translate_internal
