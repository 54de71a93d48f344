// Program entry: command line, environment and configuration file become one validated agent
// configuration; then the agent runs until it is told to stop.
//
// Threads: this one becomes the supervisor; the runner starts the signal and watcher threads and
// the gateway thread, the only one that calls into gRPC, each link its handler thread, and the
// device factory one Modbus I/O thread per core. The README's "Design" section says what each
// does.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <iostream>
#include <string_view>

#include "agent/agent.h"
#include "agentkit/config/arguments.h"
#include "agentkit/config/configurator.h"
#include "agentkit/link/credentials.h"
#include "agentkit/link/runner.h"
#include "agentkit/metrics/metrics.h"
#include "agentkit/utils/descriptors.h"
#include "version.h"

namespace {

using agentkit::config::BaseArguments;
using agentkit::config::CommandLine;

// Start-up failures go to standard error with a date prefix and end the process with status 1;
// the structured logger does not exist yet.
[[noreturn]] void Fatal(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::cerr << fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n", fmt::localtime(now), message) << std::flush;
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, gRPC's included: only the supervisor's signal thread takes them.
  agentkit::link::BlockStopSignals();
  agentkit::utils::RaiseOpenFileLimit();
  auto configurator = agentkit::config::NewConfigurator();
  BaseArguments();
  agentkit::config::TlsArguments();
  agentkit::config::MetricsArguments();
  auto& loader = configurator->Settings();
  loader.SetEnvPrefix("modbus");
  loader.AutomaticEnv();
  loader.SetDefault("type", std::string("modbus.tcp"));
  loader.SetDefault("gateway", std::string("127.0.0.1:9090"));

  if (auto exitStatus = CommandLine().Parse(argc, argv, std::cout, std::cerr)) return *exitStatus;
  loader.BindOptions(CommandLine());

  std::cout << fmt::format("Version : {}\nCommit  : {}\nBuilt   : {}\n", VVersion, VCommit, VDate)
            << std::flush;
  if (loader.GetBool("version")) return 0;

  if (const std::string file = loader.GetString("config-file"); !file.empty()) {
    if (auto err = configurator->LoadConfigFile(file)) {
      Fatal(fmt::format("error loading config file: {}", err));
    }
  }
  const auto config = configurator->AgentConfig();
  if (!config) Fatal(fmt::format("agent configuration error: {}", config.error()));
  // Unusable TLS files stop the agent here rather than fail every dial.
  if (const auto credentials = agentkit::link::ChannelCredentialsFor(*config); !credentials) {
    Fatal(fmt::format("agent configuration error: {}", credentials.error()));
  }

  // Off unless asked for; an address that cannot be served stops the agent here.
  std::unique_ptr<agentkit::metrics::Endpoint> metrics;
  if (!config->metrics.empty()) {
    auto started = agentkit::metrics::Endpoint::Start(config->metrics);
    if (!started) Fatal(fmt::format("agent configuration error: {}", started.error()));
    metrics = std::move(*started);
    std::cout << fmt::format("Metrics : http://{}/metrics\n", metrics->Address()) << std::flush;
  }

  const auto supervisor = agentkit::link::NewSupervisor(*config);
  supervisor->Serve(agent::NewModbusAgent(), base::Context::Background());
  return 0;
}
