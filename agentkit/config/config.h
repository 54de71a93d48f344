// Config: the validated agent configuration that start-up hands to the rest of the program.
#pragma once

#include <string>
#include <vector>

namespace agentkit::config {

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
  // Where it came from: the configuration file read (empty: none), and the keys in that file
  // the agent does not know (a misspelt key would otherwise fall back to its default unseen).
  std::string ConfigFile{};
  std::vector<std::string> UnknownKeys{};

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace agentkit::config
