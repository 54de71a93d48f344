// Addresses of Modbus TCP peers: "host:port", with an IPv6 host in brackets ("[::1]:502"). The
// one parser of this syntax; callers apply their own rules to the parts (the client wants a port
// of 1..65535, a device's configuration an IP literal).
//
//   Result<HostPort> parts = SplitHostPort("10.0.0.5:502");   // {"10.0.0.5", false, 502}
//   if (parts && IsIpLiteral(*parts)) ...
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace modbus {

struct HostPort {
  std::string host;        // without the brackets
  bool bracketed = false;  // the host was written in brackets, as an IPv6 host must be
  std::int64_t port = 0;   // decimal, an optional sign allowed; its range is the caller's rule
};

// Fails with "modbus: invalid address '<address>', want host:port" when there is no port, the
// port is no decimal number, an unbracketed host holds a colon, or the host is empty.
base::Result<HostPort> SplitHostPort(std::string_view address);

// An IPv4 literal written without brackets, or an IPv6 literal written in them.
bool IsIpLiteral(const HostPort& parts);

}  // namespace modbus
