// gRPC status codes by their canonical names (NOT_FOUND, UNAVAILABLE, ...), so that scenarios,
// the command line and tests name the answers the sim gives without including grpcpp.
//
//   RpcStatus refusal{*ParseStatusCode("NOT_FOUND"), "unknown agent"};
//   StatusCodeName(14);   // "UNAVAILABLE"
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace gatewaysim {

// A status the sim answers a call or a stream with; code 0 is OK.
struct RpcStatus {
  int code = 0;
  std::string message{};

  bool Ok() const { return code == 0; }
  friend bool operator==(const RpcStatus&, const RpcStatus&) = default;
};

// The canonical name of a code; the number as text for codes outside 0..16.
std::string StatusCodeName(int code);

// A code by canonical name in any letter case ("not_found" too) or by number 0..16.
base::Result<int> ParseStatusCode(std::string_view text);

// "OK" or e.g. NOT_FOUND "unknown agent".
std::string Describe(const RpcStatus& status);

}  // namespace gatewaysim
