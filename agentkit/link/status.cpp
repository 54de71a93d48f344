// Status codes and their names.
#include "agentkit/link/status.h"

#include <fmt/format.h>
#include <grpcpp/support/status.h>

#include <array>

namespace agentkit::link {

std::string CodeName(int code) {
  // Indexed by the numeric gRPC code, so the order must not change: 5 gives NotFound, 14 gives
  // Unavailable.
  static constexpr std::array<const char*, 17> kNames = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // Codes arrive as plain ints and may lie outside the table: 17 becomes "Code(17)" and -1 becomes
  // "Code(-1)".
  if (code >= 0 && code < static_cast<int>(kNames.size())) return kNames[code];
  return fmt::format("Code({})", code);
}

std::string RpcError::Text() const {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(code_), description_);
}

base::Error StatusError(int code, std::string description) {
  return base::Error(std::make_shared<RpcError>(code, std::move(description)));
}

// An OK status gives an empty error, which callers test as false to mean success.
base::Error StatusError(const grpc::Status& status, bool endOfStream) {
  if (status.ok())
    return endOfStream ? StatusError(grpc::StatusCode::UNKNOWN, "EOF") : base::Error();
  return StatusError(status.error_code(), status.error_message());
}

// Errors of another kind, and those built from plain text, give nullopt, so a comparison with a
// code is simply false.
std::optional<int> RpcCode(const base::Error& err) {
  if (const auto* rpc = err.As<RpcError>()) return rpc->Code();
  return std::nullopt;
}

}  // namespace agentkit::link
