// Types: type names as CAST, CONVERT, DECLARE and column definitions write
// them, the columns of CREATE TABLE and ALTER TABLE ADD, and the type the
// translator carries with each expression.
#include <functional>

#include "shopdb/sqlite_util.h"
#include "shopdb/translator_internal.h"
#include "shopdb/type_rules.h"

namespace tenvo::shopdb::translate_internal {

// The outcome of ParseTypeSpec is not examined, so pass only fixed spellings known to parse, such
// as "bigint"; type names from a statement go through parseType, which reports errors.
SqlType typeOf(std::string_view text) {
  SqlType t;
  ParseTypeSpec(text, &t);
  return t;
}

ColumnHint staticHint(const SqlType& t) { return ColumnHint{ColumnHint::Kind::kStatic, t, {}}; }

// An unknown collation name is refused rather than replaced by a default, which would change how
// text compares and sorts.
std::string collationFor(std::string_view name) {
  std::optional<TextCompare> compare = CompareOfName(name);
  if (!compare) fail(Unsupported("collation " + std::string(name)));
  return std::string(SqliteCollation(*compare));
}

// An unknown type becomes the SQL word NULL, so the argument's place in the generated call is
// still filled.
std::string typeArg(const std::optional<SqlType>& t) { return t ? QuoteText(t->ToString()) : "NULL"; }

// SQLite applies a collation only when it compares text, hence the cast before TSQL_DEC. The
// settled flag makes a second call harmless: the expression is not wrapped again. Expressions of
// unknown or other types pass unchanged.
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

// Reads a type name and its optional arguments, leaving *i on the node after them. MakeType judges
// whether name and arguments fit together, and inCast tells it where the type was written.
SqlType Writer::parseType(Nodes n, size_t* i, bool inCast) {
  if (*i >= n.size() || n[*i].group || !(n[*i].tok.kind == TokenKind::kWord || n[*i].tok.kind == TokenKind::kQuoted)) {
    syntaxAt(n, *i);
  }
  std::string name = n[(*i)++].tok.text;
  // DOUBLE PRECISION is the one type name read as two words; it continues as float.
  if (SameName(name, "double") && wordAt(n, *i, "PRECISION")) {
    ++*i;
    name = "float";
  }
  std::vector<int> args;
  if (groupAt(n, *i)) {
    for (Nodes a : splitCommas(n[*i].kids)) {
      if (a.size() != 1 || a[0].group) syntaxAt(a, 0);
      if (a[0].tok.Is("MAX")) {
        // MAX is carried as length -1, so varchar(max) arrives at MakeType as "varchar" with the
        // argument -1.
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
  // Text columns compare under the database collation unless they name another.
  if (c.type.Class() == TypeClass::kChar) c.collation = std::string(ctx_.DatabaseCollation().SqliteName());
  bool notNull = false;
  std::string constraintName;
  while (i < def.size()) {
    if (wordAt(def, i, "NOT") && wordAt(def, i + 1, "NULL")) {
      notNull = true;
      i += 2;
    } else if (wordAt(def, i, "NULL")) {
      // Remembers that NULL was written out, which the identity check below must tell apart from
      // nothing being said.
      c.explicitNull = true;
      ++i;
    } else if (wordAt(def, i, "IDENTITY")) {
      // Without arguments, seed and increment keep the values ColumnDef starts with.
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
      // Held until the next PRIMARY KEY, UNIQUE or DEFAULT, which clears it so that one name
      // cannot reach two constraints. The keys store it; a default discards it.
      constraintName = def[i + 1].tok.text;
      i += 2;
    } else if (wordAt(def, i, "DEFAULT")) {
      ++i;
      Expr probe;
      // A default is either one parenthesized group or as much as run() accepts as an expression.
      // Here run() serves to find the end index, and its translation in probe is not used.
      size_t j = groupAt(def, i) ? i + 1 : run(def, i, &probe);
      if (j == i) syntaxAt(def, i);
      Nodes expr = def.subspan(i, j - i);
      // The kept text has parentheses in both cases: "DEFAULT 0" and "DEFAULT (0)" both give
      // "(0)".
      c.defaultText = expr.size() == 1 && expr[0].group ? RenderTsql(expr) : "(" + RenderTsql(expr) + ")";
      c.defaultSql = convertTo(c.type, static_cast<int>(slot), this->expr(expr));
      // Constant means that no word other than NULL and no parameter occurs at any depth. "(0)"
      // and "'x'" pass, while "getdate()" does not because of its name.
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
      // Both words are accepted and dropped, so the choice has no effect on the key.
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
  // Runs after the loop because DEFAULT or NULL may follow IDENTITY. decimal(10, 0) is accepted,
  // decimal(10, 2) is not.
  if (c.identity) {
    bool integral = c.type.Class() == TypeClass::kInteger ||
                    ((c.type.name == "decimal" || c.type.name == "numeric") && c.type.scale == 0);
    if (!integral || c.explicitNull || !c.defaultSql.empty()) {
      fail(SqlError::Make(2749, "Identity column '" + c.name +
                                    "' must be of data type int, bigint, smallint, tinyint, or decimal or numeric "
                                    "with a scale of 0, and constrained to be nonnullable."));
    }
  }
  // A column that says nothing is nullable; NOT NULL or IDENTITY turns that off.
  c.type.nullable = !notNull && !c.identity;
  return c;
}

}  // namespace tenvo::shopdb::translate_internal
