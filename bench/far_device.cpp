// A device far away: one device whose every answer comes 50 ms late, with 20 properties too far
// apart to merge, polled without pause (rate 0). The cycle time with one request on the wire at
// a time and with four (maxRequestsInFlight), side by side.
#include <fmt/format.h>

#include <thread>

#include "bench/figures.h"
#include "bench/registration.h"
#include "bench/rig.h"
#include "bench/scenarios.h"

namespace bench {
namespace {

using base::Error;
using namespace std::chrono_literals;

constexpr int kItems = 20;
constexpr int kApart = 1000;  // registers between two properties: no merging
constexpr int kDelayMs = 50;
constexpr auto kWarmUp = 2s;
constexpr auto kWindow = 8s;

// The mean cycle time, in milliseconds, with `inFlight` requests on the wire at once.
base::Result<double> CycleMs(int inFlight) {
  auto rig =
      Rig::Start({.devices = 1,
                  .rateMs = 0,
                  .simulatorDelayMs = kDelayMs,
                  .maxRequestsInFlight = inFlight > 1 ? std::optional(inFlight) : std::nullopt});
  if (!rig) return base::Fail(rig.error());
  auto registration = (*rig)->Register(SpreadHoldingRegisters(kItems, kApart), 60s);
  if (!registration) return base::Fail(registration.error());
  if (registration->refused > 0) return base::Fail(Error::New(registration->firstRefusal));
  if (Error err = (*rig)->WaitAllOnline(30s)) return base::Fail(err);
  std::this_thread::sleep_for(kWarmUp);

  if (Error err = (*rig)->CatchUp()) return base::Fail(err);
  const Ledger::Totals counted = (*rig)->Book().Snapshot();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kWindow);
  if (Error err = (*rig)->CatchUp()) return base::Fail(err);
  const Ledger::Totals total = (*rig)->Book().Snapshot();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (Error err = (*rig)->StopAgent()) return base::Fail(err);
  const auto cycles = static_cast<double>(total.cycles - counted.cycles);
  if (cycles == 0) return base::Fail(Error::New("no cycle completed in the window"));
  return 1000 * seconds / cycles;
}

}  // namespace

Error RunFarDevice(BenchContext&) {
  const auto one = CycleMs(1);
  if (!one) return one.error();
  Figure("far_device.cycle_ms.in_flight_1", *one, "ms (20 requests one at a time, 50 ms each)");
  const auto four = CycleMs(4);
  if (!four) return four.error();
  Figure("far_device.cycle_ms.in_flight_4", *four, "ms (20 requests, four at a time)");
  Figure("far_device.cycle_ratio", Share(*one, *four), "x (cycle with 1 over cycle with 4)");
  return Error();
}

}  // namespace bench
