/*
 * Sends finished bills to the server, one batch per run, and marks them uploaded after a good
 * answer. GetSyncCheckOutMsgList settles what the batch is and builds a message per bill;
 * SyncCheckOutToServer streams the messages and closes the batch. The marks in the bills table
 * carry the state from run to run, so a run that stops after marking but before SetUploadEnd
 * leaves the same batch to be picked up again.
 */
#include "service/checkout_upload.h"

#include <string>

#include "log/logger.h"
#include "model/checkout.h"
#include "model/documents.h"
#include "model/synbasetable.h"
#include "rpc/conn.h"
#include "rpc/status.h"
#include "service/send_each.h"

namespace tenvo::service {

namespace {

using log::Logger;

constexpr const char* kMsgCountFailed = "读取需要上传的帐单数出错！";
constexpr const char* kMsgMarkFailed = "设置需要上传的帐单数出错！";
constexpr const char* kMsgAssembleFailed = "生成结账脚本出错！";
constexpr const char* kMsgReplyFailed = "同步结帐表到服务器时返回值出错";
constexpr const char* kMsgNotOk = "同步账单到服务器失败，返回值不为ok: ";
constexpr const char* kMsgSendFailed = "同步账单到服务器时有帐单未能发出，本批帐单保留，下次重发";
constexpr const char* kMsgUploaded = "-------同步结帐表到服务器成功------";
constexpr const char* kMsgMoveWatermark = "更新T_Syn_BaseTable变更记录号时出错:";
constexpr const char* kMsgMarkUploadedFailed = "设置账单完成标识时出错:%";

constexpr const char* kFieldError = "错误";
constexpr const char* kFieldCount = "数量";

}  // namespace

Result<std::vector<basepb::CheckOutMsg>> GetSyncCheckOutMsgList(db::Database& db) {
  model::SQLCheckOut bills(&db);
  auto waiting = bills.GetNeedUploadCount();
  if (waiting.err) return {{}, waiting.err.Wrap(kMsgCountFailed)};
  // A batch that was never confirmed goes again, whole, before any new bill.
  if (waiting.value == 0) {
    if (Error err = bills.SetSyncData()) return {{}, err.Wrap(kMsgMarkFailed)};
  }
  auto batch = bills.GetNeedSyncData();
  if (batch.err) return {{}, batch.err.Wrap(kMsgMarkFailed)};
  std::vector<basepb::CheckOutMsg> out;
  out.reserve(batch.value.size());
  for (const model::SQLCheckOut& bill : batch.value) {
    auto assembled = model::GetCheckOutMsg(db, bill.ID);
    // One bill that cannot be assembled holds back the whole batch: if the third of five fails,
    // the two already built are dropped and nothing is sent.
    if (assembled.err) return {{}, assembled.err.Wrap(kMsgAssembleFailed)};
    out.push_back(std::move(assembled.value));
  }
  return {std::move(out), Error()};
}

Error SyncCheckOutToServer(db::Database& db, rpc::SynBaseTableServiceClient& client) {
  auto [bills, err] = GetSyncCheckOutMsgList(db);
  if (err) {
    Logger.error(err.Text());
    return err;
  }
  if (bills.empty()) return Error();

  auto [stream, oerr] = client.SyncCheckOutToServer(rpc::NewCallContext());
  if (oerr) {
    Logger.error(oerr.Text());
    return oerr;
  }
  Error sendErr = SendEach(*stream, bills);
  // Called even when a send failed, because the final status of the call, which can tell why the
  // stream broke, comes from here.
  auto [reply, rerr] = stream->CloseAndRecv();
  if (rerr) {
    Logger.error(kMsgReplyFailed, {{kFieldError, rerr}});
    return rerr;
  }
  if (!rpc::IsOK(reply)) {
    Error notOk = Error::New(kMsgNotOk + reply.message() + " ");
    Logger.error(notOk.Text());
    return notOk;
  }
  // An "ok" cannot vouch for bills that never went out: marking them
  // uploaded would lose them.
  if (sendErr) {
    Logger.error(kMsgSendFailed, {{kFieldError, sendErr}});
    return sendErr;
  }
  Logger.info(kMsgUploaded, {{kFieldCount, bills.size()}});

  // A failure of this step does not stop the run, as the marking below is what keeps the batch
  // from being sent again.
  if (Error e = model::SynBaseTable(&db).SetMaxVersion(model::SQLCheckOut::TableName, 0)) {
    Logger.error(kMsgMoveWatermark + e.Text());
  }
  // If this fails, the server has already accepted the bills, yet they still count as waiting and
  // go out again on the next run.
  if (Error e = model::SQLCheckOut(&db).SetUploadEnd()) {
    Logger.error(kMsgMarkUploadedFailed + e.Text());
    return e;
  }
  return Error();
}

}  // namespace tenvo::service
