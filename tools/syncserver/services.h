// The three services of the sync protocol as the simulator answers them.
// Every call is checked for the client's identity metadata first ("appid"
// and "appkey" must match, "tenantid" and "shopid" must be present and not
// empty; otherwise UNAUTHENTICATED), recorded in the call log, and subject
// to the faults injected for its method. What the shops send is applied to
// the central database; what they ask for is read from it.
#pragma once

#include <atomic>
#include <string>

#include "auto_id/auto_id.grpc.pb.h"
#include "syn_base_table/syn_base_table.grpc.pb.h"
#include "syncserver/central.h"
#include "syncserver/recorder.h"
#include "update_log/update_log.grpc.pb.h"

namespace tenvo::syncserver {

// What the services share.
struct Sim {
  std::string appID;         // accepted "appid"
  std::string appKey;        // accepted "appkey"; never printed or recorded
  std::string okMessage;     // the message of a successful reply, normally "ok"
  std::string helloMessage;  // Hello's reply: the shop's short name
  int64_t recordRequests = -1;  // requests kept per recorded call; -1: all
  Central* central = nullptr;
  CallLog* calls = nullptr;
  Faults* faults = nullptr;
  std::atomic<bool> stopping{false};  // set on shutdown: injected delays end
};

class SynBaseTableServiceImpl final : public syn::base::table::SynBaseTableService::Service {
 public:
  explicit SynBaseTableServiceImpl(Sim& sim) : sim_(sim) {}

  grpc::Status GetNeedSyncTables(grpc::ServerContext* ctx, const basepb::CurVersionMsg* request,
                                 basepb::NeedUpdateTablesMsg* reply) override;
  grpc::Status SyncToClient(grpc::ServerContext* ctx, const basepb::UpdateTableMsg* request,
                            grpc::ServerWriter<basepb::BaseSqlMsg>* writer) override;
  grpc::Status SyncToServer(grpc::ServerContext* ctx, grpc::ServerReader<basepb::BaseSqlMsg>* reader,
                            basepb::ReplyResponse* reply) override;
  grpc::Status SyncAllToServer(grpc::ServerContext* ctx, grpc::ServerReader<basepb::BaseSqlMsg>* reader,
                               basepb::ReplyResponse* reply) override;
  grpc::Status SyncCheckOutToServer(grpc::ServerContext* ctx, grpc::ServerReader<basepb::CheckOutMsg>* reader,
                                    basepb::ReplyResponse* reply) override;
  grpc::Status SyncReceiveToServer(grpc::ServerContext* ctx, grpc::ServerReader<basepb::ReceiveMsg>* reader,
                                   basepb::ReceiveResponse* reply) override;
  grpc::Status InitWorkerPara(grpc::ServerContext* ctx, const basepb::ShopMsg* request,
                              basepb::ReplyResponse* reply) override;
  grpc::Status UpdateSystemTableToServer(grpc::ServerContext* ctx, const basepb::SystemMsg* request,
                                         basepb::ReplyResponse* reply) override;

 private:
  grpc::Status syncRows(const char* method, bool whole, grpc::ServerContext* ctx,
                        grpc::ServerReader<basepb::BaseSqlMsg>* reader, basepb::ReplyResponse* reply);
  Sim& sim_;
};

class UpdateLogServiceImpl final : public updatelog::UpdateLogService::Service {
 public:
  explicit UpdateLogServiceImpl(Sim& sim) : sim_(sim) {}

  grpc::Status Hello(grpc::ServerContext* ctx, const updatelog::LogRequest* request,
                     updatelog::LogReply* reply) override;
  grpc::Status Sync(grpc::ServerContext* ctx, grpc::ServerReader<updatelog::UpdateLogMsg>* reader,
                    updatelog::LogReply* reply) override;

 private:
  Sim& sim_;
};

class AutoIdServiceImpl final : public autoidproto::AutoIdService::Service {
 public:
  explicit AutoIdServiceImpl(Sim& sim) : sim_(sim) {}

  grpc::Status Sync(grpc::ServerContext* ctx, grpc::ServerReader<autoidproto::AutoIdMsg>* reader,
                    autoidproto::AutoIdMsgList* reply) override;

 private:
  Sim& sim_;
};

}  // namespace tenvo::syncserver
