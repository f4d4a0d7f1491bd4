// The tables a statement names: user tables, derived tables and CTEs, the
// catalog views (sys.*, INFORMATION_SCHEMA.*), CHANGETABLE(CHANGES ...), and
// the target of DML and DDL. Each FROM entry adds its columns to the scope.
#include <map>
#include <set>

#include "shopdb/sqlite_util.h"
#include "shopdb/translator_internal.h"

namespace tenvo::shopdb::translate_internal {

// Reads one table, its alias and its locking hints, leaving *i just after them, and returns the
// SQLite text for it. What is known of the columns goes to the innermost scope, where the select
// list later finds it.
std::string Writer::tableRef(Nodes n, size_t* i) {
  const Node& x = n[*i];
  std::string out, defaultAlias, scopeName;
  ScopeTable scope;  // what the query learns of the table's columns
  if (x.group) {
    if (!startsQuery(x.kids)) syntaxAt(n, *i);
    QueryPlan plan;
    out = "(" + query(x.kids, &plan) + ")";
    // A derived table whose own star could not be expanded passes that uncertainty on to the query
    // around it.
    scope.opaque = !plan.Columns(&scope.columns);
    ++*i;
  } else if (x.tok.Is("CHANGETABLE") && groupAt(n, *i + 1)) {
    out = changeTable(n[*i + 1].kids, &scope);
    *i += 2;
    // Only looks ahead for the alias; the shared code further down consumes it.
    if (!wordAt(n, *i, "AS") && !(*i < n.size() && isName(n[*i]))) {
      fail(SqlError::Make(msg::kChangeTableAlias, "A table returned by the CHANGETABLE function must be aliased."));
    }
  } else if (isName(x)) {
    bool star = false;
    std::vector<std::string> parts = chain(n, i, &star);
    if (star) syntaxAt(n, *i);
    std::string written;
    // Built before the database part is dropped, so messages repeat the name as the statement
    // wrote it.
    for (const std::string& p : parts) written += (written.empty() ? "" : ".") + p;
    // A parenthesis directly after the name is taken as a function's arguments. For a named table,
    // the hint form without WITH is therefore reached only once an alias has been read.
    if (groupAt(n, *i)) fail(Unsupported("table-valued functions (" + written + ")"));
    if (parts.size() > 3) fail(Unsupported("linked-server names (" + written + ")"));
    if (parts.size() == 3) {
      // A three-part name is accepted if its database part is empty or names the current database;
      // the remaining two parts are schema and table.
      if (!parts[0].empty() && !SameName(parts[0], ctx_.DatabaseName())) fail(InvalidObject(written));
      parts.erase(parts.begin());
    }
    std::string schema = parts.size() == 2 ? parts[0] : "";
    std::string name = parts.back();
    // Keys are lower case because the lookup lowers the written name first.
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
    // Has to come before the general sys branch, whose map has no entry for databases and would
    // report the name as an invalid object. The snapshot flag falls back to 0 when shopdb_meta has
    // no row for it.
    if (SameName(schema, "sys") && SameName(name, "databases")) {
      // The file's one database.
      out = "(SELECT sdb_value AS name, 1 AS database_id, " + QuoteText(std::string(ctx_.DatabaseCollation().name)) +
            " AS collation_name, 150 AS compatibility_level, coalesce((SELECT m.sdb_value FROM shopdb_meta m WHERE "
            "m.sdb_name = 'read_committed_snapshot'), 0) AS is_read_committed_snapshot_on FROM shopdb_meta WHERE "
            "sdb_name = 'database_name')";
      // The SQL selects from something with a different name, so the written name becomes the
      // alias. That way "tables.name" still resolves when the statement gives no alias of its own.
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
      // There is no column entry while a CTE's own body is being translated, so a recursive
      // reference counts as opaque.
      scope.opaque = scope.opaque || cte == cteTables_.end();
    } else if (schema.empty() &&
               (SameName(name, "syscolumns") || SameName(name, "systypes") || SameName(name, "sysobjects"))) {
      out = QuoteName(lower(name));
      defaultAlias = name;
      scope.opaque = true;
    } else {
      // Checked before the lookup so that a temporary table is reported as unsupported and not as
      // an invalid object.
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
    // After AS a string literal may serve as the alias; without AS only a name is taken.
    if (*i >= n.size() || n[*i].group || !(isName(n[*i]) || n[*i].tok.kind == TokenKind::kString)) {
      syntaxAt(n, *i);
    }
    alias = n[(*i)++].tok.text;
  } else if (*i < n.size() && isName(n[*i])) {
    alias = n[(*i)++].tok.text;
  }
  if (alias.empty()) alias = defaultAlias;
  if (!alias.empty()) out += " AS " + QuoteName(alias);
  // An alias replaces the table's name in the scope. For "Orders o", the select list's "o.*" finds
  // the columns and "Orders.*" does not.
  scope.alias = alias.empty() ? scopeName : alias;
  // With no scope open there is no select list to inform, and the column information is dropped.
  if (!scopes_.empty()) scopes_.back().push_back(std::move(scope));
  // Locking hints change how a server waits, not what a query returns.
  static const std::set<std::string, std::less<>> kHints = {
      "NOLOCK",       "READUNCOMMITTED", "READCOMMITTED", "READCOMMITTEDLOCK", "REPEATABLEREAD",
      "SERIALIZABLE", "HOLDLOCK",        "UPDLOCK",       "ROWLOCK",           "PAGLOCK",
      "TABLOCK",      "TABLOCKX",        "XLOCK",         "READPAST",          "NOWAIT"};
  // Index of the parenthesized hint list: one past WITH, or the current node if the group stands
  // alone. The value n.size() means there is none.
  size_t hintGroup = wordAt(n, *i, "WITH") && groupAt(n, *i + 1) ? *i + 1 : groupAt(n, *i) ? *i : n.size();
  if (hintGroup < n.size()) {
    for (Nodes h : splitCommas(n[hintGroup].kids)) {
      // Each hint must be a single known word. "INDEX(1)" is two nodes, a word and a group, so it
      // is refused and not silently lost.
      if (h.size() != 1 || h[0].group || !kHints.count(h[0].tok.upper)) {
        fail(Unsupported("table hint " + RenderTsql(h)));
      }
    }
    *i = hintGroup + 1;
  }
  return out;
}

// Resolves the name of a table that a statement works on directly, leaving *i after the name.
// Unlike tableRef it reads no alias, adds nothing to the scope and accepts neither CTEs nor
// catalog views. It never returns null, since an unknown table fails; the caller gets the name as
// written for its own messages.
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
    // An existing but read-only catalog schema gets a different error from a schema that does not
    // exist.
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
  // Starts past the word CHANGES; the table name must then use up the whole first argument.
  size_t i = 1;
  std::string written;
  auto table = target(args[0], &i, &written);
  if (i != args[0].size()) syntaxAt(args[0], i);
  if (!table->tracked) {
    fail(SqlError::Make(msg::kChangeTableNotTracked, "Change tracking is not enabled on table '" + written + "'."));
  }
  std::string keys;
  // These entries must keep the order of the SELECT list below, because a star over the result
  // takes its columns from here. The key columns are appended to both in one loop, and a table
  // without a primary key yields just these five.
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
  // The one-row subquery sdb_v computes v once, and a null v becomes -1. With v = 5, a row at
  // version 8 created at 7 gives I, one at version 8 created at 3 gives U, and one whose operation
  // is D gives D whatever its creation version. A row at version 5 is left out, as the comparison
  // is strict.
  return "(SELECT sdb_c.sdb_version AS \"SYS_CHANGE_VERSION\", sdb_c.sdb_creation AS \"SYS_CHANGE_CREATION_VERSION\", "
         "CASE WHEN sdb_c.sdb_op = 'D' THEN 'D' WHEN sdb_c.sdb_creation > sdb_v.sdb_since THEN 'I' ELSE 'U' END "
         "AS \"SYS_CHANGE_OPERATION\", NULL AS \"SYS_CHANGE_COLUMNS\", NULL AS \"SYS_CHANGE_CONTEXT\"" +
         keys + " FROM " + QuoteName(table->ChangeTableName()) + " AS sdb_c, (SELECT coalesce((" + seq(args[1]) +
         "), -1) AS sdb_since) AS sdb_v WHERE sdb_c.sdb_version > sdb_v.sdb_since)";
}

}  // namespace tenvo::shopdb::translate_internal
