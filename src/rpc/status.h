// How the outcome of a call reaches the jobs: a failed gRPC status becomes an
// Error whose text names the status code and carries the server's or the
// transport's message; a reply means success only when its message is
// exactly "ok".
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "util/error.h"

namespace tenvo::rpc {

// The status code as error texts name it: "Unavailable", "DeadlineExceeded",
// "Unauthenticated", ...; a code outside the known set gives "Code(n)".
std::string CodeName(grpc::StatusCode code);

// Empty for an OK status; otherwise
//   rpc error: code = Unavailable desc = failed to connect to all addresses
Error StatusError(const grpc::Status& status);

// The reply convention of the sync server: the message "ok", same case,
// nothing before or after it. The reply's code is never read.
template <class Reply>
bool IsOK(const Reply& reply) {
  return reply.message() == "ok";
}

}  // namespace tenvo::rpc
