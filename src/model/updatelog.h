// T_UPDATELOG, the operation log of the front-end program (who did what to
// which row of which table, and when). It is uploaded in batches of at most
// 300 rows marked with F_IsUpload 6 and deleted once the server confirms a
// batch; entries older than 60 days are purged, except those the member side
// still needs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/database.h"
#include "util/error.h"

namespace tenvo::model {

struct SQLUpdateLog {
  SQLUpdateLog() = default;
  explicit SQLUpdateLog(db::Database* db) : Db(db) {}

  db::Database* Db = nullptr;  // not a column

  std::string ShopID;           // F_SHOPID
  std::string DbTableName;      // F_TABLENAME, the table the operation touched
  std::string KeyID;            // F_KEYID, the key of the touched row
  std::string Operation;        // F_OPERATION, in the front-end program's words
  db::Value DateTime;           // F_DATETIME, may be NULL
  std::string UserName;         // F_USERNAME
  std::string TransmitGroup;    // F_TRANSMITGROUP
  std::string Remark;           // F_REMARK
  std::string ReceiveID;        // F_RECEIVEID
  std::string CheckOutID;       // F_CHECKOUTID
  std::string HandBrandID;      // F_HANDBRANDID
  std::string ConsumeID;        // F_CONSUMEID
  std::string ConsumeWorkerID;  // F_CONSUMEWORKERID
  std::string RoomID;           // F_ROOMID
  std::string WorkerID;         // F_WORKERID
  int32_t IsUpload = 0;         // F_IsUpload: 0 or NULL not sent, 6 in the batch
  std::string PlatformType;     // F_PLATFORMTYPE
  std::string OldRoomID;        // F_OLDROOMID
  std::string OldReceiveID;     // F_OLDRECEIVEID

  static constexpr const char* TableName = "T_UPDATELOG";

  // The number of rows in the batch being sent (state 6).
  Result<int64_t> GetNeedUploadCount() const;
  // Marks a new batch: at most 300 rows from state 0 or NULL to 6.
  Error SetSyncData() const;
  // The rows of the batch, in the database's order.
  Result<std::vector<SQLUpdateLog>> GetNeedSyncData() const;
  // The batch was confirmed: its rows are deleted.
  Error ClearWaitData() const;
  // Purges entries older than 60 days, 2000 at a time, whatever their upload
  // state, except those about T_SUPPLEMENT and T_CLIENT and those whose
  // operation mentions 改单 or 删单. The number deleted; a failing statement
  // ends the purge and is not reported.
  int64_t ClearAllNotClientData() const;
};

// The record as a JSON object under its field names (F_DATETIME as RFC 3339
// text, the zero time for NULL), for CopyData into the wire message.
void to_json(nlohmann::json& j, const SQLUpdateLog& r);

}  // namespace tenvo::model
