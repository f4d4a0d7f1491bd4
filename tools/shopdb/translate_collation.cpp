// Which collation a text comparison runs under. SQL Server ranks them: a
// COLLATE clause, then a column's own collation, then the database default
// that literals, parameters, variables and computed text carry. SQLite picks
// a COLLATE clause, then a column's collation, else compares bytes; the
// translator adds the database's where SQLite would fall back to bytes.
#include "shopdb/functions.h"
#include "shopdb/sqlite_util.h"
#include "shopdb/translator_internal.h"

namespace tenvo::shopdb::translate_internal {

namespace {

bool isText(const Expr& e) { return e.type && e.type->Class() == TypeClass::kChar; }
// A value of another type: the comparison is not one of text.
bool isOther(const Expr& e) { return e.type && !e.null && e.type->Class() != TypeClass::kChar; }

}  // namespace

std::string Writer::comparisonCollation(const Expr& a, const Expr& b) {
  if (!isText(a) && !isText(b)) return "";
  if (isOther(a) || isOther(b)) return "";
  if (!a.collation.empty() || !b.collation.empty() || a.column || b.column) return "";
  return std::string(ctx_.DatabaseCollation().SqliteName());
}

std::string Writer::collated(const Expr& e) {
  if (!isText(e) || e.column || !e.collation.empty()) return e.sql;
  return e.sql + " COLLATE " + std::string(ctx_.DatabaseCollation().SqliteName());
}

std::string Writer::functionCollation(std::initializer_list<const Expr*> operands) {
  for (const Expr* e : operands) {
    if (!e->collation.empty()) return QuoteText(e->collation);
  }
  for (const Expr* e : operands) {
    if (!e->columnCollation.empty()) return QuoteText(e->columnCollation);
  }
  return "NULL";  // the database's
}

std::string Writer::likePattern(const Expr& text, const Expr& pattern) {
  TextCompare compare = ctx_.DatabaseCollation().compare;
  if (!text.collation.empty()) {
    compare = CompareOfSqlite(text.collation);
  } else if (!pattern.collation.empty()) {
    compare = CompareOfSqlite(pattern.collation);
  } else if (!text.columnCollation.empty()) {
    compare = CompareOfSqlite(text.columnCollation);
  } else if (!pattern.columnCollation.empty()) {
    compare = CompareOfSqlite(pattern.columnCollation);
  }
  bool national = (text.type && text.type->IsNational()) || (pattern.type && pattern.type->IsNational());
  unsigned mark = static_cast<unsigned>(compare) | (national ? kLikeNational : 0);
  return "shopdb_pattern(" + pattern.sql + ", " + std::to_string(mark) + ")";
}

}  // namespace tenvo::shopdb::translate_internal
