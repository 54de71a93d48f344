// Config: the validated agent configuration that start-up hands to the rest of the program.
#pragma once

#include <string>
#include <vector>

namespace agentkit::config {

struct Config {
  std::string id{};
  std::string type{};
  std::string token{};  // a credential: never logged
  std::string gateway{};
  bool debug = false;
  std::string controllerId{};
  std::string controllerSecret{};  // a credential: never logged
  // TLS to the gateway: on with a CA file; a client certificate and its key are optional.
  std::string caFile{};
  std::string certFile{};
  std::string keyFile{};
  // host:port to serve Prometheus metrics on; empty: no endpoint.
  std::string metrics{};
  // Where it came from: the configuration file read (empty: none), and the keys in that file
  // the agent does not know (a misspelt key would otherwise fall back to its default unseen).
  std::string configFile{};
  std::vector<std::string> unknownKeys{};

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace agentkit::config
