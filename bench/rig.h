// The benchmark rig: a gateway with a ledger of what it receives, the real modbus-tcp agent as a
// child process, and the simulated devices. The gateway is either the stand-in gateway in this
// process, which tests and scenarios can drive through Gateway(), or the lean gateway in a
// process of its own (gateway_process.h), which costs the least CPU per call and is measured
// apart from this driver. Tearing down stops
// the agent first, with SIGTERM, so that it closes its devices as in production.
//
//   auto rig = Rig::Start({.devices = 2000, .rateMs = 1000});
//   (*rig)->Register(10);                        // 10 holding registers per device, then connect
//   Usage before = (*rig)->Sample();  ...  PrintUsage("many_devices", before, (*rig)->Sample());
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "bench/ledger.h"
#include "bench/proc_stats.h"
#include "bench/registration.h"
#include "bench/simulators.h"

namespace gatewaysim {
class GatewayServer;
}
namespace base::testing {
class ChildProcess;
}

namespace bench {

class CommandChannel;
class EventTap;
class GatewayProcess;

struct RigOptions {
  int devices = 0;  // 0: no simulator
  std::int64_t rateMs = 1000;
  int devicesPerSimulator = 65535;
  std::string faultFile{};
  std::optional<int> maxReadGap{};  // merged reads; none: one request per item
  // Devices behind one address, as behind a serial gateway: units 1..N of each simulated device,
  // which accepts one connection, share it ("shareConnection"); 0: a device per address.
  int unitsPerAddress = 0;
  std::optional<int> responseTimeoutMs{};  // none: the device's default
  bool reportOnChange = false;             // "reportOnChange", sent only when true
  int counters = 1;                        // see SimulatorOptions
  int changingEvery = 1;
  // How late the gateway answers value updates, as a slow one does; 0: at once.
  std::chrono::milliseconds updateAnswerDelay{0};
  // A device far away: each answer this late, several answered at once (see SimulatorOptions).
  int simulatorDelayMs = 0;
  std::optional<int> maxRequestsInFlight{};  // none: the key is not sent
  // The lean gateway in its own process instead of the stand-in gateway in this one.
  bool gatewayProcess = false;
};

// Process accounting of the three parties at one moment.
struct Usage {
  std::chrono::steady_clock::time_point at{};
  ProcessSample agent{};
  double simulatorCpuSeconds = 0;
  // The gateway process's; with the gateway in this process, this process's: gateway and driver.
  double gatewayCpuSeconds = 0;
  bool gatewayApart = false;    // the gateway has a process of its own
  double driverCpuSeconds = 0;  // this process, when the gateway is apart
};

class Rig {
 public:
  // Returns once the agent's command stream is open and its hello acknowledged.
  static base::Result<std::unique_ptr<Rig>> Start(const RigOptions& options);
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  // The stand-in gateway; only without RigOptions::gatewayProcess.
  gatewaysim::GatewayServer& Gateway() { return *gateway_; }
  Ledger& Book() { return *ledger_; }
  Simulators& Devices() { return *simulators_; }
  pid_t AgentPid() const;
  // When the agent process was spawned.
  std::chrono::system_clock::time_point AgentStarted() const { return agentStarted_; }

  // Registers every device with `properties` at the rig's rate, and connects them; connects
  // stop being sent after `connectFor` (see RegisterDevices).
  base::Result<Registration> Register(const std::vector<Property>& properties,
                                      std::chrono::seconds connectFor);
  // Waits until every device is online, at most `timeout`; an error names how many are not.
  base::Error WaitAllOnline(std::chrono::milliseconds timeout);
  // Everything the gateway received so far has reached the ledger.
  base::Error CatchUp();
  // Events the gateways' histories dropped before the ledger saw them; counts are incomplete
  // when this is not 0.
  std::uint64_t EventsMissed() const;

  base::Result<Usage> Sample() const;

  // Stops the gateway and starts a new one on the same port, as a gateway restart; the agent
  // must dial again by itself. Returns the Unix milliseconds at which the old gateway began to
  // stop, once everything it received has reached the ledger and the agent's new stream is open
  // and greeted. The devices are then unknown to the agent and must be registered again. Only
  // the stand-in gateway restarts.
  base::Result<std::int64_t> RestartGateway();

  // Stops the agent with SIGTERM; an error when it does not exit with status 0 in time.
  base::Error StopAgent();

 private:
  explicit Rig(const RigOptions& options);
  base::Error StartGateway(const std::string& listen);
  base::Error StartGatewayProcess();
  base::Error AwaitHello(std::uint64_t afterStream);

  const RigOptions options_;
  std::unique_ptr<Simulators> simulators_;
  std::unique_ptr<Ledger> ledger_;
  std::unique_ptr<gatewaysim::GatewayServer> gateway_;
  std::unique_ptr<EventTap> tap_;
  std::unique_ptr<GatewayProcess> process_;
  // The gateway's command side: a channel to gateway_, or process_.
  std::unique_ptr<CommandChannel> serverChannel_;
  CommandChannel* channel_ = nullptr;
  std::string gatewayAddress_;
  std::uint64_t missedByOldTaps_ = 0;
  std::unique_ptr<base::testing::ChildProcess> agent_;
  std::uint64_t stream_ = 0;
  std::chrono::system_clock::time_point agentStarted_{};
};

// Prints the agent's CPU share, memory, threads and descriptors over the window from `before`
// to `after`, and beside it the CPU shares of the simulator and of the gateway,
// so that a reader sees which side was the bottleneck. Shares are of one core.
// Prints the figures; returns the agent's CPU over the window, in % of a core.
double PrintUsage(const std::string& scenario, const Usage& before, const Usage& after);

}  // namespace bench
