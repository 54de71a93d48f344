// Starting, sampling, restarting and stopping the rig.
#include "bench/rig.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/testing/child_process.h"
#include "bench/command_channel.h"
#include "bench/event_tap.h"
#include "bench/figures.h"
#include "bench/gateway_process.h"
#include "tools/gateway-sim/gateway_server.h"

namespace bench {

using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Enough for the gateway to hold what arrives in several seconds at full rate while the tap
// reads it; the history is only a buffer here.
constexpr std::size_t kHistory = 400'000;
// The agent closes every device before it exits, and re-dials after a back-off.
constexpr auto kAgentTimeout = 120s;

// Keeps the end of the output, where the last messages before a failure stand.
std::string Tail(const std::string& text, std::size_t size = 2000) {
  return text.size() <= size ? text : text.substr(text.size() - size);
}

}  // namespace

Rig::Rig(const RigOptions& options) : options_(options) {}

// Builds the parts in order of dependence: simulators, ledger, gateway, then the agent, which
// needs the gateway's address in its environment. On an early return the destructor of the
// half-built rig takes down whatever already exists, so each member it touches may still be null.
Result<std::unique_ptr<Rig>> Rig::Start(const RigOptions& options) {
  std::unique_ptr<Rig> rig(new Rig(options));
  if (options.devices > 0) {
    // Rounds up so that a partly filled address is still simulated: 10 devices at 4 units per
    // address need (10 + 3) / 4 = 3 addresses.
    const int addresses =
        options.unitsPerAddress > 0
            ? (options.devices + options.unitsPerAddress - 1) / options.unitsPerAddress
            : options.devices;
    auto simulators = Simulators::Start({.devices = addresses,
                                         .perProcess = options.devicesPerSimulator,
                                         .faultFile = options.faultFile,
                                         .units = options.unitsPerAddress,
                                         .maxConnections = options.unitsPerAddress > 0 ? 1 : 0,
                                         .counters = options.counters,
                                         .changingEvery = options.changingEvery,
                                         .delayMs = options.simulatorDelayMs,
                                         .concurrent = options.simulatorDelayMs > 0});
    if (!simulators) return Fail(simulators.error());
    rig->simulators_ = std::move(*simulators);
  }
  // Must come before the gateway starts, because both kinds of gateway are handed this ledger to
  // record into.
  rig->ledger_ = std::make_unique<Ledger>(options.devices, options.rateMs);
  // Port 0 lets the system choose a free port; the agent is given the address read back after the
  // start.
  if (Error err =
          options.gatewayProcess ? rig->StartGatewayProcess() : rig->StartGateway("127.0.0.1:0")) {
    return Fail(err);
  }
  // Taken just before the spawn, so times measured from it include starting the process.
  rig->agentStarted_ = std::chrono::system_clock::now();
  try {
    base::testing::ProcessOptions process;
    process.env = {{"MODBUS_ID", "bench-agent"},
                   {"MODBUS_TOKEN", "bench-token"},
                   {"MODBUS_GATEWAY", rig->gatewayAddress_}};
    // The agent's allocator settings, to compare them under the same load.
    if (const char* allocator = std::getenv("MALLOC_CONF"); allocator && *allocator) {
      process.env["MALLOC_CONF"] = allocator;
    }
    // Another build's agent under the same driver, to compare two builds in one sitting.
    const char* agent = std::getenv("BENCH_AGENT");
    // An empty BENCH_AGENT counts as unset and falls back to the built binary.
    rig->agent_ = std::make_unique<base::testing::ChildProcess>(
        agent && *agent ? agent : MODBUS_TCP_BINARY, process);
  } catch (const std::system_error& failure) {
    return Fail(Error::Format("cannot start modbus-tcp: {}", failure.what()));
  }
  if (Error err = rig->AwaitHello(0)) return Fail(err);
  return rig;
}

// The agent goes first, while the gateway can still serve it as it closes its devices. The tap
// reads from gateway_, so it is dropped before the gateway stops. An agent already stopped by the
// scenario makes the first step a no-op.
Rig::~Rig() {
  (void)StopAgent();
  tap_.reset();
  if (gateway_) gateway_->Stop();
  process_.reset();
}

