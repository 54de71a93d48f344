// The configuration loader: merges command-line options, MODBUS_ environment variables, an
// optional configuration file and defaults, and decodes them into a Config.
//
//   auto configurator = NewConfigurator();
//   Loader& loader = configurator->Settings();
//   loader.SetEnvPrefix("modbus");
//   loader.AutomaticEnv();
//   loader.SetDefault("gateway", "127.0.0.1:9090");
//   loader.BindOptions(CommandLine());
//   if (Error err = configurator->LoadConfigFile("./agent.yaml")) ...;
//   Result<Config> config = configurator->AgentConfig();
//
// A key's value comes from the first of: an option given on the command line, the environment
// variable PREFIX_KEY (set and not empty), the configuration file, the default, the option's own
// default. The environment is consulted only for keys known from an option, a default or the file.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/config/arguments.h"
#include "agentkit/config/config.h"
#include "agentkit/config/config_formats.h"
#include "base/error.h"

namespace agentkit::config {

// Looks up an environment variable; nothing when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> ProcessEnvironment(const std::string& name);

class Loader {
 public:
  explicit Loader(Environment environment = ProcessEnvironment);

  void SetEnvPrefix(const std::string& prefix);
  void AutomaticEnv() { automaticEnv_ = true; }
  void SetDefault(const std::string& key, ConfigValue value);
  // Every option becomes a key; the option's value counts when it was given.
  void BindOptions(const OptionSet& options);

  void SetConfigName(std::string name) { configName_ = std::move(name); }
  // Made absolute against the working directory; an empty directory is ignored.
  void AddConfigPath(const std::string& directory);
  // Reads the first existing file named <name>.<extension> in the search directories, trying
  // directories in the order added and extensions in kConfigExtensions order.
  base::Error ReadInConfig();
  // Reads the file at `path` in the format `extension` names.
  base::Error ReadConfigFile(const std::string& path, std::string_view extension);

  std::optional<ConfigValue> Get(const std::string& key) const;
  std::string GetString(const std::string& key) const;
  // False also when the value is not a valid truth value.
  bool GetBool(const std::string& key) const;
  // Keys known from options, defaults and the configuration file.
  std::vector<std::string> AllKeys() const;
  // The path of the configuration file read; empty when none was.
  const std::string& ConfigFileRead() const { return configFileRead_; }
  // Keys of the configuration file that are neither options, nor defaults, nor `alsoKnown`;
  // sorted.
  std::vector<std::string> UnknownFileKeys(const std::vector<std::string>& alsoKnown) const;

 private:
  struct BoundOption {
    std::string value;
    bool changed;
  };

  Environment environment_;
  std::string envPrefix_;
  bool automaticEnv_ = false;
  std::map<std::string, ConfigValue> defaults_;
  std::map<std::string, BoundOption> options_;
  ConfigMap fileValues_;
  std::string configFileRead_;
  std::string configName_ = "config";
  std::vector<std::string> configPaths_;
};

// Refuses a gateway address that cannot work, naming it and why: a scheme gRPC does not resolve,
// a path on host:port, no port, a port outside 1..65535. Host names and IPv6 literals in brackets
// are fine, and so are gRPC's own target names: dns:[//authority/]host:port, ipv4: and ipv6:
// lists of host:port, and unix:path (a gateway on this host).
base::Error CheckGatewayAddress(std::string_view address);

// The host:port parts of a gateway address: itself, the one of a dns: target, or each of an
// ipv4: or ipv6: list; nothing for a unix: socket, which is on this host.
std::optional<std::vector<std::string_view>> GatewayHostPorts(std::string_view target);

class Configurator {
 public:
  explicit Configurator(Environment environment = ProcessEnvironment)
      : loader_(std::move(environment)) {}

  Loader& Settings() { return loader_; }
  // Loads the file at `path` and checks that it does not name another agent type. A file that
  // exists and has a supported extension is read itself; otherwise the file is searched for by
  // its name without the extension, in every supported format.
  base::Error LoadConfigFile(const std::string& path);
  // Decodes and validates the record; on failure no partial record is returned.
  base::Result<Config> AgentConfig() const;

 private:
  base::Error CheckAgentType(const std::string& expectedType) const;

  Loader loader_;
};

std::shared_ptr<Configurator> NewConfigurator(Environment environment = ProcessEnvironment);

}  // namespace agentkit::config
