// RPCConn: the one connection from the client to the sync server. TLS whose
// only trusted roots are the certificates of the configured PEM file, the
// server name "sync" expected whatever host the address names, and the call
// credentials of customCredential on every call. Creating the connection does
// not wait for the server: the transport connects in the background, and each
// call waits for or fails on it by itself.
//
// The connection is thread-safe and shared by every job; each call gets a
// ClientContext of its own (NewCallContext, NewHelloContext).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/security/credentials.h>

#include "rpc/credentials.h"
#include "util/error.h"

namespace tenvo::rpc {

// The name the server's certificate must carry.
inline constexpr const char* kServerName = "sync";
// The deadline of the start-up greeting; no other call has one.
inline constexpr std::chrono::seconds kHelloTimeout{3};

// The process-wide connection, set by InitRPC and shared by all jobs.
extern std::shared_ptr<grpc::Channel> RPCConn;

// Opens RPCConn to db::Config.SyncConfig.Server with the certificates of
// db::Config.Key.Pem, every call carrying the options' identity. Returns no error; on a failure it logs at the fatal
// level ("加载证书失败 " or "连接不到远程grpc服务器: " followed by the error
// text) and the process ends with status 1.
Error InitRPC(const util::ServiceOptions& options);

// Lets go of RPCConn. The connection closes once the service clients made on
// it are gone as well; calls through RPCConn itself fail from now on.
void CloseRPC();

// What InitRPC does, without ending the process: the connection, or an error
// whose text is the whole fatal message.
Result<std::shared_ptr<grpc::Channel>> NewRPCConn(const std::string& server, const std::string& pemPath,
                                                  const CallMetadata& metadata);

// The TLS transport credentials with the certificates of the PEM file as the
// only trusted roots. A file that cannot be read, or holds no certificate,
// gives an error: "open <path>: <reason>", "read <path>: <reason>" or
// "credentials: failed to append certificates".
Result<std::shared_ptr<grpc::ChannelCredentials>> LoadTLSCredentials(const std::string& pemPath);

// Creates the connection to server ("host:port", "[v6-address]:port") with
// the TLS credentials and customCredential carrying metadata. Fails only on an unusable
// address; an unreachable server shows in the first call.
Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& server,
                                           const std::shared_ptr<grpc::ChannelCredentials>& tls,
                                           const CallMetadata& metadata);

// A fresh context for one call, without deadline.
std::unique_ptr<grpc::ClientContext> NewCallContext();
// A fresh context for the start-up greeting Hello: deadline kHelloTimeout
// from now.
std::unique_ptr<grpc::ClientContext> NewHelloContext();

}  // namespace tenvo::rpc
