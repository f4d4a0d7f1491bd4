/*
 * Reads receptions, consumption lines and worker rows into small records that carry only their
 * ids, and deletes receptions by a list of ids. Each query selects its columns in a fixed order
 * and the records are filled by position. Deletion first parses the whole list, then binds every
 * value as text, and opens a transaction only when one statement cannot hold them all. Db must be
 * set before any of these methods is called.
 */
#include "model/receive.h"

#include <algorithm>

#include "model/literal_list.h"
#include "model/row_read.h"

namespace tenvo::model {

namespace {

// SQL Server takes at most 2100 parameters in a statement; a longer list is
// deleted in parts, in one transaction.
constexpr size_t kIdsPerDelete = 1000;

// Serves both lookups of SQLReceive; sql has to select F_ID first and F_CHECKOUTID second. Each
// record gets the handle, so further queries can be made from it.
Result<std::vector<SQLReceive>> receptions(db::Database* handle, const std::string& sql, const db::Params& params) {
  auto [table, err] = db::QueryAll(*handle, sql, params);
  if (err) return {{}, err};
  std::vector<SQLReceive> out;
  for (const db::Row& r : table.rows) {
    SQLReceive rec(handle);
    rec.ID = textOf(r[0]);
    rec.CheckOutID = textOf(r[1]);
    out.push_back(std::move(rec));
  }
  return {std::move(out), Error()};
}

// Deletes in slices of kIdsPerDelete: 2500 ids make statements of 1000, 1000 and 500. It stops at
// the first failure and does not undo earlier slices itself, so a list of more than one slice
// needs a transaction as the executor.
Error deleteIDs(db::Executor& ex, const db::Params& ids) {
  for (size_t at = 0; at < ids.size(); at += kIdsPerDelete) {
    const size_t end = std::min(ids.size(), at + kIdsPerDelete);
    std::string marks;
    // Three ids give "?,?,?", one mark for each value in part.
    for (size_t i = at; i < end; ++i) marks += i == at ? "?" : ",?";
    db::Params part(ids.begin() + static_cast<std::ptrdiff_t>(at), ids.begin() + static_cast<std::ptrdiff_t>(end));
    if (Error err = ex.Exec("delete from T_RECEIVE where F_ID in (" + marks + ")", part).err) return err;
  }
  return Error();
}

}  // namespace

Result<SQLReceive> SQLReceive::GetByID(const std::string& id) const {
  auto [found, err] = receptions(Db, "select F_ID, F_CHECKOUTID from T_RECEIVE where F_Id = ?", {db::Str(id)});
  // The record beside an error is a default one, with a null Db.
  if (err) return {{}, err};
  if (found.empty()) return {{}, Error::NotFound("没有此接待单：" + id)};
  return {std::move(found.front()), Error()};
}

Result<std::vector<SQLReceive>> SQLReceive::GetByCheckOutID(const std::string& checkOutID) const {
  return receptions(Db, "select F_ID, F_CHECKOUTID from T_RECEIVE where F_CHECKOUTID = ?", {db::Str(checkOutID)});
}

Error SQLReceive::DeleteByIDs(const std::string& ids) const {
  auto [literals, err] = ParseLiteralList(ids);
  if (err) return err;
  db::Params values;
  values.reserve(literals.size());
  for (const db::Value& v : literals) values.push_back(db::Str(textOf(v)));
  // Up to 1000 ids fit one statement, which SQL Server applies wholly or not at all, so no
  // transaction is opened.
  if (values.size() <= kIdsPerDelete) return deleteIDs(*Db, values);
  auto [tx, terr] = Db->Begin();
  if (terr) return terr;
  if (Error derr = deleteIDs(*tx, values)) return derr;  // rolled back with tx
  // The slices take effect together here; a failed commit is returned to the caller.
  return tx->Commit();
}

Result<std::vector<SQLConsume>> SQLConsume::GetByReceiveID(const std::string& receiveID) const {
  auto [table, err] =
      db::QueryAll(*Db, "select F_ID, F_RECEIVEID from T_CONSUME where F_RECEIVEID = ?", {db::Str(receiveID)});
  if (err) return {{}, err};
  std::vector<SQLConsume> out;
  for (const db::Row& r : table.rows) {
    SQLConsume c(Db);
    c.ID = textOf(r[0]);
    c.ReceiveID = textOf(r[1]);
    out.push_back(std::move(c));
  }
  return {std::move(out), Error()};
}

// One query by F_RECEIVEID fetches the workers of all the reception's lines together; ConsumeID
// tells which line each row belongs to.
Result<std::vector<SQLConsumeWorker>> SQLConsumeWorker::GetByReceiveID(const std::string& receiveID) const {
  auto [table, err] = db::QueryAll(
      *Db, "select F_ID, F_CONSUMEID, F_RECEIVEID from T_CONSUMEWORKER where F_RECEIVEID = ?", {db::Str(receiveID)});
  if (err) return {{}, err};
  std::vector<SQLConsumeWorker> out;
  for (const db::Row& r : table.rows) {
    SQLConsumeWorker w(Db);
    w.ID = textOf(r[0]);
    w.ConsumeID = textOf(r[1]);
    w.ReceiveID = textOf(r[2]);
    out.push_back(std::move(w));
  }
  return {std::move(out), Error()};
}

}  // namespace tenvo::model
