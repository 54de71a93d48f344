// gRPC failures as errors: "rpc error: code = Unavailable desc = ..." with the code kept for
// callers that must tell a refusal (NOT_FOUND, FAILED_PRECONDITION) from a broken link.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace grpc {
class Status;
}

namespace agentkit::link {

class RpcError final : public base::ErrorDetail {
 public:
  RpcError(int code, std::string description) : code_(code), description_(std::move(description)) {}
  std::string Text() const override;
  int Code() const { return code_; }

 private:
  int code_;
  std::string description_;
};

// The name of a status code: Unavailable, NotFound, ...; the number for unknown codes.
std::string CodeName(int code);

// Empty for OK, except at the end of a stream, where an OK status means the peer ended it: that
// is reported as code Unknown with desc EOF.
base::Error StatusError(const grpc::Status& status, bool endOfStream = false);
base::Error StatusError(int code, std::string description);

// The status code behind an error, if it came from gRPC.
std::optional<int> RpcCode(const base::Error& err);

}  // namespace agentkit::link
