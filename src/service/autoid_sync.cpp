/*
 * Keeps a shop's counters in step with the server. SyncAutoID re-reads the marked counters, lets
 * CheckAutoIds compare them with the caller's copy, and on a difference streams the whole list,
 * stores the answer and reads the table once more. The list it returns has to be passed in as the
 * copy on the next run, since no state is held here between runs.
 */
#include "service/autoid_sync.h"

#include "log/logger.h"
#include "rpc/conn.h"
#include "service/message_fields.h"
#include "util/record_copy.h"

namespace tenvo::service {

namespace {

using log::Logger;
namespace autoidpb = ::autoidproto;

constexpr const char* kMsgReplyFailed = "同步autoId到服务器失败:";
constexpr const char* kMsgSaveFailed = "从服务器保存数据到本地失败:";
constexpr const char* kMsgSynced = "------------同步autoId到服务器成功，本地修改数量：";
constexpr const char* kMsgRereadFailed = "从本地取autoId表失败:";

constexpr const char* kFieldCount = "数量";

}  // namespace

Result<AutoIds> InitAutoIds(db::Database& db, const std::string& shopID) {
  return model::SQLAutoID(&db).GetNeedSyncByShop(shopID);
}

AutoIdCheck CheckAutoIds(const AutoIds& copy, db::Database& db, const std::string& shopID) {
  auto [counters, err] = model::SQLAutoID(&db).GetNeedSyncByShop(shopID);
  if (err) {
    Logger.error(err.Text());
    return {{}, true};
  }
  if (counters.size() != copy.size()) return {std::move(counters), false};
  // Both lists are empty here, as the sizes have just been found equal.
  if (counters.empty()) return {{}, true};
  for (const model::SQLAutoID& now : counters) {
    for (const model::SQLAutoID& before : copy) {
      // One changed counter hands back the whole list: with Id 7 at 100 in the copy and 101 in the
      // table, every counter read is returned. The move empties the list being looped over, so it
      // must stay part of the return.
      if (now.Id == before.Id && now.Value != before.Value) return {std::move(counters), false};
    }
  }
  return {{}, true};
}

AutoIds SyncAutoID(const AutoIds& copy, db::Database& db, const std::string& shopID, rpc::AutoIdServiceClient& client) {
  AutoIdCheck check = CheckAutoIds(copy, db, shopID);
  if (check.unchanged) return copy;

  auto [stream, oerr] = client.Sync(rpc::NewCallContext());
  if (oerr) {
    Logger.error(oerr.Text());
    return copy;
  }
  for (const model::SQLAutoID& counter : check.counters) {
    autoidpb::AutoIdMsg msg;
    util::CopyData(counter, msg);
    if (Error err = stream->Send(msg)) {
      Logger.error(err.Text());
      stream->Cancel();
      return copy;
    }
  }
  auto [reply, rerr] = stream->CloseAndRecv();
  if (rerr) {
    Logger.error(kMsgReplyFailed + rerr.Text());
    return copy;
  }

  AutoIds answered;
  answered.reserve(static_cast<size_t>(reply.items_size()));
  for (const autoidpb::AutoIdMsg& item : reply.items()) {
    model::SQLAutoID counter;
    util::CopyData(item, counter);
    answered.push_back(std::move(counter));
  }
  if (!answered.empty()) {
    if (Error err = model::SQLAutoID(&db).SaveList(answered)) Logger.error(kMsgSaveFailed + err.Text());
  }

  auto [now, ierr] = InitAutoIds(db, shopID);
  if (ierr) {
    Logger.error(kMsgRereadFailed + ierr.Text());
    return copy;
  }
  Logger.info(kMsgSynced, {{kFieldCount, answered.size()}});
  // The copy holds what the server confirmed: a number the point-of-sale
  // program took while the call was under way leaves the table above the
  // server's answer, and the next run sees that change and sends it.
  for (model::SQLAutoID& counter : now) {
    // With the table at 105 and an answer of 103, the copy gets 103, so the next comparison finds
    // a difference. A counter the server left out keeps the value just read.
    for (const model::SQLAutoID& confirmed : answered) {
      if (confirmed.Id == counter.Id && confirmed.ShopId == counter.ShopId) counter.Value = confirmed.Value;
    }
  }
  return now;
}

}  // namespace tenvo::service
