// modbus-bench: the scenarios of `make bench`, one after the other, each printing its figures.
//   BENCH_FILTER=limit,single_device   runs only the named scenarios
//   BENCH_SCALE=0.1                    scales device counts down for a quick look
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agentkit/utils/descriptors.h"
#include "bench/figures.h"
#include "bench/proc_stats.h"
#include "bench/scenarios.h"

namespace {

using base::Error;
using bench::BenchContext;

// Checks both settings before any work, then runs the chosen scenarios in table order on one
// shared BenchContext. Through it an earlier scenario leaves results for a later one, as
// many_devices_merged does with its CPU per cycle for the on-change runs. A failed scenario is
// remarked on and counted, and the next one still runs. The exit status is 0 when none failed, 1
// when one did and 2 for a bad setting.
struct Scenario {
  const char* name;
  Error (*run)(BenchContext&);
};

// The limit comes first: single_device compares with it.
constexpr Scenario kScenarios[] = {
    {"limit", bench::RunLimit},
    {"single_device", bench::RunSingleDevice},
    {"single_device_merged", bench::RunSingleDeviceMerged},
    {"far_device", bench::RunFarDevice},
    {"many_devices", bench::RunManyDevices},
    {"many_connections", bench::RunManyConnections},
    {"many_devices_merged", bench::RunManyDevicesMerged},
    {"many_devices_on_change", bench::RunManyDevicesOnChange},
    {"many_devices_on_change_spread", bench::RunManyDevicesOnChangeSpread},
    {"slow_gateway", bench::RunSlowGateway},
    {"shared_connection", bench::RunSharedConnection},
    {"shared_connection_silent_unit", bench::RunSharedConnectionSilentUnit},
    {"registration", bench::RunRegistration},
    {"write_round_trip", bench::RunWriteRoundTrip},
    {"idle", bench::RunIdle},
};

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream list(text);
  for (std::string name; std::getline(list, name, ',');) {
    // Empty names are dropped: "limit,,idle," gives two names, and an empty text gives none, which
    // main takes as no filter.
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // A std::string must not be built from null; callers see an unset variable as an empty one.
  return value ? value : "";
}

}  // namespace

namespace bench {

int BenchContext::Scaled(int count) const {
  // Rounds to the nearest count but never below one: at scale 0.001, 2000 becomes 2 and 100
  // becomes 1 instead of 0.
  return std::max(1, static_cast<int>(std::lround(count * scale)));
}

}  // namespace bench

int main() {
  BenchContext context;
  if (const std::string scale = Env("BENCH_SCALE"); !scale.empty()) {
    char* end = nullptr;
    context.scale = std::strtod(scale.c_str(), &end);
    // Rejects text without a number, trailing characters as in "0.1x", and, because the comparison
    // is negated, NaN along with zero and negatives.
    if (end == scale.c_str() || *end != '\0' || !(context.scale > 0)) {
      fmt::print(stderr, "modbus-bench: BENCH_SCALE={} is not a positive number\n", scale);
      return 2;
    }
  }
  const std::vector<std::string> filter = Split(Env("BENCH_FILTER"));
  for (const std::string& name : filter) {
    // A misspelt name would otherwise match nothing and its scenario would be silently left out.
    if (std::none_of(std::begin(kScenarios), std::end(kScenarios),
                     [&](const Scenario& s) { return name == s.name; })) {
      std::string known;
      for (const Scenario& s : kScenarios) known += std::string(" ") + s.name;
      fmt::print(stderr, "modbus-bench: unknown scenario '{}'; scenarios:{}\n", name, known);
      return 2;
    }
  }
  agentkit::utils::RaiseOpenFileLimit();
  bench::Figure("bench.scale", context.scale, "x");

  int failures = 0;
  for (const Scenario& scenario : kScenarios) {
    // The filter selects but does not order: "idle,limit" still runs limit first.
    if (!filter.empty() && std::find(filter.begin(), filter.end(), scenario.name) == filter.end()) {
      continue;
    }
    bench::Figure(std::string(scenario.name) + ".load_average", bench::LoadAverage(),
                  fmt::format("runnable tasks over the last minute, on {} cores",
                              std::thread::hardware_concurrency()));
    const auto start = std::chrono::steady_clock::now();
    if (Error err = scenario.run(context)) {
      bench::Remark(scenario.name, "failed: " + err.Text());
      ++failures;
    }
    bench::Figure(std::string(scenario.name) + ".duration",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                  "s");
  }
  return failures == 0 ? 0 : 1;
}
