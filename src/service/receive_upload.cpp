#include "service/receive_upload.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "log/logger.h"
#include "model/changetracking.h"
#include "model/documents.h"
#include "model/receive.h"
#include "model/sqlgen.h"
#include "model/synbasetable.h"
#include "rpc/conn.h"
#include "rpc/status.h"
#include "service/send_each.h"
#include "util/value_text.h"

namespace tenvo::service {

namespace {

using log::Logger;

constexpr const char* kMsgReadChanges = "检测是否需要更新接待单信息到服务端，根据当前变更号，取出变更记录:";
constexpr const char* kMsgReadReceive = "同步接待单表时取账单出错: 单号：%s  错误: %s";
constexpr const char* kMsgMaxVersion = "生成更新和新增接待单脚本时出错: 表：%s  错误: %s";
constexpr const char* kMsgReplyFailed = "同步未结帐单接收返回值时出错";
constexpr const char* kMsgDeleteFailed = "删除本地接待单出错";
constexpr const char* kMsgUploaded = "-------同步接待单到服务器成功------";
constexpr const char* kMsgMoveWatermark = "更新T_Syn_BaseTable变更记录号时出错:";
constexpr const char* kMsgNotOk = "同步接待单到服务器失败，返回值不为ok: ";
constexpr const char* kMsgChangesCleaned = "变更跟踪数据已被清理，整表上传：";
constexpr const char* kMsgSendFailed = "同步接待单到服务器时有接待单未能发出，变更记录号不变，下次重发";

constexpr const char* kFieldError = "错误";
constexpr const char* kFieldNumber = "单号";
constexpr const char* kFieldCount = "数量";

constexpr const char* kReceiveTable = "T_RECEIVE";

// A delete list the shop cannot use comes back at every run until the server
// changes it: its failure is logged once an hour per list and error, and the
// list itself only as far as its first kShownListBytes bytes.
constexpr std::chrono::hours kDeleteFailureLogEvery{1};
constexpr size_t kShownListBytes = 256;
constexpr size_t kRememberedFailures = 1000;

std::mutex deleteFailuresMu;
std::map<std::string, std::chrono::steady_clock::time_point> deleteFailuresLogged;

// Whether the failure of this list with this error is due for its line.
bool deleteFailureDue(const std::string& ids, const std::string& error) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(deleteFailuresMu);
  if (deleteFailuresLogged.size() >= kRememberedFailures) {
    std::erase_if(deleteFailuresLogged, [&](const auto& e) { return now - e.second >= kDeleteFailureLogEvery; });
    if (deleteFailuresLogged.size() >= kRememberedFailures) deleteFailuresLogged.clear();
  }
  auto [it, added] = deleteFailuresLogged.try_emplace(ids + '\0' + error, now);
  if (added) return true;
  if (now - it->second < kDeleteFailureLogEvery) return false;
  it->second = now;
  return true;
}

// The list as the log shows it: whole when short, else its beginning (cut
// at a character boundary) and its length.
std::string shownList(const std::string& ids) {
  if (ids.size() <= kShownListBytes) return ids;
  return std::string(util::Utf8Prefix(ids, kShownListBytes)) + "…（共 " + std::to_string(ids.size()) + " 字节）";
}

// The guarded delete of a reception deleted locally: the server deletes it
// only while it is still open. The id is written by the literal writer as
// the type of T_RECEIVE.F_ID asks.
Result<basepb::ReceiveMsg> deletedReception(db::Database& db, const std::string& id, db::ColumnType& idType,
                                            bool& typeKnown) {
  if (!typeKnown) {
    auto [t, err] = db::QueryAll(db, "select F_ID from T_RECEIVE where 1 = 0");
    if (err) return {{}, err};
    idType = t.types.empty() ? db::ColumnType::kUnknown : t.types.front();
    typeKnown = true;
  }
  basepb::ReceiveMsg m;
  m.set_id(id);
  m.mutable_sqlmsg()->set_deletesql("delete from T_RECEIVE where F_ID = " + model::GetValue(db::Str(id), idType) +
                                    " and (F_CHECKOUTID is null or F_CHECKOUTID='')");
  return {std::move(m), Error()};
}

}  // namespace

