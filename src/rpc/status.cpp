/*
 * Renders gRPC statuses as error text: StatusError builds the message and takes the code's name
 * from CodeName.
 */
#include "rpc/status.h"

#include <array>
#include <string>

namespace tenvo::rpc {

std::string CodeName(grpc::StatusCode code) {
  // Indexed by the numeric code, so the order must follow grpc::StatusCode: 14 gives
  // "Unavailable".
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",       "Canceled",          "Unknown",          "InvalidArgument", "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted",
      "FailedPrecondition",            "Aborted",          "OutOfRange",      "Unimplemented",
      "Internal", "Unavailable",       "DataLoss",         "Unauthenticated"};
  const int n = static_cast<int>(code);
  // Both bounds are tested because the enum may hold an unknown number; 17 gives "Code(17)".
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(n)]);
  return "Code(" + std::to_string(n) + ")";
}

Error StatusError(const grpc::Status& status) {
  if (status.ok()) return Error();
  return Error::New("rpc error: code = " + CodeName(status.error_code()) +
                    " desc = " + status.error_message());
}

}  // namespace tenvo::rpc
