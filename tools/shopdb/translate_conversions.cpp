// Implicit conversions by data type precedence: where operands of different
// types meet in a comparison, an IN list, a simple CASE or the results of
// CASE and COALESCE, the one of lower precedence converts to the other's type
// as SQL Server converts it (text that spells no number fails with 245 when a
// row's value is actually converted, not when the statement is compiled).
#include "shopdb/sqlite_util.h"
#include "shopdb/translator_internal.h"
#include "shopdb/type_rules.h"

namespace tenvo::shopdb::translate_internal {

Expr convertedTo(const Expr& e, const SqlType& to) {
  Expr out = typed("shopdb_cast(" + QuoteText(to.ToString()) + ", " + e.sql + ", NULL, " + typeArg(e.type) + ")", to);
  return exact(std::move(out));
}

bool meet(Expr* a, Expr* b) {
  if (!a->type || !b->type || a->null || b->null) return false;
  if (ConvertsImplicitly(*a->type, *b->type)) {
    *a = convertedTo(*a, *b->type);
    return true;
  }
  if (ConvertsImplicitly(*b->type, *a->type)) {
    *b = convertedTo(*b, *a->type);
    return true;
  }
  return false;
}

bool meetAll(Expr* subject, std::vector<Expr>* values) {
  if (!subject->type || subject->null) return false;
  SqlType to = *subject->type;
  for (const Expr& v : *values) {
    if (v.type && !v.null && ConvertsImplicitly(to, *v.type)) to = *v.type;
  }
  for (Expr& v : *values) {
    if (v.type && !v.null && ConvertsImplicitly(*v.type, to)) v = convertedTo(v, to);
  }
  if (!ConvertsImplicitly(*subject->type, to)) return false;
  *subject = convertedTo(*subject, to);
  return true;
}

void convertResults(std::vector<Expr*> results, const std::optional<SqlType>& to) {
  if (!to) return;
  for (Expr* r : results) {
    if (r->type && !r->null && ConvertsImplicitly(*r->type, *to)) *r = convertedTo(*r, *to);
  }
}

}  // namespace tenvo::shopdb::translate_internal
