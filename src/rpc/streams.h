// The two streaming call shapes as the jobs use them. A client stream sends
// any number of requests, then closes its side and waits for the one reply
// (Send, CloseAndRecv). A server stream was opened with its one request and
// yields replies until the server ends it (Recv, RecvAll). Failures come back
// as Error values with the call's status (see status.h).
//
// A stream owns the context of its call and belongs to the job that opened
// it; it is not shared between threads.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>

#include "rpc/status.h"
#include "util/error.h"

namespace tenvo::rpc {

using CallContext = std::unique_ptr<grpc::ClientContext>;

template <class Request, class Reply>
class ClientStream {
 public:
  // open starts the call on the context, with the reply to fill.
  using Opener = std::function<std::unique_ptr<grpc::ClientWriter<Request>>(grpc::ClientContext*, Reply*)>;

  ClientStream(CallContext ctx, const Opener& open) : ctx_(std::move(ctx)), writer_(open(ctx_.get(), &reply_)) {}
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  // Sends one request. When the stream is already broken the error is "EOF";
  // the call's own status then comes from CloseAndRecv.
  Error Send(const Request& request) {
    if (closed_) return Error::New("send on a closed stream");
    if (!writer_->Write(request)) return Error::New("EOF");
    return Error();
  }

  // Closes the sending side and waits for the reply, or the call's error.
  Result<Reply> CloseAndRecv() {
    if (closed_) return {Reply(), Error::New("stream already closed")};
    closed_ = true;
    writer_->WritesDone();
    const grpc::Status status = writer_->Finish();
    if (!status.ok()) return {Reply(), StatusError(status)};
    return {reply_, Error()};
  }

  // Abandons the call without closing the sending side: the server sees the
  // call cancelled, never a clean end of the requests, so it must not act on
  // those it has received. Nothing more can be sent or received.
  void Cancel() {
    if (closed_) return;
    closed_ = true;
    ctx_->TryCancel();
    writer_->Finish();
  }

 private:
  CallContext ctx_;
  Reply reply_;
  std::unique_ptr<grpc::ClientWriter<Request>> writer_;
  bool closed_ = false;
};

template <class Reply>
class ServerStream {
 public:
  // The request has been sent and the sending side closed by the time the
  // reader exists.
  ServerStream(CallContext ctx, std::function<std::unique_ptr<grpc::ClientReader<Reply>>(grpc::ClientContext*)> open)
      : ctx_(std::move(ctx)), reader_(open(ctx_.get())) {}
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // The next reply; no value and no error once the server has ended the
  // stream; the call's error when it failed.
  Result<std::optional<Reply>> Recv() {
    if (ended_) return {std::nullopt, ending_};
    Reply reply;
    if (reader_->Read(&reply)) return {std::move(reply), Error()};
    ended_ = true;
    ending_ = StatusError(reader_->Finish());
    return {std::nullopt, ending_};
  }

  // Abandons the call before its end: the server sees it cancelled. Nothing
  // more can be received.
  void Cancel() {
    if (ended_) return;
    ended_ = true;
    ctx_->TryCancel();
    ending_ = StatusError(reader_->Finish());
  }

 private:
  CallContext ctx_;
  std::unique_ptr<grpc::ClientReader<Reply>> reader_;
  bool ended_ = false;
  Error ending_;
};

// Reads the stream to its end. On an error the replies received before it
// come back with it.
template <class Reply>
Result<std::vector<Reply>> RecvAll(ServerStream<Reply>& stream) {
  std::vector<Reply> replies;
  for (;;) {
    auto [reply, err] = stream.Recv();
    if (err) return {std::move(replies), err};
    if (!reply) return {std::move(replies), Error()};
    replies.push_back(std::move(*reply));
  }
}

}  // namespace tenvo::rpc
