/*
 * One call runs the whole pass over the operation log: purge, choose the batch, stream it, read
 * the reply, delete. After the purge, a failed step is logged and ends the pass before the delete,
 * so the marked rows stay for the next run. No state is kept in memory between runs; the marks in
 * the table carry it.
 */
#include "service/log_upload.h"

#include <string>

#include "log/logger.h"
#include "model/updatelog.h"
#include "rpc/conn.h"
#include "rpc/status.h"
#include "service/send_each.h"
#include "service/message_fields.h"
#include "util/record_copy.h"

namespace tenvo::service {

namespace {

using log::Logger;

constexpr const char* kMsgPurged = "清空两个月前非会员日志数据！";
constexpr const char* kMsgCountFailed = "读取需要上传的记录数出错！";
constexpr const char* kMsgMarkFailed = "设置需要上传的记录数出错！";
constexpr const char* kMsgReadFailed = "读取操作日志出错！";
constexpr const char* kMsgUploaded = "------------同步日志到服务器成功，数量：";
constexpr const char* kMsgClearFailed = "线上收银数据库删除上传中数据出错！";
constexpr const char* kMsgNotOk = "同步日志到服务器失败，返回值不为ok:";
constexpr const char* kMsgSendFailed = "同步日志到服务器时有记录未能发出，本批记录保留，下次重发";

constexpr const char* kFieldCount = "数量";
constexpr const char* kFieldError = "错误";

}  // namespace

void SyncLogs(db::Database& db, rpc::UpdateLogServiceClient& client) {
  model::SQLUpdateLog logs(&db);
  // Only a positive count is logged; with any other result the upload simply goes on.
  if (int64_t purged = logs.ClearAllNotClientData(); purged > 0) {
    Logger.info(kMsgPurged, {{kFieldCount, purged}});
  }

  auto [waiting, cerr] = logs.GetNeedUploadCount();
  if (cerr) {
    Logger.error(kMsgCountFailed + cerr.Text());
    return;
  }
  // A batch that was never confirmed goes again, whole, before any new row.
  if (waiting == 0) {
    if (Error err = logs.SetSyncData()) {
      Logger.error(kMsgMarkFailed + err.Text());
      return;
    }
  }
  // Read after the marking, so that newly marked rows are in the batch.
  auto [batch, rerr] = logs.GetNeedSyncData();
  if (rerr) {
    Logger.error(kMsgReadFailed + rerr.Text());
    return;
  }
  if (batch.empty()) return;

  auto [stream, oerr] = client.Sync(rpc::NewCallContext());
  if (oerr) {
    Logger.error(oerr.Text());
    return;
  }
  Error sendErr = SendEach(*stream, batch, [](const model::SQLUpdateLog& row) {
    logpb::UpdateLogMsg msg;
    // CopyData finds AssignFields in the message's namespace, which is why message_fields.h is
    // included.
    util::CopyData(row, msg);
    return msg;
  });
  // The stream is closed even after a failed send, because the call's status arrives only here.
  auto [reply, ferr] = stream->CloseAndRecv();
  if (ferr) {
    Logger.error(ferr.Text());
    return;
  }
  if (!rpc::IsOK(reply)) {
    Logger.error(kMsgNotOk + reply.message());
    return;
  }
  // Deleting on this "ok" would lose the rows that never went out.
  if (sendErr) {
    Logger.error(kMsgSendFailed, {{kFieldError, sendErr}});
    return;
  }
  Logger.info(kMsgUploaded, {{kFieldCount, batch.size()}});
  // Rows left by a failed delete count as waiting, so they are sent again.
  if (Error err = logs.ClearWaitData()) Logger.error(kMsgClearFailed + err.Text());
}

}  // namespace tenvo::service
