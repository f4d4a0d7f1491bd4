/*
 * Turns each remote method into a call on a generated gRPC stub. Unary methods go through unary(),
 * which blocks until the status is in; client streams go through clientStream(), which returns an
 * open stream for the caller to feed and close; the one server stream is opened in place. The stub
 * is made once, in the constructor, and a null connection leaves it null, so such a client answers
 * with the kMsgNoConn error. Errors travel in the Result, beside an empty reply or a null stream.
 */
#include "rpc/clients.h"

namespace tenvo::rpc {

namespace {

const char* const kMsgNoConn = "rpc: the connection is not open";

// The stub shares ownership of the connection, so a client keeps it open even after RPCConn is
// reset. A client made from a null connection stays unusable when a connection is opened later; it
// has to be made again.
template <class Stub>
std::unique_ptr<Stub> newStub(const std::shared_ptr<grpc::ChannelInterface>& conn) {
  if (!conn) return nullptr;
  return std::make_unique<Stub>(conn);
}

// A unary call: call(stub, ctx, reply) returns the status.
template <class Reply, class Stub, class Call>
Result<Reply> unary(Stub* stub, CallContext ctx, Call call) {
  // A null context is reported with the same text as a missing connection.
  if (!stub || !ctx) return {Reply(), Error::New(kMsgNoConn)};
  Reply reply;
  const grpc::Status status = call(*stub, ctx.get(), &reply);
  // Whatever the failed call left in reply is dropped; the caller gets a default-constructed one
  // with the error.
  if (!status.ok()) return {Reply(), StatusError(status)};
  return {std::move(reply), Error()};
}

// Opening a client stream: the call starts on the stub's connection; a
// failure to reach the server shows in Send and CloseAndRecv.
template <class Request, class Reply, class Stub, class Open>
Result<ClientStreamPtr<Request, Reply>> clientStream(Stub* stub, CallContext ctx, Open open) {
  if (!stub || !ctx) return {nullptr, Error::New(kMsgNoConn)};
  // The constructor runs the opener at once and does not keep it, so capturing by reference is
  // enough. The context moves into the stream because gRPC needs it until the call has finished.
  auto stream = std::make_unique<ClientStream<Request, Reply>>(
      std::move(ctx), [&](grpc::ClientContext* c, Reply* reply) { return open(*stub, c, reply); });
  return {std::move(stream), Error()};
}

}  // namespace

SynBaseTableServiceClient::SynBaseTableServiceClient(std::shared_ptr<grpc::ChannelInterface> conn)
    : stub_(newStub<basepb::SynBaseTableService::Stub>(conn)) {}

Result<basepb::NeedUpdateTablesMsg> SynBaseTableServiceClient::GetNeedSyncTables(
    CallContext ctx, const basepb::CurVersionMsg& request) {
  // Only the reply type is named; the stub and lambda types are deduced. Capturing request by
  // reference works because unary() returns after the call has ended.
  return unary<basepb::NeedUpdateTablesMsg>(stub_.get(), std::move(ctx), [&](auto& stub, auto* c, auto* reply) {
    return stub.GetNeedSyncTables(c, request, reply);
  });
}

Result<ServerStreamPtr<basepb::BaseSqlMsg>> SynBaseTableServiceClient::SyncToClient(
    CallContext ctx, const basepb::UpdateTableMsg& request) {
  // Tested here because this method does not pass through the helpers; without it the opener would
  // dereference a null stub_.
  if (!stub_ || !ctx) return {nullptr, Error::New(kMsgNoConn)};
  // The request is used while the stream is being constructed, so the caller's object need not
  // outlive this method.
  auto stream = std::make_unique<ServerStream<basepb::BaseSqlMsg>>(
      std::move(ctx), [&](grpc::ClientContext* c) { return stub_->SyncToClient(c, request); });
  return {std::move(stream), Error()};
}

Result<ClientStreamPtr<basepb::BaseSqlMsg, basepb::ReplyResponse>> SynBaseTableServiceClient::SyncToServer(
    CallContext ctx) {
  return clientStream<basepb::BaseSqlMsg, basepb::ReplyResponse>(
      stub_.get(), std::move(ctx), [](auto& stub, auto* c, auto* reply) { return stub.SyncToServer(c, reply); });
}

// Same request and reply types as SyncToServer, so the compiler would not notice if the two stub
// calls were swapped.
Result<ClientStreamPtr<basepb::BaseSqlMsg, basepb::ReplyResponse>> SynBaseTableServiceClient::SyncAllToServer(
    CallContext ctx) {
  return clientStream<basepb::BaseSqlMsg, basepb::ReplyResponse>(
      stub_.get(), std::move(ctx), [](auto& stub, auto* c, auto* reply) { return stub.SyncAllToServer(c, reply); });
}

Result<ClientStreamPtr<basepb::CheckOutMsg, basepb::ReplyResponse>>
SynBaseTableServiceClient::SyncCheckOutToServer(CallContext ctx) {
  return clientStream<basepb::CheckOutMsg, basepb::ReplyResponse>(
      stub_.get(), std::move(ctx),
      [](auto& stub, auto* c, auto* reply) { return stub.SyncCheckOutToServer(c, reply); });
}

Result<ClientStreamPtr<basepb::ReceiveMsg, basepb::ReceiveResponse>>
SynBaseTableServiceClient::SyncReceiveToServer(CallContext ctx) {
  return clientStream<basepb::ReceiveMsg, basepb::ReceiveResponse>(
      stub_.get(), std::move(ctx),
      [](auto& stub, auto* c, auto* reply) { return stub.SyncReceiveToServer(c, reply); });
}

// An empty error means only that the call ended with an OK status; the reply is handed on unread,
// for the caller to judge.
Result<basepb::ReplyResponse> SynBaseTableServiceClient::InitWorkerPara(CallContext ctx,
                                                                        const basepb::ShopMsg& request) {
  return unary<basepb::ReplyResponse>(stub_.get(), std::move(ctx), [&](auto& stub, auto* c, auto* reply) {
    return stub.InitWorkerPara(c, request, reply);
  });
}

Result<basepb::ReplyResponse> SynBaseTableServiceClient::UpdateSystemTableToServer(
    CallContext ctx, const basepb::SystemMsg& request) {
  return unary<basepb::ReplyResponse>(stub_.get(), std::move(ctx), [&](auto& stub, auto* c, auto* reply) {
    return stub.UpdateSystemTableToServer(c, request, reply);
  });
}

UpdateLogServiceClient::UpdateLogServiceClient(std::shared_ptr<grpc::ChannelInterface> conn)
    : stub_(newStub<logpb::UpdateLogService::Stub>(conn)) {}

// No deadline is set here: it comes with the context, three seconds from its creation with
// NewHelloContext.
Result<logpb::LogReply> UpdateLogServiceClient::Hello(CallContext ctx, const logpb::LogRequest& request) {
  return unary<logpb::LogReply>(stub_.get(), std::move(ctx), [&](auto& stub, auto* c, auto* reply) {
    return stub.Hello(c, request, reply);
  });
}

Result<ClientStreamPtr<logpb::UpdateLogMsg, logpb::LogReply>> UpdateLogServiceClient::Sync(CallContext ctx) {
  return clientStream<logpb::UpdateLogMsg, logpb::LogReply>(
      stub_.get(), std::move(ctx), [](auto& stub, auto* c, auto* reply) { return stub.Sync(c, reply); });
}

AutoIdServiceClient::AutoIdServiceClient(std::shared_ptr<grpc::ChannelInterface> conn)
    : stub_(newStub<autoidpb::AutoIdService::Stub>(conn)) {}

// The requests go out one by one through Send, and the single AutoIdMsgList arrives from
// CloseAndRecv.
Result<ClientStreamPtr<autoidpb::AutoIdMsg, autoidpb::AutoIdMsgList>> AutoIdServiceClient::Sync(CallContext ctx) {
  return clientStream<autoidpb::AutoIdMsg, autoidpb::AutoIdMsgList>(
      stub_.get(), std::move(ctx), [](auto& stub, auto* c, auto* reply) { return stub.Sync(c, reply); });
}

}  // namespace tenvo::rpc
