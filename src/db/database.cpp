#include "db/database.h"

namespace tenvo::db {

Result<Table> QueryAll(Executor& db, std::string_view sql, const Params& params) {
  auto [rows, err] = db.Query(sql, params);
  if (err) return {{}, err};
  Table out;
  out.columns = rows->Columns();
  out.types = rows->ColumnTypes();
  while (rows->Next()) out.rows.push_back(rows->Current());
  if (Error e = rows->Err()) return {{}, e};
  return {std::move(out), Error()};
}

}  // namespace tenvo::db
