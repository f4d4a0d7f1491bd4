/*
 * Brings table contents from the server into the local database. The entry points differ mainly in
 * how they choose registry rows; each hands its rows to SyncBaseTableToLocal, which takes one
 * table at a time through request, spool file, local apply and, for first-download rows, a change
 * of type. The watermark in a row decides what the server is asked for, so the choice of registry
 * query also sets how much is transferred. A table that fails is passed over and the next one
 * still runs.
 */
#include "service/basetable_download.h"

#include <fmt/printf.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "log/logger.h"
#include "model/apply.h"
#include "service/download_spool.h"
#include "service/basetable_upload.h"
#include "rpc/conn.h"

namespace tenvo::service {

namespace {

using log::Logger;

constexpr const char* kMsgReadTables = "取所有需要同步的基础表信息出错：";
constexpr const char* kMsgReadMaxVersion = "检测是否需要更新基础信息，取本地最大变更号出错:";
constexpr const char* kMsgAskServer = "检测是否需要更新基础信息出错：";
constexpr const char* kMsgReadNamedTables = "根据表名取需要更新的基础表出错：";
constexpr const char* kMsgReadFirstTables = "取第一次需要从服务器同步到本地的数据出错：";
constexpr const char* kMsgApplyFailed = "同步基础表出错，表名 %s 错误信息：%s";
constexpr const char* kMsgSetFirstFailed = "设置同步基础表第一次从服务器获取状态失败，表名 %s 错误信息：%s";
constexpr const char* kMsgSpoolFailed = "同步基础表暂存下载数据出错，表名 %s 错误信息：%s";

// Spool files go to the working directory, beside the log and download
// folders.
std::filesystem::path spoolFolder() {
  std::error_code ec;
  // The error_code overload keeps a failing lookup from throwing; "." then still names the working
  // directory.
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  return ec ? std::filesystem::path(".") : cwd;
}

}  // namespace

void SyncAllBaseTableToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client) {
  auto [tables, err] = model::SynBaseTable(&db).GetNeedSyncAll(model::kDownloadTable);
  if (err) {
    Logger.error(kMsgReadTables + err.Text());
    return;
  }
  // Every table's failure is logged where it happens.
  (void)SyncBaseTableToLocal(db, tables, client);
}

Error SyncCheckBaseTableToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client) {
  // Unlike GetNeedSyncAll, this query leaves each row its own watermark, so a table that lags
  // behind the others is caught up here.
  auto [tables, err] = model::SynBaseTable(&db).GetTablesByType(model::kDownloadTable);
  if (err) {
    Logger.error(kMsgReadTables + err.Text());
    return err;
  }
  return SyncBaseTableToLocal(db, tables, client);
}

void SyncNeedTablesToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client) {
  model::SynBaseTable registry(&db);
  auto [highest, merr] = registry.GetMaxChangeVersion(model::kDownloadTable);
  if (merr) {
    Logger.error(kMsgReadMaxVersion + merr.Text());
    return;
  }
  basepb::CurVersionMsg request;
  // One number stands for all download tables: with watermarks of 40 and 55 the request carries
  // 55. The tables named in the reply are still fetched from their own watermarks, through
  // TransferMsg.
  request.set_curverion(highest);
  auto [reply, rerr] = client.GetNeedSyncTables(rpc::NewCallContext(), request);
  if (rerr) {
    Logger.error(kMsgAskServer + rerr.Text());
    return;
  }
  const std::vector<std::string> names(reply.tables().begin(), reply.tables().end());
  auto [tables, terr] = registry.GetNeedByTables(names, model::kDownloadTable);
  if (terr) {
    Logger.error(kMsgReadNamedTables + terr.Text());
    return;
  }
  (void)SyncBaseTableToLocal(db, tables, client);
}

void SyncFirstTableToLocal(db::Database& db, rpc::SynBaseTableServiceClient& client) {
  auto [tables, err] = model::SynBaseTable(&db).GetNeedSyncAll(model::kFirstDownloadTable);
  if (err) {
    Logger.error(kMsgReadFirstTables + err.Text());
    return;
  }
  (void)SyncBaseTableToLocal(db, tables, client);
}

Error SyncBaseTableToLocal(db::Database& db, const std::vector<model::SynBaseTable>& tables,
                           rpc::SynBaseTableServiceClient& client) {
  Error last;
  for (const model::SynBaseTable& t : tables) {
    // The records go to a spool file as they arrive, and are applied from it
    // once the stream has ended: a stream that breaks part-way applies
    // nothing, and the table is on disk, not in memory, meanwhile. The file
    // goes with the spool, on every path.
    auto [spool, cerr] = DownloadSpool::Create(spoolFolder(), t.BaseTableName);
    if (cerr) {
      Logger.error(fmt::sprintf(kMsgSpoolFailed, t.BaseTableName, cerr.Text()));
      last = cerr;
      continue;
    }
    auto [stream, err] = client.SyncToClient(rpc::NewCallContext(), TransferMsg(t));
    if (err) {
      Logger.error(err.Text());
      last = err;
      continue;
    }

    Error broken;
    Error spoolErr;
    for (;;) {
      auto [record, rerr] = stream->Recv();
      if (rerr) {
        broken = rerr;
        break;
      }
      if (!record) break;
      if (Error e = spool->Append(*record)) {
        spoolErr = e;
        // The rest of the stream is of no use once a record is missing from the spool, so the call
        // is ended instead of being read out.
        stream->Cancel();
        break;
      }
    }
    stream.reset();
    if (broken) {
      Logger.info(broken.Text());
      continue;
    }
    // Finish has to succeed before the apply step may read the spool; it is skipped after a failed
    // Append so that the first error is the one reported.
    if (!spoolErr) spoolErr = spool->Finish();
    if (spoolErr) {
      Logger.error(fmt::sprintf(kMsgSpoolFailed, t.BaseTableName, spoolErr.Text()));
      last = spoolErr;
      continue;
    }

    if (spool->Count() > 0) {
      // The last argument tells the apply step whether the records are a full transfer or only
      // changes after a watermark.
      auto [summary, aerr] =
          model::UpdateInsertLocalDb(db, *spool, t.SysChangeVersion == model::kFullTransferMark);
      if (aerr) {
        Logger.error(fmt::sprintf(kMsgApplyFailed, t.BaseTableName, aerr.Text()));
        last = aerr;
        continue;
      }
      if (!summary.empty()) Logger.info(summary);
    }
    spool.reset();

    // Filled once from the server (also by an empty stream), the table is
    // the shop's from now on.
    if (t.IsGo == model::kFirstDownloadTable) {
      // Reached only after a successful apply or an empty stream, so a table whose first fill
      // failed keeps its type and is chosen again by the next first-download pass.
      if (Error e = model::SynBaseTable(&db).SetFirstFromServerToServer(t.BaseTableName)) {
        Logger.error(fmt::sprintf(kMsgSetFirstFailed, t.BaseTableName, e.Text()));
        last = e;
        continue;
      }
    }
    std::this_thread::sleep_for(kTableGap);
  }
  return last;
}

}  // namespace tenvo::service
