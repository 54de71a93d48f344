// The host:port syntax of Modbus TCP peers.
#include "modbus/address.h"

#include <arpa/inet.h>

#include <charconv>

namespace modbus {

// The two branches only cut the text into host and port; both parts are checked once at the end,
// so "[]:502" and ":502" fail at the same place.
base::Result<HostPort> SplitHostPort(std::string_view address) {
  const auto invalid = [&] {
    return base::Fail(base::Error::Format("modbus: invalid address '{}', want host:port", address));
  };
  HostPort parts;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return invalid();
    }
    // For "[::1]:1502" close is 4: the host is the 3 characters from index 1, the port starts at
    // index 6.
    parts.host = address.substr(1, close - 1);
    parts.bracketed = true;
    port = address.substr(close + 2);
  } else {
    const std::size_t colon = address.find(':');
    // No port, or an IPv6 host without its brackets.
    if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
      return invalid();
    }
    parts.host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // from_chars takes a minus but no plus, so one plus is dropped here. "+-5" keeps its plus and
  // fails, rather than passing as -5.
  if (port.size() > 1 && port.front() == '+' && port[1] != '-') port.remove_prefix(1);
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), parts.port);
  // from_chars stops at the first non-digit without an error, so only the end check refuses "50x";
  // a number too large for the field sets the error.
  if (parts.host.empty() || port.empty() || error != std::errc() ||
      end != port.data() + port.size()) {
    return invalid();
  }
  return parts;
}

bool IsIpLiteral(const HostPort& parts) {
  if (parts.bracketed) {
    in6_addr parsed{};
    return inet_pton(AF_INET6, parts.host.c_str(), &parsed) == 1;
  }
  in_addr parsed{};
  return inet_pton(AF_INET, parts.host.c_str(), &parsed) == 1;
}

}  // namespace modbus
