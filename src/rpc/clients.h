// The client of each service of the sync protocol, made over a connection
// (normally RPCConn): one method per call, in the shapes the jobs use.
//   unary          request in, reply or error out
//   client stream  open (a ClientStream), Send each request, CloseAndRecv
//   server stream  open with the request (a ServerStream), Recv until the end
// Every call takes the context it runs under (NewCallContext, or
// NewHelloContext for Hello); a stream keeps it for its lifetime. The clients
// hold nothing but the connection and may be shared between threads.
#pragma once

#include <memory>

#include <grpcpp/channel.h>

#include "auto_id/auto_id.grpc.pb.h"
#include "rpc/streams.h"
#include "syn_base_table/syn_base_table.grpc.pb.h"
#include "update_log/update_log.grpc.pb.h"
#include "util/error.h"

namespace tenvo::rpc {

namespace basepb = ::syn::base::table;
namespace logpb = ::updatelog;
namespace autoidpb = ::autoidproto;

template <class Request, class Reply>
using ClientStreamPtr = std::unique_ptr<ClientStream<Request, Reply>>;
template <class Reply>
using ServerStreamPtr = std::unique_ptr<ServerStream<Reply>>;

class SynBaseTableServiceClient {
 public:
  explicit SynBaseTableServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

  Result<basepb::NeedUpdateTablesMsg> GetNeedSyncTables(CallContext ctx, const basepb::CurVersionMsg& request);
  Result<ServerStreamPtr<basepb::BaseSqlMsg>> SyncToClient(CallContext ctx, const basepb::UpdateTableMsg& request);
  Result<ClientStreamPtr<basepb::BaseSqlMsg, basepb::ReplyResponse>> SyncToServer(CallContext ctx);
  Result<ClientStreamPtr<basepb::BaseSqlMsg, basepb::ReplyResponse>> SyncAllToServer(CallContext ctx);
  Result<ClientStreamPtr<basepb::CheckOutMsg, basepb::ReplyResponse>> SyncCheckOutToServer(CallContext ctx);
  Result<ClientStreamPtr<basepb::ReceiveMsg, basepb::ReceiveResponse>> SyncReceiveToServer(CallContext ctx);
  Result<basepb::ReplyResponse> InitWorkerPara(CallContext ctx, const basepb::ShopMsg& request);
  Result<basepb::ReplyResponse> UpdateSystemTableToServer(CallContext ctx, const basepb::SystemMsg& request);

 private:
  std::unique_ptr<basepb::SynBaseTableService::Stub> stub_;
};

class UpdateLogServiceClient {
 public:
  explicit UpdateLogServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

  Result<logpb::LogReply> Hello(CallContext ctx, const logpb::LogRequest& request);
  Result<ClientStreamPtr<logpb::UpdateLogMsg, logpb::LogReply>> Sync(CallContext ctx);

 private:
  std::unique_ptr<logpb::UpdateLogService::Stub> stub_;
};

class AutoIdServiceClient {
 public:
  explicit AutoIdServiceClient(std::shared_ptr<grpc::ChannelInterface> conn);

  Result<ClientStreamPtr<autoidpb::AutoIdMsg, autoidpb::AutoIdMsgList>> Sync(CallContext ctx);

 private:
  std::unique_ptr<autoidpb::AutoIdService::Stub> stub_;
};

}  // namespace tenvo::rpc
