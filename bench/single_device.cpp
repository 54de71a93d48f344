// Single-device throughput: one device with 100 holding registers polled without pause (rate 0).
// Item reads per second reaching the gateway and the agent's CPU per item read, compared with
// what one client alone achieves (the limit scenario).
#include <thread>

#include "bench/figures.h"
#include "bench/rig.h"
#include "bench/scenarios.h"

namespace bench {
namespace {

using agentkit::Error;
using namespace std::chrono_literals;

constexpr int kItems = 100;
constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 10s;

void PrintRatios(const std::string& name, const ClientLimit& limit, double readsPerSecond,
                 double agentCpuPerRead) {
  const std::string prefix = "single_device." + name;
  Figure(prefix + ".reads_ratio", Share(readsPerSecond, limit.readsPerSecond),
         "x (agent item reads/s over the client's reads/s)");
  Figure(prefix + ".cpu_per_read_ratio",
         Share(agentCpuPerRead, limit.clientCpuPerRead + limit.simulatorCpuPerRead),
         "x (agent CPU per item read over client + simulator CPU per read)");
  Figure(prefix + ".client_cpu_per_read_ratio", Share(agentCpuPerRead, limit.clientCpuPerRead),
         "x (agent CPU per item read over client CPU per read)");
}

}  // namespace

Error RunSingleDevice(BenchContext& context) {
  auto rig = Rig::Start({.devices = 1, .rateMs = 0});
  if (!rig) return rig.error();
  auto registration = (*rig)->Register(HoldingRegisters(kItems), 60s);
  if (!registration) return registration.error();
  if (registration->refused > 0) return Error::New(registration->firstRefusal);
  if (Error err = (*rig)->WaitAllOnline(30s)) return err;
  std::this_thread::sleep_for(kWarmUp);

  if (Error err = (*rig)->CatchUp()) return err;
  const auto before = (*rig)->Sample();
  const Ledger::Totals counted = (*rig)->Book().Snapshot();
  if (!before) return before.error();
  std::this_thread::sleep_for(kWindow);
  const auto after = (*rig)->Sample();
  if (Error err = (*rig)->CatchUp()) return err;
  const Ledger::Totals total = (*rig)->Book().Snapshot();
  if (!after) return after.error();

  const double seconds = std::chrono::duration<double>(after->at - before->at).count();
  const auto reads = static_cast<double>(total.itemValues - counted.itemValues);
  const double readsPerSecond = reads / seconds;
  const double agentCpuPerRead = Share(after->agent.cpuSeconds - before->agent.cpuSeconds, reads);
  Figure("single_device.item_reads_per_second", readsPerSecond, "reads/s");
  Figure("single_device.cycles_per_second",
         static_cast<double>(total.cycles - counted.cycles) / seconds, "cycles/s");
  Figure("single_device.agent_cpu_per_read", 1e6 * agentCpuPerRead, "us");
  Figure("single_device.simulator_cpu_per_read",
         1e6 * Share(after->simulatorCpuSeconds - before->simulatorCpuSeconds, reads), "us");
  Figure("single_device.gateway_cpu_per_read",
         1e6 * Share(after->gatewayCpuSeconds - before->gatewayCpuSeconds, reads), "us");
  PrintUsage("single_device", *before, *after);
  if (context.libmodbus)
    PrintRatios("libmodbus", *context.libmodbus, readsPerSecond, agentCpuPerRead);
  if (context.ownClient) PrintRatios("client", *context.ownClient, readsPerSecond, agentCpuPerRead);
  if (!context.libmodbus) {
    Remark("single_device.ratios",
           "not computed: run the limit scenario too (BENCH_FILTER=limit,single_device)");
  }
  return (*rig)->StopAgent();
}

}  // namespace bench
