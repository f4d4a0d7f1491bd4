/*
 * Moves operation-log rows through an upload cycle and purges old ones. SetSyncData marks a batch,
 * GetNeedSyncData reads it into records that to_json can serialise, and ClearWaitData deletes it.
 * The batch exists only as F_IsUpload = 6 in the table, so it outlasts the process. ClearWaitData
 * removes whatever is marked at that moment, so no new rows may be marked between reading a batch
 * and clearing it.
 */
#include "model/updatelog.h"

#include <chrono>
#include <thread>

#include "model/changetracking.h"
#include "model/row_read.h"

namespace tenvo::model {

namespace {

// A comparison with NULL is not true in SQL, so rows with NULL in F_DATETIME, F_TABLENAME or
// F_OPERATION are kept too.
constexpr const char* kPurge =
    "delete top(2000) from T_UPDATELOG where F_DATETIME < (Select GetDate()-60) \n"
    "\t\tand F_TABLENAME <> 'T_SUPPLEMENT' and F_TABLENAME <> 'T_CLIENT' \n"
    "\t\tand (F_OPERATION not like '%改单%') and  (F_OPERATION not like '%删单%')";

// The pause after each purge statement, to leave the database to the
// front-end program now and then.
constexpr std::chrono::milliseconds kPurgePause{10};

SQLUpdateLog logOf(db::Database* handle, const ColumnMap& cols, const db::Row& r) {
  SQLUpdateLog l(handle);
  l.ShopID = textOf(cols.at(r, "F_SHOPID"));
  l.DbTableName = textOf(cols.at(r, "F_TABLENAME"));
  l.KeyID = textOf(cols.at(r, "F_KEYID"));
  l.Operation = textOf(cols.at(r, "F_OPERATION"));
  l.DateTime = cols.at(r, "F_DATETIME");
  l.UserName = textOf(cols.at(r, "F_USERNAME"));
  l.TransmitGroup = textOf(cols.at(r, "F_TRANSMITGROUP"));
  l.Remark = textOf(cols.at(r, "F_REMARK"));
  l.ReceiveID = textOf(cols.at(r, "F_RECEIVEID"));
  l.CheckOutID = textOf(cols.at(r, "F_CHECKOUTID"));
  l.HandBrandID = textOf(cols.at(r, "F_HANDBRANDID"));
  l.ConsumeID = textOf(cols.at(r, "F_CONSUMEID"));
  l.ConsumeWorkerID = textOf(cols.at(r, "F_CONSUMEWORKERID"));
  l.RoomID = textOf(cols.at(r, "F_ROOMID"));
  l.WorkerID = textOf(cols.at(r, "F_WORKERID"));
  // NULL becomes 0 here; both mean not sent.
  l.IsUpload = static_cast<int32_t>(intOf(cols.at(r, "F_IsUpload")).value_or(0));
  l.PlatformType = textOf(cols.at(r, "F_PLATFORMTYPE"));
  l.OldRoomID = textOf(cols.at(r, "F_OLDROOMID"));
  l.OldReceiveID = textOf(cols.at(r, "F_OLDRECEIVEID"));
  return l;
}

}  // namespace

Result<int64_t> SQLUpdateLog::GetNeedUploadCount() const {
  return SelectOneIntCol(*Db, "select count(*) from T_UPDATELOG where F_IsUpload = ?", {db::Str("6")});
}

// Without an ORDER BY the database picks which 300 rows are taken. Rows already at 6 stay in the
// batch, so two calls with no ClearWaitData between them can leave 600 marked.
Error SQLUpdateLog::SetSyncData() const {
  return Db->Exec("Update Top(300) T_UPDATELOG set F_IsUpload=6 WHERE F_IsUpload = 0 Or F_IsUpload Is null ").err;
}

Result<std::vector<SQLUpdateLog>> SQLUpdateLog::GetNeedSyncData() const {
  auto [table, err] = db::QueryAll(*Db, "SELECT * FROM [T_UPDATELOG]  WHERE F_IsUpload = 6");
  if (err) return {{}, err};
  // Columns are looked up by name, so the order in which SELECT * returns them does not matter.
  ColumnMap cols(table.columns);
  std::vector<SQLUpdateLog> out;
  out.reserve(table.rows.size());
  for (const db::Row& r : table.rows) out.push_back(logOf(Db, cols, r));
  return {std::move(out), Error()};
}

Error SQLUpdateLog::ClearWaitData() const { return Db->Exec("Delete from T_UPDATELOG WHERE F_IsUpload = 6").err; }

// Repeats the purge until a round deletes nothing. With 4500 matching rows the rounds delete 2000,
// 2000, 500 and 0, and the result is 4500. A failure counts as a round of 0, so the rows deleted
// before it are still reported.
int64_t SQLUpdateLog::ClearAllNotClientData() const {
  int64_t total = 0;
  for (;;) {
    auto [n, err] = Db->Exec(kPurge);
    const int64_t deleted = err ? 0 : n;
    total += deleted;
    std::this_thread::sleep_for(kPurgePause);
    if (deleted <= 0) return total;
  }
}

void to_json(nlohmann::json& j, const SQLUpdateLog& r) {
  j = {{"ShopID", r.ShopID},
       {"DbTableName", r.DbTableName},
       {"KeyID", r.KeyID},
       {"Operation", r.Operation},
       {"DateTime", rfc3339Of(r.DateTime)},
       {"UserName", r.UserName},
       {"TransmitGroup", r.TransmitGroup},
       {"Remark", r.Remark},
       {"ReceiveID", r.ReceiveID},
       {"CheckOutID", r.CheckOutID},
       {"HandBrandID", r.HandBrandID},
       {"ConsumeID", r.ConsumeID},
       {"ConsumeWorkerID", r.ConsumeWorkerID},
       {"RoomID", r.RoomID},
       {"WorkerID", r.WorkerID},
       {"IsUpload", r.IsUpload},
       {"PlatformType", r.PlatformType},
       {"OldRoomID", r.OldRoomID},
       {"OldReceiveID", r.OldReceiveID}};
}

}  // namespace tenvo::model
