// Many devices polled at once: 2,000 devices with 10 items each every second (many_devices),
// 10,000 such devices with merged reads, reporting every value (many_devices_merged) or only
// what changed (many_devices_on_change), 2,000 of them with a gateway that answers each update 3 s
// late (slow_gateway), 10,000 devices with one item every 10 seconds
// (many_connections), and 100 devices behind one address that accepts a single connection,
// sharing it (shared_connection), or 20 of them, one of which never answers
// (shared_connection_silent_unit). Whether every device comes online, the share of cycles that
// kept the rate (actual_rate in last_poll equal to the rate), and what the agent costs meanwhile.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "bench/fault_file.h"
#include "bench/figures.h"
#include "bench/rig.h"
#include "bench/scenarios.h"

namespace bench {
namespace {

using base::Error;
using namespace std::chrono_literals;

// Besides one per device: gRPC, pipes, the log.
constexpr int kAgentSpareDescriptors = 256;
// An overloaded agent connects slowly: beyond this the measurement goes on with the devices
// connected so far.
constexpr auto kConnectFor = 120s;

struct Fleet {
  std::string name;
  int devices = 0;
  int items = 0;
  std::int64_t rateMs = 0;
  std::chrono::seconds window{};
  std::optional<int> maxReadGap{};
  int unitsPerAddress = 0;  // devices behind one address, sharing its connection
  std::optional<int> responseTimeoutMs{};
  int silentUnit = 0;  // a unit that never answers; 0: none
  bool reportOnChange = false;
  int counters = 1;  // the simulator's live values, see SimulatorOptions
  int changingEvery = 1;
  std::chrono::milliseconds updateAnswerDelay{0};  // a slow gateway's
};

// Devices per simulator process that the hard descriptor limit allows; an error when the agent
// could not hold a connection per device.
base::Result<int> DevicesPerSimulator(int devices) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return base::Fail(Error::New("cannot read RLIMIT_NOFILE"));
  }
  const auto hard = static_cast<long long>(std::min<rlim_t>(limit.rlim_max, 1 << 30));
  if (hard < devices + kAgentSpareDescriptors) {
    return base::Fail(Error::Format(
        "the hard RLIMIT_NOFILE is {}, and {} devices need {} descriptors in the agent", hard,
        devices, devices + kAgentSpareDescriptors));
  }
  return static_cast<int>(std::max(1LL, (hard - kSimulatorSpareDescriptors) / 2));
}

// Registers every device and prints how that went; the devices that connected.
base::Result<std::size_t> RegisterFleet(const Fleet& fleet, Rig& rig) {
  Figure(fleet.name + ".devices", fleet.devices, "devices");
  auto registration = rig.Register(HoldingRegisters(fleet.items), kConnectFor);
  if (!registration) return base::Fail(registration.error());
  RemarkOnRegistration(fleet.name, *registration);
  const double registered =
      std::chrono::duration<double>(registration->lastAck - registration->firstThingSent).count();
  Figure(fleet.name + ".registration", registered, "s (first Thing to last ack)");
  Figure(fleet.name + ".registration_connects",
         std::chrono::duration<double>(registration->lastAck - registration->readyAck).count(),
         "s of it (READY's ack to the last connect's)");
  Figure(fleet.name + ".connected", static_cast<double>(registration->connected), "devices");
  (void)rig.Book().WaitForOnline(registration->connected, 60s);
  Figure(fleet.name + ".online", static_cast<double>(rig.Book().Online()), "devices");
  return registration->connected;
}

