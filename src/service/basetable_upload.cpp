#include "service/basetable_upload.h"

#include <fmt/printf.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.h"
#include "model/changetracking.h"
#include "model/sqlgen.h"
#include "model/synbasetable.h"
#include "model/system.h"
#include "rpc/conn.h"
#include "rpc/status.h"

namespace tenvo::service {

namespace {

using log::Logger;

constexpr const char* kMsgDisposeCleared = "清空两个月前的排班数据：";
constexpr const char* kMsgReadFullTables = "取本地所有需要更新的基础表出错：";
constexpr const char* kMsgReadCurrentVersion = "取本地系统中当前变更号出错：";
constexpr const char* kMsgReadMaxVersion = "检测是否需要更新基础信息到服务端，取本地最大变更号出错:";
constexpr const char* kMsgReadChangedNames = "检测是否需要更新基础信息到服务端，取需要更新的表名出错:";
constexpr const char* kMsgReadChangedTables = "检测是否需要更新基础信息到服务端，根据表名取需要更新的表出错:";
constexpr const char* kMsgBuildFailed = "生成更新和新增脚本时出错: 表：%s  错误: %s";
constexpr const char* kMsgChangesCleaned = "变更跟踪数据已被清理，整表上传：";
constexpr const char* kMsgReplyFailed = "同步表到服务器时返回值出错";
constexpr const char* kMsgNotOk = "同步基础表到服务器失败，返回值不为ok: %s  表名: %s";
constexpr const char* kMsgUploaded = "-------同步基础表到服务器成功------";
constexpr const char* kMsgMoveWatermark = "更新T_Syn_BaseTable变更记录号时出错:";

constexpr const char* kFieldError = "错误";
constexpr const char* kFieldTable = "表名";
constexpr const char* kFieldCount = "数量";


void trimDispose(db::Database& db) {
  int64_t n = model::SQLDispose(&db).ClearHistory();
  if (n > 0) Logger.info(kMsgDisposeCleared + std::to_string(n));
}

void uploadEach(db::Database& db, const std::vector<model::SynBaseTable>& tables,
                rpc::SynBaseTableServiceClient& client) {
  for (const model::SynBaseTable& t : tables) {
    // A table that fails is logged by SyncBaseTableToServer; the next one goes on.
    (void)SyncBaseTableToServer(db, TransferMsg(t), client);
    std::this_thread::sleep_for(kTableGap);
  }
}

using UploadStream = rpc::ClientStream<basepb::BaseSqlMsg, basepb::ReplyResponse>;

// The client stream of one upload, opened when the first record is ready,
// so that a table with nothing to send makes no call.
class Upload {
 public:
  Upload(rpc::SynBaseTableServiceClient& client, bool whole) : client_(client), whole_(whole) {}

  // Sends one record. A failed send is logged; gRPC never recovers a stream
  // once a write failed, so the reading stops there and the call's status
  // is what CloseAndRecv reports.
  Error Send(const basepb::BaseSqlMsg& record) {
    if (!stream_) {
      auto [opened, err] =
          whole_ ? client_.SyncAllToServer(rpc::NewCallContext()) : client_.SyncToServer(rpc::NewCallContext());
      if (err) {
        Logger.error(err.Text());
        openErr_ = err;
        return err;
      }
      stream_ = std::move(opened);
    }
    ++count_;
    if (Error err = stream_->Send(record)) {
      Logger.error(err.Text());
      sendErr_ = err;
      return err;
    }
    return Error();
  }

  bool opened() const { return stream_ != nullptr; }
  const Error& openErr() const { return openErr_; }
  const Error& sendErr() const { return sendErr_; }
  int64_t count() const { return count_; }
  UploadStream& stream() { return *stream_; }

