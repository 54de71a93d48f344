// Single-device throughput: one device with 100 holding registers polled without pause (rate 0).
// Item reads per second reaching the gateway and the agent's CPU per item read, compared with
// what one client alone achieves (the limit scenario); single_device_merged reads the same items
// with merged reads (maxReadGap 0) and compares with single_device.
#include <thread>

#include "bench/figures.h"
#include "bench/rig.h"
#include "bench/scenarios.h"

namespace bench {
namespace {

using base::Error;
using namespace std::chrono_literals;

// Measures how fast the agent reads one device and what CPU each read costs. Measure starts a rig,
// lets it settle, takes process samples and ledger totals on both sides of a fixed window and
// prints figures from the differences. The two scenarios differ only in their name and the
// maxReadGap they pass. They share results through the BenchContext: the client limits must be in
// it before either runs for the ratios to print, and the plain run must come before the merged one
// to be compared with it.
constexpr int kItems = 100;
constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 10s;

// An agent at 30 us per read against a client at 10 us and a simulator at 5 us gives a
// cpu_per_read_ratio of 2 and a client_cpu_per_read_ratio of 3.
void PrintRatios(const std::string& scenario, const std::string& name, const ClientLimit& limit,
                 double readsPerSecond, double agentCpuPerRead) {
  const std::string prefix = scenario + "." + name;
  Figure(prefix + ".reads_ratio", Share(readsPerSecond, limit.readsPerSecond),
         "x (agent item reads/s over the client's reads/s)");
  Figure(prefix + ".cpu_per_read_ratio",
         Share(agentCpuPerRead, limit.clientCpuPerRead + limit.simulatorCpuPerRead),
         "x (agent CPU per item read over client + simulator CPU per read)");
  Figure(prefix + ".client_cpu_per_read_ratio", Share(agentCpuPerRead, limit.clientCpuPerRead),
         "x (agent CPU per item read over client CPU per read)");
}

// The figures of one run under `name`; the item reads per second.
base::Result<double> Measure(const std::string& name, std::optional<int> maxReadGap,
                             BenchContext& context) {
  auto rig = Rig::Start({.devices = 1, .rateMs = 0, .maxReadGap = maxReadGap});
  if (!rig) return base::Fail(rig.error());
  auto registration = (*rig)->Register(HoldingRegisters(kItems), 60s);
  if (!registration) return base::Fail(registration.error());
  // One refusal is enough to give up: the window would otherwise measure fewer than kItems items.
  if (registration->refused > 0) return base::Fail(Error::New(registration->firstRefusal));
  if (Error err = (*rig)->WaitAllOnline(30s)) return base::Fail(err);
  std::this_thread::sleep_for(kWarmUp);

  if (Error err = (*rig)->CatchUp()) return base::Fail(err);
  // The sample and the totals are taken back to back, with the check of the sample left until
  // after both, so the two baselines lie close together.
  const auto before = (*rig)->Sample();
  const Ledger::Totals counted = (*rig)->Book().Snapshot();
  if (!before) return base::Fail(before.error());
  std::this_thread::sleep_for(kWindow);
  // CatchUp stays outside the sampled window at both ends, before the first sample and after this
  // one; otherwise its duration would count towards seconds.
  const auto after = (*rig)->Sample();
  if (Error err = (*rig)->CatchUp()) return base::Fail(err);
  const Ledger::Totals total = (*rig)->Book().Snapshot();
  if (!after) return base::Fail(after.error());

  // The samples' own time stamps give the length, as a sleep may run past kWindow. 50,000 reads in
  // 10 s make 5,000 reads/s, and 1 s of agent CPU over them makes 20 us per read.
  const double seconds = std::chrono::duration<double>(after->at - before->at).count();
  const auto reads = static_cast<double>(total.itemValues - counted.itemValues);
  const double readsPerSecond = reads / seconds;
  const double agentCpuPerRead = Share(after->agent.cpuSeconds - before->agent.cpuSeconds, reads);
  Figure(name + ".item_reads_per_second", readsPerSecond, "reads/s");
  Figure(name + ".cycles_per_second", static_cast<double>(total.cycles - counted.cycles) / seconds,
         "cycles/s");
  Figure(name + ".agent_cpu_per_read", 1e6 * agentCpuPerRead, "us");
  Figure(name + ".simulator_cpu_per_read",
         1e6 * Share(after->simulatorCpuSeconds - before->simulatorCpuSeconds, reads), "us");
  Figure(name + ".gateway_cpu_per_read",
         1e6 * Share(after->gatewayCpuSeconds - before->gatewayCpuSeconds, reads), "us");
  PrintUsage(name, *before, *after);
  if (context.libmodbus)
    PrintRatios(name, "libmodbus", *context.libmodbus, readsPerSecond, agentCpuPerRead);
  if (context.ownClient)
    PrintRatios(name, "client", *context.ownClient, readsPerSecond, agentCpuPerRead);
  if (!context.libmodbus) {
    Remark(name + ".ratios",
           "not computed: run the limit scenario too (BENCH_FILTER=limit," + name + ")");
  }
  // A failed stop fails the scenario, though its figures are already printed.
  if (Error err = (*rig)->StopAgent()) return base::Fail(err);
  return readsPerSecond;
}

}  // namespace

Error RunSingleDevice(BenchContext& context) {
  const auto readsPerSecond = Measure("single_device", std::nullopt, context);
  if (!readsPerSecond) return readsPerSecond.error();
  context.singleDeviceReadsPerSecond = *readsPerSecond;
  return Error();
}

Error RunSingleDeviceMerged(BenchContext& context) {
  // 0 is a set value, unlike the nullopt of the plain run, which leaves the gap unset.
  const auto readsPerSecond = Measure("single_device_merged", 0, context);
  if (!readsPerSecond) return readsPerSecond.error();
  if (context.singleDeviceReadsPerSecond) {
    Figure("single_device_merged.reads_over_single",
           Share(*readsPerSecond, *context.singleDeviceReadsPerSecond),
           "x (item reads/s merged over one request per item)");
  } else {
    Remark("single_device_merged.reads_over_single",
           "not computed: run single_device too (BENCH_FILTER=single_device,single_device_merged)");
  }
  return Error();
}

}  // namespace bench
