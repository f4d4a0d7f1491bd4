#include "db/database.h"

#include <atomic>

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

Error InTransaction(Database& db, const std::function<Error(Tx&)>& change) {
  auto [tx, err] = db.Begin();
  if (err) return err;
  if (Error failed = change(*tx)) {
    (void)tx->Rollback();
    return failed;
  }
  return tx->Commit();
}

namespace {
std::atomic<bool> statementsStopped{false};
}  // namespace

void StopStatements() { statementsStopped.store(true); }
bool StatementsStopped() { return statementsStopped.load(); }

}  // namespace tenvo::db