// Polls for the fleet's window and prints its figures; the agent's CPU per cycle, in µs.
base::Result<double> MeasureFleet(const Fleet& fleet, Rig& rig, std::size_t connected) {
  std::this_thread::sleep_for(2s);
  if (Error err = rig.CatchUp()) return base::Fail(err);
  const auto before = rig.Sample();
  const Ledger::Totals counted = rig.Book().Snapshot();
  if (!before) return base::Fail(before.error());
  std::this_thread::sleep_for(fleet.window);
  const auto after = rig.Sample();
  if (Error err = rig.CatchUp()) return base::Fail(err);
  const Ledger::Totals total = rig.Book().Snapshot();
  if (!after) return base::Fail(after.error());

  const double seconds = std::chrono::duration<double>(after->at - before->at).count();
  const auto cycles = static_cast<double>(total.cycles - counted.cycles);
  Figure(fleet.name + ".cycles", cycles, "cycles");
  const double expected =
      static_cast<double>(connected) * seconds * 1000 / static_cast<double>(fleet.rateMs);
  Figure(fleet.name + ".cycles_expected", expected,
         "cycles (connected devices, one cycle per period)");
  Figure(fleet.name + ".cycles_on_time",
         100 * Share(static_cast<double>(total.onTime - counted.onTime), cycles),
         "% (actual_rate equal to the rate)");
  Figure(fleet.name + ".cycles_failed", static_cast<double>(total.failed - counted.failed),
         "cycles");
  Figure(fleet.name + ".values_per_cycle",
         Share(static_cast<double>(total.itemValues - counted.itemValues), cycles),
         "property values per cycle");
  const double agentCpu = PrintUsage(fleet.name, *before, *after);
  // Per cycle, so that runs compare when not every device connected in time. A fleet that
  // reports on change polls cycles it never reports: those count as the cycles it polled.
  const double polled = fleet.reportOnChange ? expected : cycles;
  const double agentCpuPerCycle = 1e4 * agentCpu * seconds / std::max(polled, 1.0);
  Figure(fleet.name + ".agent_cpu_per_cycle", agentCpuPerCycle, "µs");
  return agentCpuPerCycle;
}

// The agent's CPU per cycle over the window, in µs; nothing when the fleet could not run here.
base::Result<std::optional<double>> RunFleet(const Fleet& fleet) {
  const auto perSimulator = DevicesPerSimulator(fleet.devices);
  if (!perSimulator) {
    Remark(fleet.name, "skipped: " + perSimulator.error().Text());
    return std::nullopt;
  }
  auto faults = FaultFile::Create();
  if (!faults) return base::Fail(faults.error());
  if (fleet.silentUnit != 0) {
    if (Error err = faults->Write(fmt::format("silent-unit={}\n", fleet.silentUnit)))
      return base::Fail(err);
  }
  auto rig = Rig::Start({.devices = fleet.devices,
                         .rateMs = fleet.rateMs,
                         .devicesPerSimulator = *perSimulator,
                         .faultFile = faults->Path(),
                         .maxReadGap = fleet.maxReadGap,
                         .unitsPerAddress = fleet.unitsPerAddress,
                         .responseTimeoutMs = fleet.responseTimeoutMs,
                         .reportOnChange = fleet.reportOnChange,
                         .counters = fleet.counters,
                         .changingEvery = fleet.changingEvery,
                         .updateAnswerDelay = fleet.updateAnswerDelay,
                         .gatewayProcess = true});
  if (!rig) return base::Fail(rig.error());
  const auto connected = RegisterFleet(fleet, **rig);
  if (!connected) return base::Fail(connected.error());
  const auto agentCpuPerCycle = MeasureFleet(fleet, **rig, *connected);
  if (!agentCpuPerCycle) return base::Fail(agentCpuPerCycle.error());
  if (Error err = (*rig)->StopAgent()) return base::Fail(err);
  if (fleet.unitsPerAddress == 0) return *agentCpuPerCycle;
  const auto connections = (*rig)->Devices().Stop();
  if (!connections) return base::Fail(connections.error());
  Figure(fleet.name + ".connections_accepted", static_cast<double>(connections->accepted),
         "connections (one per address when shared)");
  Figure(fleet.name + ".connections_refused", static_cast<double>(connections->refused),
         "connections");
  return *agentCpuPerCycle;
}