// Used for the first start and again by RestartGateway, so it sets every member that depends on
// the server: tap, channel and address. A failed start returns before touching any of them, which
// lets the caller try again.
Error Rig::StartGateway(const std::string& listen) {
  auto gateway =
      gatewaysim::GatewayServer::Start({.listen = listen,
                                        .history_limit = kHistory,
                                        .update_answer_delay = options_.updateAnswerDelay});
  if (!gateway) return gateway.error();
  gateway_ = std::move(*gateway);
  // The callback holds a plain pointer to the ledger, so the ledger must outlive the tap. It does:
  // Start creates it once, a restart keeps it, and it is declared before tap_, hence destroyed
  // after it.
  tap_ = std::make_unique<EventTap>(
      *gateway_, [ledger = ledger_.get()](const auto& events) { ledger->Record(events); });
  serverChannel_ = ChannelOf(*gateway_);
  // channel_ does not own its target. It lets the rest of the rig send commands without knowing
  // which kind of gateway runs.
  channel_ = serverChannel_.get();
  gatewayAddress_ = gateway_->Address();
  return Error();
}

Error Rig::StartGatewayProcess() {
  auto process = GatewayProcess::Start({.updateAnswerDelay = options_.updateAnswerDelay}, *ledger_);
  if (!process) return process.error();
  process_ = std::move(*process);
  channel_ = process_.get();
  gatewayAddress_ = process_->Address();
  return Error();
}

// Waits in two steps, first for a command stream and then for the hello on it. Each step has its
// own kAgentTimeout, so the call can take up to twice that. The first error carries the agent's
// output, since an agent that died at startup shows up here as a missing stream.
Error Rig::AwaitHello(std::uint64_t afterStream) {
  const auto stream = channel_->WaitForStream(kAgentTimeout, afterStream);
  if (!stream) {
    return Error::Format("the agent opened no command stream: {}; agent output: {}", stream.error(),
                         Tail(agent_->Out() + agent_->Err()));
  }
  stream_ = *stream;
  const auto hello = channel_->WaitForAck({.stream = stream_}, kAgentTimeout);
  if (!hello) return Error::Format("no hello from the agent: {}", hello.error());
  return Error();
}

pid_t Rig::AgentPid() const { return agent_->Pid(); }

// Needs a rig started with at least one device, because simulators_ is dereferenced; without
// devices it is null.
Result<Registration> Rig::Register(const std::vector<Property>& properties,
                                   std::chrono::seconds connectFor) {
  std::vector<DeviceSetup> devices;
  const auto& addresses = simulators_->Addresses();
  const int units = options_.unitsPerAddress;
  for (int device = 0; device < options_.devices; ++device) {
    // With 4 units per address, device 9 gets address 9 / 4 = 2 and unit 9 % 4 + 1 = 2. Without
    // sharing, each device has its own address and unit 1.
    devices.push_back(
        {.address = addresses[static_cast<std::size_t>(units > 0 ? device / units : device)],
         .rateMs = options_.rateMs,
         .properties = properties,
         .maxReadGap = options_.maxReadGap,
         .unitId = units > 0 ? device % units + 1 : 1,
         .shareConnection = units > 0,
         .responseTimeoutMs = options_.responseTimeoutMs,
         .reportOnChange = options_.reportOnChange,
         .maxRequestsInFlight = options_.maxRequestsInFlight});
  }
  // The clock for connecting starts here, before the definitions are sent, so a slow definition
  // phase eats into connectFor.
  return RegisterDevices(*channel_, devices, std::chrono::steady_clock::now() + connectFor);
}

