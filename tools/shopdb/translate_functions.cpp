// T-SQL's built-in functions: each call becomes SQLite text (a SQLite
// function, one of the emulator's shopdb_* functions, or a subquery over the
// catalog) with the type SQL Server gives its result.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "shopdb/sqlite_util.h"
#include "shopdb/translator_internal.h"
#include "shopdb/type_rules.h"

namespace tenvo::shopdb::translate_internal {

// Both CAST and CONVERT end here. The style is SQL text that has already been translated, and an
// empty string means none was given, so shopdb_cast receives NULL in its place. The source type
// goes along as the last argument because the SQL value alone does not carry its T-SQL type.
Expr Writer::castTo(Nodes value, const SqlType& type, const std::string& style) {
  Expr v = expr(value);
  return exact(typed("shopdb_cast(" + QuoteText(type.ToString()) + ", " + v.sql + ", " +
                         (style.empty() ? "NULL" : style) + ", " + typeArg(v.type) + ")",
                     type));
}

// Returns bare SQL text, unlike castTo, so the caller has to attach the type itself. A value
// marked null passes no source type, even if its Expr has one.
std::string Writer::convertTo(const SqlType& to, int slot, const Expr& value) {
  return "shopdb_conv(" + QuoteText(to.ToString()) + ", " + std::to_string(slot) + ", " + value.sql + ", " +
         typeArg(value.null ? std::nullopt : value.type) + ")";
}

// Translates one call by trying a chain of name tests in which each branch returns or fails; a
// name that matches none reaches the error at the end. The tests compare with capitals, so name
// must arrive upper-cased. kids holds the nodes between the parentheses, and over is finished SQL
// text that goes right behind the call, empty without an OVER clause. Arguments go through expr
// where their type matters and through seq where only their text does.
Expr Writer::call(const std::string& name, Nodes kids, const std::string& over) {
  // Held until the function returns, since translating an argument can lead to another call inside
  // it and the depth has to count both.
  Nesting level(&depth_, kNestCall);
  static const std::set<std::string, std::less<>> kWindowed = {"COUNT", "COUNT_BIG",  "SUM",  "AVG",       "MIN",
                                                               "MAX",   "ROW_NUMBER", "RANK", "DENSE_RANK"};
  // Many branches below never append over, so without this test a clause on, say, LEN would vanish
  // silently instead of raising an error.
  if (!over.empty() && !kWindowed.count(name)) fail(SyntaxNear("OVER"));
  std::vector<Nodes> args = kids.empty() ? std::vector<Nodes>{} : splitCommas(kids);
  // Both bounds are inclusive. Each branch runs this before it indexes args, so args[0] or args[2]
  // is known to exist by then. The upper bound is named only when it differs: "requires 3
  // argument(s)" for SUBSTRING, "requires 2 to 3 argument(s)" for CHARINDEX.
  auto arity = [&](size_t lo, size_t hi) {
    if (args.size() < lo || args.size() > hi) {
      fail(SqlError::Make(msg::kFunctionArgs, "The " + lower(name) + " function requires " + std::to_string(lo) +
                                                  (hi != lo ? " to " + std::to_string(hi) : "") + " argument(s)."));
    }
  };
  // Yields text only, so argument types are lost. A branch that needs the first argument's type
  // translates that one with expr and takes the rest with argList(1).
  auto argList = [&](size_t from = 0) {
    std::string s;
    for (size_t k = from; k < args.size(); ++k) s += (k > from ? ", " : "") + seq(args[k]);
    return s;
  };
  // The part is a bare word, not an expression: DAY becomes the text 'day'. Sent through seq it
  // would be read as a column name. Whether the word names a real date part is not checked here.
  auto datePart = [&](Nodes a) {
    if (a.size() != 1 || a[0].group || a[0].tok.kind != TokenKind::kWord) syntaxAt(a, 0);
    return QuoteText(lower(a[0].tok.text));
  };
  // A function whose result has the type of an argument: that type, or (when
  // only SQLite knows it) the column to learn it from.
  auto like = [](Expr result, const Expr& arg) {
    result.type = arg.type;
    if (!arg.type && arg.column) result.probe = arg.sql;
    // Runs after the column test, so a probe the argument already carries wins. That is how
    // nesting works: in MAX(ABS(col)) with an unknown type, ABS takes col as its probe and MAX
    // passes the same probe on.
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
      {"DATALENGTH", "int"},
      {"UNICODE", "int"},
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
  // The lookup uses the T-SQL name, not the SQLite one, which lets two names share a function and
  // still differ in type: GETDATE and SYSDATETIME both run shopdb_getdate but give datetime and
  // datetime2(7). A name without an entry leaves the type unset.
  auto fixed = [&](std::string sql) {
    Expr e = typed(std::move(sql) + over, std::nullopt);
    auto r = kReturns.find(name);
    if (r != kReturns.end()) e.type = typeOf(r->second);
    e.settled = name == "SCOPE_IDENTITY" || name == "IDENT_CURRENT";  // integers
    return e;
  };
  // Functions SQLite has under the same or another name.
  static const std::map<std::string, std::tuple<std::string, size_t, size_t>, std::less<>> kSimple = {
      {"UPPER", {"shopdb_upper", 1, 1}},
      {"LOWER", {"shopdb_lower", 1, 1}},
      {"LTRIM", {"ltrim", 1, 1}},
      {"RTRIM", {"rtrim", 1, 1}},
      {"POWER", {"pow", 2, 2}},
      {"SQRT", {"sqrt", 1, 1}},
      {"SUBSTRING", {"shopdb_substring", 3, 3}},
      {"STUFF", {"shopdb_stuff", 4, 4}},
      {"UNICODE", {"shopdb_unicode", 1, 1}},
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
  // This table is consulted before the branches below, so a name listed in it never reaches them.
  auto simple = kSimple.find(name);
  if (simple != kSimple.end()) {
    auto& [sqlName, lo, hi] = simple->second;
    arity(lo, hi);
    if (name == "UPPER" || name == "LOWER" || name == "LTRIM" || name == "RTRIM" || name == "SUBSTRING" ||
        name == "RIGHT" || name == "STUFF") {
      // The first argument needs expr because its type becomes the result's, though only when it
      // is a character type. For a number, as in UPPER(5), the type stays unset rather than
      // claiming int for a text result.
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
    // All arguments are translated before any SQL is put together, because the result type, and
    // with it the conversions, can depend on every one of them.
    for (Nodes a : args) values.push_back(expr(a));
    Expr e;
    if (name == "COALESCE") {
      bool unknown = false;
      // Folds the types from left to right. COALESCE(a, NULL, b) with an int and a bigint skips
      // the NULL and yields CommonType(int, bigint). One argument of unknown type discards the
      // whole result, since that argument might have changed it. If all are NULL the type stays
      // unset.
      for (const Expr& v : values) {
        if (v.null) continue;
        if (!v.type) unknown = true;
        if (v.type) e.type = e.type ? CommonType(*e.type, *v.type) : *v.type;
      }
      if (unknown) e.type.reset();
      // The pointers lead into values, so what convertResults changes in an Expr shows up in the
      // text joined below. This step must therefore come before the join, and values must not grow
      // in between.
      std::vector<Expr*> results;
      for (Expr& v : values) results.push_back(&v);
      convertResults(results, e.type);
    } else {
      // The type of the value checked; MAX(col)-like when only SQLite knows it.
      e.type = values[0].type;
      if (!e.type && values[0].column) e.probe = values[0].sql;
      // A literal NULL says nothing about the type, so ISNULL(NULL, x) takes the type of x. NULLIF
      // has no such rule.
      if (name == "ISNULL" && values[0].null) e.type = values[1].type;
    }
    std::string sql;
    for (size_t k = 0; k < values.size(); ++k) {
      // ISNULL's replacement takes the type of the checked value, text cut
      // to its length without an error.
      bool convert = name == "ISNULL" && k == 1 && values[0].type && !values[1].null &&
                     (!values[1].type || !(*values[1].type == *values[0].type));
      // Only ISNULL's second value can be converted here. With a varchar(10) column and a
      // varchar(3) replacement the types differ and the replacement is converted; two ints are
      // left as they are. COALESCE's values were already dealt with above.
      sql += (k ? ", " : "") + (convert ? convertedTo(values[1], *values[0].type).sql : values[k].sql);
    }
    // ISNULL shares SQLite's coalesce, as both return the first value that is not NULL.
    e.sql = (name == "NULLIF" ? "nullif(" : "coalesce(") + sql + ")";
    return exact(std::move(e));
  }
  if (name == "COUNT" || name == "COUNT_BIG") {
    arity(1, 1);
    return typed("count(" + seq(args[0]) + ")" + over, typeOf(name == "COUNT" ? "int" : "bigint"));
  }
  if (name == "SUM" || name == "AVG" || name == "MIN" || name == "MAX") {
    // The single argument matters for MIN and MAX: with two or more, SQLite's min and max are
    // scalar functions, not aggregates.
    arity(1, 1);
    Nodes a = args[0];
    std::string distinct;
    // DISTINCT is taken off so that expr sees a plain expression, and put back inside each
    // aggregate written below. ALL is the default and is simply dropped.
    if (!a.empty() && isWord(a[0], "DISTINCT")) {
      distinct = "DISTINCT ";
      a = a.subspan(1);
    } else if (!a.empty() && isWord(a[0], "ALL")) {
      a = a.subspan(1);
    }
    Expr v = expr(a);
    if (name == "MIN" || name == "MAX") {
      // The collation is applied to the argument inside the aggregate, because it decides which
      // text counts as smallest or largest.
      return like(typed(lower(name) + "(" + distinct + collated(v) + ")" + over, {}), v);
    }
    SqlType type;
    // SumType and AvgType fill in type and return false for a type that cannot be added. With an
    // unknown argument type neither runs, so type must not be used unless v.type is set.
    if (v.type && !(name == "SUM" ? SumType(*v.type, &type) : AvgType(*v.type, &type))) {
      fail(SqlError::Make(msg::kInvalidOperand,
                          "Operand data type " + v.type->name + " is invalid for " + lower(name) + " operator."));
    }
    // SUM adds exactly; the sum converts to SUM's type (8115 when it does not
    // fit) and AVG divides it by the count in AVG's type.
    std::string sum = "shopdb_sum(" + distinct + v.sql + ")" + over;
    if (name == "AVG") {
      // Sum and count carry the same DISTINCT and the same OVER, so they cover the same rows. For
      // AVG(DISTINCT x) over 2, 2, 4 that is 6 divided by 2, giving 3; a plain count would divide
      // by 3.
      return exact(typed("shopdb_avg_of(" + sum + ", count(" + distinct + v.sql + ")" + over + ", " +
                             typeArg(v.type ? std::optional<SqlType>(type) : std::nullopt) + ")",
                         v.type ? std::optional<SqlType>(type) : std::nullopt));
    }
    // Without an argument type there is no SUM type to convert to, so the raw sum is returned
    // untyped.
    if (!v.type) return typed(sum, std::nullopt);
    return exact(typed("shopdb_cast(" + QuoteText(type.ToString()) + ", " + sum + ", NULL, NULL)", type));
  }
  if (name == "ABS" || name == "FLOOR" || name == "CEILING" || name == "SIGN") {
    arity(1, 1);
    Expr v = expr(args[0]);
    Expr e = typed("shopdb_" + lower(name) + "(" + v.sql + ", " + typeArg(v.type) + ")" + over, std::nullopt);
    if (v.type) {
      SqlType t = *v.type;
      // A bit becomes int in all four functions. SIGN also widens the smaller integers, so SIGN of
      // a smallint is int while ABS of a smallint stays smallint; bigint is kept in both.
      if (t.Class() == TypeClass::kBit || (name == "SIGN" && t.Class() == TypeClass::kInteger && t.name != "bigint")) {
        t = typeOf("int");
      }
      // No fraction is left, so decimal(10,2) becomes decimal(10,0).
      if ((name == "FLOOR" || name == "CEILING") && (t.name == "decimal" || t.name == "numeric")) {
        t = DecimalType(t.precision, 0);
      }
      if (name == "SIGN" && (t.name == "decimal" || t.name == "numeric")) {
        // decimal(2,2) ends at 0.99 and cannot hold a sign of 1. Here max(2, 2 + 1) gives
        // decimal(3,2), which holds 1.00.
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
    // Integers other than bigint, and bit, come back as int. Any other known type, such as
    // decimal(10,2), is kept unchanged by like.
    if (v.type && (v.type->Class() == TypeClass::kInteger || v.type->Class() == TypeClass::kBit)) {
      e.type = typeOf(v.type->name == "bigint" ? "bigint" : "int");
      return e;
    }
    return like(std::move(e), v);
  }
  if (name == "LEFT") {
    arity(2, 2);
    Expr first = expr(args[0]);
    return typed("shopdb_left(" + first.sql + ", " + seq(args[1]) + ")",
                 first.type && first.type->Class() == TypeClass::kChar ? first.type : std::nullopt);
  }
  // Text functions that compare: under the collation of their operands, in
  // UTF-16 positions.
  if (name == "CHARINDEX") {
    arity(2, 3);
    // Both operands are translated first because functionCollation needs the two Exprs, not just
    // their text. An omitted start position is passed as NULL.
    Expr find = expr(args[0]), in = expr(args[1]);
    return fixed("shopdb_charindex(" + find.sql + ", " + in.sql + ", " + (args.size() > 2 ? seq(args[2]) : "NULL") +
                 ", " + functionCollation({&find, &in}) + ")");
  }
  if (name == "REPLACE") {
    arity(3, 3);
    Expr text = expr(args[0]), find = expr(args[1]);
    // The collation comes from the searched text and the pattern alone, since the replacement is
    // never compared.
    return typed("shopdb_replace(" + text.sql + ", " + find.sql + ", " + seq(args[2]) + ", " +
                     functionCollation({&text, &find}) + ")",
                 text.type && text.type->Class() == TypeClass::kChar ? text.type : std::nullopt);
  }
  if (name == "REPLICATE") {
    arity(2, 2);
    Expr v = expr(args[0]);
    // A negative length marks a (max) type. The input's own length is not kept, as repeating makes
    // text longer: nvarchar(10) gives nvarchar(4000). Input of unknown type counts as
    // varchar(8000).
    bool national = v.type && v.type->IsNational();
    bool max = v.type && v.type->length < 0;
    SqlType type =
        typeOf(national ? (max ? "nvarchar(max)" : "nvarchar(4000)") : (max ? "varchar(max)" : "varchar(8000)"));
    return typed("shopdb_replicate(" + v.sql + ", " + seq(args[1]) + ", " + typeArg(type) + ")", type);
  }
  if (name == "CHAR" || name == "NCHAR") {
    arity(1, 1);
    return typed("shopdb_" + lower(name) + "(" + seq(args[0]) + ")", typeOf(name == "CHAR" ? "char(1)" : "nchar(1)"));
  }
  if (name == "CONCAT") {
    arity(2, 254);
    std::string s;
    for (size_t k = 0; k < args.size(); ++k) {
      // In SQLite, || gives NULL as soon as one side is NULL, while CONCAT treats NULL as empty
      // text. CONCAT('a', NULL, 5) thus becomes 'a' || '' || '5', which is 'a5'. The parentheses
      // added below keep the chain a single operand in the surrounding expression.
      s += (k ? " || " : "") + std::string("coalesce(CAST(") + seq(args[k]) + " AS TEXT), '')";
    }
    return typed("(" + s + ")", std::nullopt);
  }
  if (name == "ERROR_NUMBER" || name == "ERROR_MESSAGE" || name == "ERROR_SEVERITY" || name == "ERROR_STATE" ||
      name == "ERROR_LINE" || name == "ERROR_PROCEDURE") {
    arity(0, 0);
    // Drops the six characters of "ERROR_", so ERROR_NUMBER asks shopdb_error_info for 'number'.
    std::string what = lower(std::string_view(name).substr(6));
    return typed("shopdb_error_info(" + QuoteText(what) + ")", typeOf(what == "message"     ? "nvarchar(4000)"
                                                                      : what == "procedure" ? "nvarchar(128)"
                                                                                            : "int"));
  }
  if (name == "DATALENGTH") {
    arity(1, 1);
    Expr v = expr(args[0]);
    bool large = v.type && v.type->length < 0;  // (max) types count in bigint
    return typed("shopdb_datalength(" + v.sql + ", " + typeArg(v.null ? std::nullopt : v.type) + ")",
                 typeOf(large ? "bigint" : "int"));
  }
  if (name == "CAST") {
    // Commas inside a nested group do not separate arguments, so CAST(x AS decimal(10,2)) still
    // counts as one.
    arity(1, 1);
    Nodes a = args[0];
    // Looks for AS at this level only. In CAST(CAST(x AS int) AS bigint) the inner AS sits inside
    // a group node and is passed over. An AS at position 0 means the value is absent, and reaching
    // the end means there is no AS; both are syntax errors.
    size_t as = 0;
    while (as < a.size() && !isWord(a[as], "AS")) ++as;
    if (as == 0 || as >= a.size()) syntaxAt(a, as);
    size_t k = as + 1;
    SqlType type = parseType(a, &k, true);
    // parseType moves k past the type it read, so anything left over is stray text.
    if (k != a.size()) syntaxAt(a, k);
    return castTo(a.first(as), type, "");
  }
  if (name == "CONVERT") {
    arity(2, 3);
    size_t k = 0;
    // The order is the reverse of CAST: type first, then value. The optional style may be any
    // expression, because seq translates it.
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
      // Applies to every known type that is not a date or time, numbers included. An unknown type
      // stays unknown, and if the argument is a column, the probe set below lets its type be
      // learned later.
      if (!moment) type = typeOf("datetime");
    }
    Expr e = typed(
        "shopdb_dateadd(" + datePart(args[0]) + ", " + seq(args[1]) + ", " + date.sql + ", " + typeArg(type) + ")",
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
    // The function's own name serves as the date part, so YEAR(x) runs as shopdb_datepart('year',
    // x).
    return fixed("shopdb_datepart(" + QuoteText(lower(name)) + ", " + seq(args[0]) + ")");
  }
  // Catalog functions read the shadow tables; the sdb_ aliases keep the
  // argument's column names bound to the outer query.
  if (name == "OBJECT_ID") {
    arity(1, 2);
    // As with the other catalog subqueries, no matching row means the result is NULL, not an
    // error. The closing parenthesis is added last so that the type filter can still join the
    // WHERE clause.
    std::string s =
        "(SELECT sdb_o.sdb_id FROM shopdb_objects AS sdb_o WHERE sdb_o.sdb_name = shopdb_objname(" + seq(args[0]) + ")";
    // trim removes padding, so a type passed as 'U ' is compared as 'U'.
    if (args.size() == 2) s += " AND sdb_o.sdb_type = trim(" + seq(args[1]) + ")";
    return fixed(s + ")");
  }
  if (name == "OBJECT_NAME") {
    arity(1, 1);
    return fixed("(SELECT sdb_n.sdb_name FROM shopdb_objects AS sdb_n WHERE sdb_n.sdb_id = (" + seq(args[0]) + "))");
  }
  if (name == "OBJECTPROPERTY") {
    arity(2, 2);
    // The object's type comes from its catalog row and is handed to the function. An unknown id
    // finds no row, so the function does not run and the result is NULL.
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
    // CASE has no ELSE, so the version is NULL unless sdb_enabled is 1.
    return fixed("(SELECT CASE WHEN sdb_enabled = 1 THEN sdb_version END FROM shopdb_ct_clock)");
  }
  if (name == "CHANGE_TRACKING_MIN_VALID_VERSION") {
    arity(1, 1);
    // A table whose sdb_ct is not 1 gives NULL, just like an id that does not exist.
    return fixed("(SELECT sdb_m.sdb_ct_min_valid FROM shopdb_objects AS sdb_m WHERE sdb_m.sdb_id = (" + seq(args[0]) +
                 ") AND sdb_m.sdb_ct = 1)");
  }
  if (name == "SERVERPROPERTY" || name == "DATABASEPROPERTYEX") {
    // The collation only (the server's is the database's). SQL Server types
    // these sql_variant; here they are nvarchar(128).
    arity(name == "SERVERPROPERTY" ? 1 : 2, name == "SERVERPROPERTY" ? 1 : 2);
    // The property is the last argument of both functions. It must be a string literal because the
    // answer is chosen during translation; a variable or expression is reported as unsupported.
    Nodes property = args.back();
    if (property.size() != 1 || property[0].group || property[0].tok.kind != TokenKind::kString ||
        !SameName(property[0].tok.text, "Collation")) {
      fail(Unsupported(name + "(" + RenderTsql(property) + ")"));
    }
    std::string collation = QuoteText(std::string(ctx_.DatabaseCollation().name));
    // DATABASEPROPERTYEX compares the given name with the stored one under TSQL_CI, and any other
    // name gives NULL because CASE has no ELSE.
    std::string sql = name == "SERVERPROPERTY"
                          ? collation
                          : "(SELECT CASE WHEN sdb_value = (" + seq(args[0]) + ") COLLATE TSQL_CI THEN " + collation +
                                " END FROM shopdb_meta WHERE sdb_name = 'database_name')";
    return typed(sql, typeOf("nvarchar(128)"));
  }
  // Named here so that they are reported as unsupported and not as unknown functions.
  if (name == "TRY_CONVERT" || name == "TRY_CAST") fail(Unsupported(name));
  fail(SqlError::Make(msg::kUnknownFunction, "'" + lower(name) + "' is not a recognized built-in function name.", 15));
}

}  // namespace tenvo::shopdb::translate_internal