Fleet MergedFleet(std::string name, const BenchContext& context) {
  return {.name = std::move(name),
          .devices = context.Scaled(10000),
          .items = 10,
          .rateMs = 1000,
          .window = 30s,
          .maxReadGap = 0};
}

// The error of a fleet that could not run, success otherwise.
Error Ran(const base::Result<std::optional<double>>& run) { return run ? Error() : run.error(); }

}  // namespace

Error RunManyDevices(BenchContext& context) {
  return Ran(RunFleet({.name = "many_devices",
                       .devices = context.Scaled(2000),
                       .items = 10,
                       .rateMs = 1000,
                       .window = 30s}));
}

// The same 10 contiguous items per device as many_devices, read with one request per device.
Error RunManyDevicesMerged(BenchContext& context) {
  const auto agentCpu = RunFleet(MergedFleet("many_devices_merged", context));
  if (agentCpu && *agentCpu) context.mergedFleetCpuPerCycle = **agentCpu;
  return Ran(agentCpu);
}

// The merged fleet reporting on change while a tenth of its registers change each second, as
// `fleet`'s simulators change them; its agent CPU per cycle beside the every-value run's.
Error RunOnChange(BenchContext& context, Fleet fleet) {
  fleet.reportOnChange = true;
  const auto agentCpu = RunFleet(fleet);
  if (agentCpu && *agentCpu && context.mergedFleetCpuPerCycle) {
    Figure(fleet.name + ".agent_cpu_over_every_value",
           Share(**agentCpu, *context.mergedFleetCpuPerCycle),
           "of many_devices_merged's agent CPU per cycle (goal: at most 0.33)");
  }
  return Ran(agentCpu);
}

// One of each device's 10 registers changes each second (the simulator's counter in register 0):
// every device still sends an update per cycle, with one value instead of ten.
Error RunManyDevicesOnChange(BenchContext& context) {
  return RunOnChange(context, MergedFleet("many_devices_on_change", context));
}

// All 10 registers of one device in ten change each second, the others hold still: a tenth of
// the registers again, but only a tenth of the devices has anything to send.
Error RunManyDevicesOnChangeSpread(BenchContext& context) {
  Fleet fleet = MergedFleet("many_devices_on_change_spread", context);
  fleet.counters = fleet.items;
  fleet.changingEvery = 10;
  return RunOnChange(context, fleet);
}

// The merged fleet's devices, a fifth as many, with a gateway that answers every update 3 s late:
// each device waits for the answer before its next cycle, so the cycles come about every 3 s and
// what is in flight stays one call per device, whatever the gateway's pace.
Error RunSlowGateway(BenchContext& context) {
  Fleet fleet = MergedFleet("slow_gateway", context);
  fleet.devices = context.Scaled(2000);
  fleet.updateAnswerDelay = 3s;
  return Ran(RunFleet(fleet));
}

// 100 devices with 10 items each every second, behind one address that takes one connection.
Error RunSharedConnection(BenchContext& context) {
  // Unit ids end at 247.
  const int devices = std::min(247, context.Scaled(100));
  return Ran(RunFleet({.name = "shared_connection",
                       .devices = devices,
                       .items = 10,
                       .rateMs = 1000,
                       .window = 30s,
                       .unitsPerAddress = devices}));
}

// 20 devices behind one address at 1 s, whose unit 7 never answers: with a response timeout of
// 500 ms the other 19 keep their rate, since the silent unit is asked only every 30 s.
Error RunSharedConnectionSilentUnit(BenchContext&) {
  return Ran(RunFleet({.name = "shared_connection_silent_unit",
                       .devices = 20,
                       .items = 10,
                       .rateMs = 1000,
                       .window = 30s,
                       .unitsPerAddress = 20,
                       .responseTimeoutMs = 500,
                       .silentUnit = 7}));
}

Error RunManyConnections(BenchContext& context) {
  return Ran(RunFleet({.name = "many_connections",
                       .devices = context.Scaled(10000),
                       .items = 1,
                       .rateMs = 10000,
                       .window = 40s}));
}

}  // namespace bench
