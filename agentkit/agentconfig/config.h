// Config: the validated agent configuration that start-up hands to the rest of the program.
#pragma once

#include <string>

namespace agentkit::agentconfig {

struct Config {
  std::string Id{};
  std::string Type{};
  std::string Token{};  // a credential: never logged
  std::string Gateway{};
  bool Debug = false;
  std::string ControllerId{};
  std::string ControllerSecret{};  // a credential: never logged
  // TLS to the gateway: on with a CA file; a client certificate and its key are optional.
  std::string CaFile{};
  std::string CertFile{};
  std::string KeyFile{};
  // host:port to serve Prometheus metrics on; empty: no endpoint.
  std::string Metrics{};

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace agentkit::agentconfig