namespace {

// The receptions to send and, in *minValid, the oldest version T_RECEIVE's
// changes can still be read from. Change Tracking's clean-up forgets changes
// older than its retention period without a word: when it has passed the
// watermark, every open reception goes (settled ones travel in their bill;
// deletions it forgot cannot be known), with the error line naming the
// table, and *stale says so.
Result<std::vector<basepb::ReceiveMsg>> receiveList(db::Database& db, bool* stale, int64_t* minValid) {
  // A missing registry row leaves the names empty, which GetChanges refuses.
  model::SynBaseTable row = model::SynBaseTable(&db).GetByTableName(kReceiveTable).value;
  const int64_t from = row.SysChangeVersion == model::kFullTransferMark ? 0 : row.SysChangeVersion;
  auto [valid, verr] = model::GetCTMinValidVersion(db, kReceiveTable);
  if (verr) {
    Logger.error(kMsgReadChanges + verr.Text());
    return {{}, verr};
  }
  *minValid = valid;
  *stale = from < valid;
  std::vector<model::AutoIDChangeVersion> changes;
  if (*stale) {
    Logger.error(std::string(kMsgChangesCleaned) + kReceiveTable);
    auto [open, oerr] =
        db::QueryAll(db, "select F_ID from T_RECEIVE where F_CHECKOUTID is null or F_CHECKOUTID = '' order by F_ID");
    if (oerr) {
      Logger.error(kMsgReadChanges + oerr.Text());
      return {{}, oerr};
    }
    for (const db::Row& r : open.rows) {
      model::AutoIDChangeVersion c;
      c.AutoId = r.empty() ? std::string() : db::AsText(r[0]);
      c.SYS_CHANGE_OPERATION = "U";
      changes.push_back(std::move(c));
    }
  } else {
    auto [read, cerr] = model::GetChanges(db, row.BaseTableName, row.KeyColName, from);
    if (cerr) {
      Logger.error(kMsgReadChanges + cerr.Text());
      return {{}, cerr};
    }
    changes = std::move(read);
  }

  std::vector<basepb::ReceiveMsg> out;
  db::ColumnType idType = db::ColumnType::kUnknown;
  bool typeKnown = false;
  for (const model::AutoIDChangeVersion& c : changes) {
    const std::string& id = c.AutoId;
    if (c.SYS_CHANGE_OPERATION == "D") {
      auto [m, err] = deletedReception(db, id, idType, typeKnown);
      if (err) {
        Logger.error(fmt::sprintf(kMsgReadReceive, id, err.Text()));
        return {{}, err};
      }
      out.push_back(std::move(m));
      continue;
    }
    auto [reception, rerr] = model::SQLReceive(&db).GetByID(id);
    if (rerr) {
      Logger.error(fmt::sprintf(kMsgReadReceive, id, rerr.Text()));
      return {{}, rerr};
    }
    // Settled receptions travel inside their bill.
    if (!reception.CheckOutID.empty()) continue;
    auto [m, merr] = model::GetReceiveMsg(db, id);
    if (merr) {
      Logger.error(fmt::sprintf(kMsgReadReceive, id, merr.Text()));
      return {{}, merr};
    }
    out.push_back(std::move(m));
  }
  return {std::move(out), Error()};
}

}  // namespace

Result<std::vector<basepb::ReceiveMsg>> GetSyncReceiveList(db::Database& db) {
  bool stale = false;
  int64_t minValid = 0;
  return receiveList(db, &stale, &minValid);
}

Error SyncReceiveToServer(db::Database& db, rpc::SynBaseTableServiceClient& client) {
  // Read before the changes: a change made during the run travels now and
  // again next time rather than never.
  auto [current, cerr] = model::GetCTCurrentVersion(db);
  if (cerr) {
    Logger.error(fmt::sprintf(kMsgMaxVersion, kReceiveTable, cerr.Text()));
    return cerr;
  }
  auto [version, verr] = model::GetTableChangesMaxVersion(db, kReceiveTable);
  if (verr) {
    Logger.error(fmt::sprintf(kMsgMaxVersion, kReceiveTable, verr.Text()));
    return verr;
  }
  bool stale = false;
  int64_t minValid = 0;
  auto [receptions, lerr] = receiveList(db, &stale, &minValid);
  if (lerr) return lerr;
  // Nothing to send: every change up to the version read first has been
  // seen, so the watermark moves there and keeps up with the clean-up. After
  // the open receptions went whole, it is at least where changes can be read
  // from again.
  int64_t mark = receptions.empty() ? std::max(version, current) : version;
  if (stale) mark = std::max(mark, minValid);

  auto [stream, oerr] = client.SyncReceiveToServer(rpc::NewCallContext());
  if (oerr) {
    Logger.error(oerr.Text());
    return oerr;
  }
  Error sendErr = SendEach(*stream, receptions);
  auto [reply, rerr] = stream->CloseAndRecv();
  if (rerr) {
    Logger.error(kMsgReplyFailed, {{kFieldError, rerr}});
    return rerr;
  }
  // The server's word on what to delete stands whatever its message says.
  if (!reply.deleteids().empty()) {
    if (Error derr = model::SQLReceive(&db).DeleteByIDs(reply.deleteids())) {
      if (deleteFailureDue(reply.deleteids(), derr.Text())) {
        Logger.error(kMsgDeleteFailed, {{kFieldNumber, shownList(reply.deleteids())}, {kFieldError, derr}});
      }
      return derr;
    }
  }
  if (!rpc::IsOK(reply)) {
    Error notOk = Error::New(kMsgNotOk + reply.message() + " ");
    Logger.error(notOk.Text());
    return notOk;
  }
  // An "ok" cannot vouch for receptions that never went out: the watermark
  // stays so that they go again.
  if (sendErr) {
    Logger.error(kMsgSendFailed, {{kFieldError, sendErr}});
    return sendErr;
  }
  if (!receptions.empty()) Logger.info(kMsgUploaded, {{kFieldCount, receptions.size()}});
  if (Error e = model::SynBaseTable(&db).SetMaxVersion(kReceiveTable, mark)) {
    Logger.error(kMsgMoveWatermark + e.Text());
  }
  return Error();
}

}  // namespace tenvo::service