 private:
  rpc::SynBaseTableServiceClient& client_;
  bool whole_;
  std::unique_ptr<UploadStream> stream_;
  Error openErr_;
  Error sendErr_;
  int64_t count_ = 0;
};

}  // namespace

basepb::UpdateTableMsg TransferMsg(const model::SynBaseTable& t) {
  basepb::UpdateTableMsg m;
  m.set_tablename(t.BaseTableName);
  m.set_keycolname(t.KeyColName);
  m.set_keycoltype(t.KeyColType);
  m.set_curverion(t.SysChangeVersion);
  return m;
}

void SyncToServer(db::Database& db, bool full, rpc::SynBaseTableServiceClient& client) {
  trimDispose(db);
  model::SynBaseTable registry(&db);
  if (full) {
    auto [tables, err] = registry.GetNeedSyncAll(model::kUploadTable);
    if (err) {
      Logger.error(kMsgReadFullTables + err.Text());
      return;
    }
    uploadEach(db, tables, client);
    return;
  }

  auto [current, cerr] = model::GetCTCurrentVersion(db);
  if (cerr) {
    Logger.error(kMsgReadCurrentVersion + cerr.Text());
    current = 0;
  }
  auto [highest, merr] = registry.GetMaxChangeVersion(model::kUploadTable);
  if (merr) {
    Logger.error(kMsgReadMaxVersion + merr.Text());
    return;
  }
  if (current <= highest) return;
  auto [names, nerr] = model::GetNeedTrackingTables(db, highest);
  if (nerr) {
    Logger.error(kMsgReadChangedNames + nerr.Text());
    return;
  }
  if (names.empty()) return;
  auto [tables, terr] = registry.GetNeedByTables(names, model::kUploadTable);
  if (terr) {
    Logger.error(kMsgReadChangedTables + terr.Text());
    return;
  }
  uploadEach(db, tables, client);
}

Error SyncCheckToServer(db::Database& db, rpc::SynBaseTableServiceClient& client) {
  auto [tables, err] = model::SynBaseTable(&db).GetTablesByType(model::kUploadTable);
  if (err) {
    Logger.error(kMsgReadChangedTables + err.Text());
    return err;
  }
  Error last;
  for (const model::SynBaseTable& t : tables) {
    std::this_thread::sleep_for(kTableGap);
    if (Error e = SyncBaseTableToServer(db, TransferMsg(t), client)) last = e;
  }
  return last;
}

Error SyncBaseTableToServer(db::Database& db, const basepb::UpdateTableMsg& msg,
                            rpc::SynBaseTableServiceClient& client) {
  const std::string& table = msg.tablename();
  // Read before the changes: a change committed between the two reads
  // travels now and again next time rather than never.
  auto [current, cerr] = model::GetCTCurrentVersion(db);
  if (cerr) {
    Logger.error(fmt::sprintf(kMsgBuildFailed, table, cerr.Text()));
    return cerr;
  }
  auto [version, verr] = model::GetTableChangesMaxVersion(db, table);
  if (verr) {
    Logger.error(fmt::sprintf(kMsgBuildFailed, table, verr.Text()));
    return verr;
  }

  // Change Tracking forgets changes older than its retention period without
  // a word; a watermark below what it still holds would read a gap as "no
  // change". Such a table travels whole.
  basepb::UpdateTableMsg transfer = msg;
  auto [minValid, mverr] = model::GetCTMinValidVersion(db, table);
  if (mverr) {
    Logger.error(fmt::sprintf(kMsgBuildFailed, table, mverr.Text()));
    return mverr;
  }
  if (transfer.curverion() != model::kFullTransferMark && transfer.curverion() < minValid) {
    Logger.error(kMsgChangesCleaned + table);
    transfer.set_curverion(model::kFullTransferMark);
  }
  const bool whole = transfer.curverion() == model::kFullTransferMark;
  // A whole table read after the minimum valid version was read holds every
  // change up to it; stopping below it would have the next pass find the
  // watermark too old again and send the whole table for ever.
  const int64_t newMark = whole ? std::max(version, minValid) : version;

  Upload upload(client, whole);
  Error err = model::WriteDelInsUpdSQL(db, transfer, [&](basepb::BaseSqlMsg& record) { return upload.Send(record); });
  if (upload.openErr()) return upload.openErr();
  if (err && !upload.sendErr()) {
    Logger.error(fmt::sprintf(kMsgBuildFailed, table, err.Text()));
    // Records already sent must not count as the table's upload: the server
    // sees a cancelled call, not the end of the requests.
    if (upload.opened()) upload.stream().Cancel();
    return err;
  }
  if (!upload.opened()) {
    // Nothing changed after the watermark up to the version read before the
    // changes: the watermark moves there, so that the clean-up, which raises
    // every tracked table's minimum valid version as time passes, does not
    // find a quiet table's watermark too old and have it sent whole.
    if (whole || current <= transfer.curverion()) return Error();
    if (Error e = model::SynBaseTable(&db).SetMaxVersion(table, current)) {
      Logger.error(kMsgMoveWatermark + e.Text());
      return e;
    }
    return Error();
  }

  auto [reply, rerr] = upload.stream().CloseAndRecv();
  if (rerr) {
    Logger.error(kMsgReplyFailed, {{kFieldError, rerr}});
    return rerr;
  }
  // A reply cannot vouch for records that never went out.
  if (upload.sendErr()) return upload.sendErr();
  if (!rpc::IsOK(reply)) {
    Error notOk = Error::New(fmt::sprintf(kMsgNotOk, reply.message(), table));
    Logger.error(notOk.Text());
    return notOk;
  }
  Logger.info(kMsgUploaded, {{kFieldTable, table}, {kFieldCount, upload.count()}});
  if (Error e = model::SynBaseTable(&db).SetMaxVersion(table, newMark)) {
    Logger.error(kMsgMoveWatermark + e.Text());
    return e;
  }
  return Error();
}

}  // namespace tenvo::service