Error Rig::WaitAllOnline(std::chrono::milliseconds timeout) {
  const auto devices = static_cast<std::size_t>(options_.devices);
  if (ledger_->WaitForOnline(devices, timeout)) return Error();
  return Error::Format("{} of {} devices online after {} s", ledger_->Online(), devices,
                       std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
}

Error Rig::CatchUp() {
  if (process_) return process_->CatchUp(60s);
  return tap_->CatchUp(60s) ? Error() : Error::New("the ledger fell behind the gateway");
}

// Each tap counts only its own losses, so those of taps dropped by a restart are kept in a
// separate sum.
std::uint64_t Rig::EventsMissed() const { return missedByOldTaps_ + (tap_ ? tap_->Missed() : 0); }

// An unreadable agent fails the sample, whereas unreadable simulators or gateways just count 0 CPU
// seconds. The time is taken before the reads; as that holds for both samples of a window, the
// offset largely cancels out.
Result<Usage> Rig::Sample() const {
  Usage usage{.at = std::chrono::steady_clock::now()};
  auto agent = SampleProcess(agent_->Pid());
  if (!agent) return Fail(agent.error());
  usage.agent = *agent;
  if (simulators_) usage.simulatorCpuSeconds = CpuSeconds(simulators_->Pids());
  usage.gatewayApart = process_ != nullptr;
  // Without a gateway process this is the driver's own CPU, and driverCpuSeconds stays 0 so that
  // it is not counted twice.
  usage.gatewayCpuSeconds = CpuSeconds({process_ ? process_->Pid() : ::getpid()});
  if (process_) usage.driverCpuSeconds = CpuSeconds({::getpid()});
  return usage;
}

Result<std::int64_t> Rig::RestartGateway() {
  if (!gateway_) return Fail(Error::New("only the stand-in gateway restarts"));
  // Read while the old server still exists; the new one must listen on the same port because the
  // running agent keeps the address from its environment.
  const int port = gateway_->Port();
  const std::int64_t down = UnixMillisNow();
  // Stopping comes before catching up so that no new events arrive while the tap drains the rest.
  // The missed count must be read before the tap is dropped, and the tap and channel go before the
  // server they refer to. From then until StartGateway succeeds, channel_ must not be used.
  gateway_->Stop();
  if (!tap_->CatchUp(60s)) return Fail(Error::New("the ledger fell behind the stopped gateway"));
  missedByOldTaps_ += tap_->Missed();
  tap_.reset();
  serverChannel_.reset();
  gateway_.reset();
  ledger_->ForgetStates();
  // The old listener is closed by now; binding again can still lose a race with the kernel.
  Error started;
  // An Error is true on failure, so the loop ends at the first success. Fifty attempts 100 ms
  // apart give the port about 5 s to become free.
  for (int attempt = 0; attempt < 50; ++attempt) {
    started = StartGateway(fmt::format("127.0.0.1:{}", port));
    if (!started) break;
    std::this_thread::sleep_for(100ms);
  }
  if (started) return Fail(started);
  if (Error err = AwaitHello(0)) return Fail(err);
  return down;
}

// Safe to call twice: the first call drops agent_, so a later one, such as the destructor's,
// returns success at once.
Error Rig::StopAgent() {
  if (!agent_) return Error();
  agent_->Signal(SIGTERM);
  const int status = agent_->Wait(kAgentTimeout);
  Error failure;
  if (status != 0) {
    failure =
        Error::Format("the agent exited with status {}{}: {}", status,
                      agent_->TimedOut() ? " (killed after the timeout)" : "", Tail(agent_->Err()));
  }
  // Dropped after a bad exit too, but only once the message above has copied what it needs from
  // the process.
  agent_.reset();
  return failure;
}

// CPU times are running totals, so they are subtracted and divided by the window: 1 CPU second
// over 4 s is 25%. Memory, threads and descriptors are momentary values taken from the later
// sample alone.
double PrintUsage(const std::string& scenario, const Usage& before, const Usage& after) {
  const double window = std::chrono::duration<double>(after.at - before.at).count();
  const auto share = [&](double seconds) { return 100 * Share(seconds, window); };
  const double agentCpu = share(after.agent.cpuSeconds - before.agent.cpuSeconds);
  Figure(scenario + ".agent_cpu", agentCpu, "% of a core");
  Figure(scenario + ".simulator_cpu", share(after.simulatorCpuSeconds - before.simulatorCpuSeconds),
         "% of a core");
  Figure(scenario + ".gateway_cpu", share(after.gatewayCpuSeconds - before.gatewayCpuSeconds),
         after.gatewayApart ? "% of a core (the gateway process)"
                            : "% of a core (in-process gateway and driver)");
  if (after.gatewayApart) {
    Figure(scenario + ".driver_cpu", share(after.driverCpuSeconds - before.driverCpuSeconds),
           "% of a core (the bench driver: ledger and registration)");
  }
  Figure(scenario + ".agent_rss", after.agent.rssMiB, "MiB");
  Figure(scenario + ".agent_rss_anon", after.agent.rssAnonMiB, "MiB (private: RssAnon)");
  Figure(scenario + ".agent_peak_rss", after.agent.peakRssMiB, "MiB");
  Figure(scenario + ".agent_threads", static_cast<double>(after.agent.threads), "threads");
  Figure(scenario + ".agent_descriptors", static_cast<double>(after.agent.descriptors),
         "descriptors");
  return agentCpu;
}

}  // namespace bench
