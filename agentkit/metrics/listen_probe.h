// Why an address cannot be listened on, found by trying to: the HTTP server under the metrics
// endpoint reports only that it failed, and an operator needs the reason and the address.
//
//   if (const base::Error why = ListenProblem("127.0.0.1", "9102")) {
//     // why.Text() == "address already in use"
//   }
#pragma once

#include <string>

#include "base/error.h"

namespace agentkit::metrics {

// Binds and listens on host:port (host as given in host:port, IPv6 in brackets) and lets go at
// once. Empty when that works; otherwise the system's reason, in lower case.
base::Error ListenProblem(const std::string& host, const std::string& port);

}  // namespace agentkit::metrics
