// The simulator's central database: an instance of the shop-database
// emulator (tools/shopdb) that receives what shops upload and serves what
// they download, the way the real sync server keeps its own SQL Server.
//
// Tables it expects (see fixtures/central_schema.sql for a complete one):
//   T_SYN_BASETABLE  the download registry: rows with F_ISGO 1 (download) or
//                    3 (first download) name the tables shops may download,
//                    with Key_Col_Name and Key_Col_Type; those tables need
//                    change tracking.
//   any table a shop uploads to, and the document tables of bills and
//   receptions (T_CHECKOUT, T_RECEIVE, T_CONSUME, ...), with the shop's
//   column names.
//   T_WORKERQUEUEPARAMETER  for InitWorkerPara: its rows with F_SHOPID NULL
//                    are the parameter set copied to a shop.
// Tables of its own, created when missing:
//   SIM_UPDATELOG    operation-log records, one row per UpdateLogMsg
//   SIM_AUTOID       auto-number counters per tenant, shop and id
//   SIM_SYSTEM       system values reported per tenant and shop
//
// Every operation runs under one lock and each upload in one transaction, so
// a failing statement leaves the central database as it was.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "auto_id/auto_id.pb.h"
#include "shopdb/shopdb.h"
#include "syn_base_table/syn_base_table.pb.h"
#include "update_log/update_log.pb.h"
#include "util/error.h"

namespace tenvo::syncserver {

namespace basepb = ::syn::base::table;

class Central {
 public:
  // Opens (creating when missing) the database file. The schema script, when
  // given, is run only on a file that did not exist before.
  static Result<std::unique_ptr<Central>> Open(const std::string& path, const std::string& schemaFile);

  // Uploaded rows, read one at a time from a stream and applied as each
  // arrives: deleteSql when set; otherwise updateSql when the row with
  // keyValue exists in tableName (by keyColName), else insertSql. All in one
  // transaction while `next` yields records; after the last one it is
  // committed if `keep` says so (a call that was cancelled or is made to fail
  // keeps nothing), else rolled back. The first failing record ends the
  // applying and rolls back; the records after it are still read. Returns
  // that record's error. With `whole` the records are whole tables
  // (SyncAllToServer): each table named is emptied at its first record, so
  // that it ends up holding exactly the rows the shop sent.
  Error ApplyRowStream(const std::function<bool(basepb::BaseSqlMsg*)>& next, const std::function<bool()>& keep,
                       bool whole);
  // Bills: the bill row, its child-table rows, its receptions with theirs.
  Error ApplyCheckOuts(const std::vector<basepb::CheckOutMsg>& bills);
  // Receptions: the reception row (or its delete) and its child-table rows.
  Error ApplyReceives(const std::vector<basepb::ReceiveMsg>& receptions);

  // The registry's download tables whose change version is above curVerion,
  // by F_PRIORITY descending.
  Result<std::vector<std::string>> NeedSyncTables(int64_t curVerion);
  // A download table's rows for the client: every row for a negative
  // curVerion, else a delete for each key deleted after it and insert and
  // update statements for each row inserted or changed after it; maxVerion
  // is the table's change version. A table the registry does not offer gives
  // a not-found error.
  Result<std::vector<basepb::BaseSqlMsg>> TableRows(const basepb::UpdateTableMsg& request);

  Error StoreUpdateLogs(const std::string& tenant, const std::vector<::updatelog::UpdateLogMsg>& logs);
  // Keeps for each counter the higher of the server's and the shop's value
  // (a counter new to the server is taken as sent) and answers every counter
  // the server holds for the shop, by id. A counter without shopId belongs to
  // `shop`.
  Result<std::vector<::autoidproto::AutoIdMsg>> MergeAutoIds(const std::string& tenant, const std::string& shop,
                                                             const std::vector<::autoidproto::AutoIdMsg>& sent);
  // Copies the shop-independent parameters the shop lacks (by F_ID) into
  // T_WORKERQUEUEPARAMETER under the shop id.
  Error InitWorkerPara(const std::string& shopId);
  Error StoreSystemValue(const std::string& tenant, const std::string& shop, const basepb::SystemMsg& value);

 private:
  explicit Central(std::unique_ptr<shopdb::ShopDatabase> db) : db_(std::move(db)) {}
  Error createOwnTables();

  std::mutex mu_;
  std::unique_ptr<shopdb::ShopDatabase> db_;
};

}  // namespace tenvo::syncserver
