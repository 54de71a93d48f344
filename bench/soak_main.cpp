// modbus-soak: 1,000 simulated devices polled every second for SOAK_SECONDS (600 by default),
// while their faults change at random every few seconds and the gateway restarts three times.
// SOAK_RESTARTS sets how many (0 for none). Prints the agent's memory and descriptors at start,
// after the first minute, after the first restart and at the end (one sample each, and the median
// of the minute after each of the first two and of the last minute), the polling cycles lost
// while the link was up (see ledger.cpp for how they are counted), and whether every device came
// back online after each fault period and each restart. SOAK_SEED repeats a run's choices.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "agentkit/utils/descriptors.h"
#include "bench/fault_file.h"
#include "bench/figures.h"
#include "bench/memory_trace.h"
#include "bench/proc_stats.h"
#include "bench/rig.h"

namespace bench {
namespace {

using base::Error;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kDevices = 1000;
constexpr std::int64_t kRateMs = 1000;
constexpr auto kRecoveryTimeout = 30s;
constexpr auto kConnectFor = 120s;

// Holding registers and a coil: read-write areas, so that registering sends no read-only
// request back to the gateway.
const std::vector<Property> kProperties = {{"AO:0", 6}, {"AO:1", 6}, {"DO:0", 10}};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class Soak {
 public:
  Soak(Rig& rig, const FaultFile& faults, std::chrono::seconds duration, int restarts,
       unsigned seed)
      : rig_(rig),
        faults_(faults),
        duration_(duration),
        restartsPlanned_(restarts),
        random_(seed),
        memory_(rig.AgentPid()) {}

  Error Run() {
    const auto start = Clock::now();
    const auto end = start + duration_;
    firstMinuteEnded_ = start + 60s;
    if (auto initial = Connect("soak.initial", start); !initial) return initial.error();
    const auto first = rig_.Sample();
    if (!first) return first.error();
    const Ledger::Totals counted = rig_.Book().Snapshot();

    // Restarts fall at a quarter, half and three quarters of the run, between fault periods.
    int restarts = 0;
    for (int period = 1; Clock::now() < end || restarts < restartsPlanned_;) {
      if (restarts < restartsPlanned_ &&
          Clock::now() >= start + duration_ * (restarts + 1) / (restartsPlanned_ + 1)) {
        if (Error err = Restart(++restarts)) return err;
      } else if (Error err = FaultPeriod(period++)) {
        return err;
      }
      SampleFirstMinute(start);
    }

    if (Error err = rig_.CatchUp()) return err;
    missing_ += rig_.Book().CloseSpans(UnixMillisNow());
    const auto last = rig_.Sample();
    if (!last) return last.error();
    lastMinuteStarted_ = Clock::now() - 60s;
    const Ledger::Totals total = rig_.Book().Snapshot();
    Report(*first, *last, counted, total);
    if (const char* path = std::getenv("SOAK_TRACE"); path && *path) WriteTrace(path);
    return rig_.StopAgent();
  }

 private:
  // Registers every device on the current link and waits until all poll without error; returns
  // whether they all did.
  base::Result<bool> Connect(const std::string& name, Clock::time_point since) {
    auto registration = rig_.Register(kProperties, kConnectFor);
    if (!registration) return base::Fail(registration.error());
    RemarkOnRegistration(name, *registration);
    const std::int64_t connected = UnixMillisNow();
    Mark("registered");
    rig_.Book().OpenSpans(connected);
    const std::size_t back = rig_.Book().WaitForRecovered(connected, kRecoveryTimeout);
    return Recovered(name, back, since);
  }

  // Prints how long every device took to poll without error again, or how many did not.
  bool Recovered(const std::string& name, std::size_t back, Clock::time_point since) {
    if (back == kDevices) {
      Figure(name + ".back_online", SecondsSince(since), "s until every device polled again");
      return true;
    }
    Remark(name + ".back_online", fmt::format("only {} of {} devices polled again within {} s",
                                              back, kDevices, kRecoveryTimeout.count()));
    return false;
  }

  Error FaultPeriod(int number) {
    const Fault fault = PickFault(random_);
    Mark("fault " + fault.name);
    if (Error err = SwitchFaults(fault.content)) return err;
    std::this_thread::sleep_for(std::chrono::milliseconds(Between(2000, 5000)));
    Mark("healed");
    if (Error err = SwitchFaults("")) return err;
    const auto healed = Clock::now();
    const std::size_t back = rig_.Book().WaitForRecovered(UnixMillisNow(), kRecoveryTimeout);
    ++periods_;
    if (Recovered(fmt::format("soak.fault_{:02}_{}", number, fault.name), back, healed)) {
      ++periodsRecovered_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(Between(2000, 4000)));
    return Error();
  }

  Error Restart(int number) {
    const std::string name = fmt::format("soak.restart_{}", number);
    const auto stopping = Clock::now();
    Mark("gateway stopping");
    const auto down = rig_.RestartGateway();
    if (!down) return down.error();
    missing_ += rig_.Book().CloseSpans(*down);
    Mark("gateway restarted");
    Figure(name + ".agent_back", SecondsSince(stopping), "s until the agent's new stream");
    const auto back = Connect(name, stopping);
    if (!back) return back.error();
    ++restarts_;
    if (*back) ++restartsRecovered_;
    // Memory once the devices are registered again: the base against which growth is judged.
    if (number == 1) {
      const auto sample = SampleProcess(rig_.AgentPid());
      if (sample) afterFirstRestart_ = *sample;
      firstRestartRecovered_ = Clock::now();
    }
    return Error();
  }

  // Memory once the agent has run a minute, whatever happened meanwhile.
  void SampleFirstMinute(Clock::time_point start) {
    if (afterFirstMinute_ || Clock::now() < start + 60s) return;
    if (const auto sample = SampleProcess(rig_.AgentPid())) afterFirstMinute_ = *sample;
  }

  Error SwitchFaults(const std::string& content) {
    if (Error err = faults_.Write(content)) return err;
    return rig_.Devices().ReloadFaults();
  }

  void Mark(std::string what) { timeline_.emplace_back(UnixMillisNow(), std::move(what)); }

  // The latest mark at or before `ms`, as "fault stall 1.2 s before".
  std::string Context(std::int64_t ms) const {
    const auto after =
        std::upper_bound(timeline_.begin(), timeline_.end(), ms,
                         [](std::int64_t at, const auto& mark) { return at < mark.first; });
    if (after == timeline_.begin()) return "start";
    const auto& [at, what] = *std::prev(after);
    return fmt::format("{} {:.3f} s before", what, static_cast<double>(ms - at) / 1000);
  }

  // Every device that lost cycles, with the large residues of its span and the latest fault
  // switch or restart before each (see ledger.cpp), for tracing a loss to its cause.
  void WriteTrace(const std::string& path) const {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) return;
    for (const Ledger::Loss& loss : rig_.Book().Losses()) {
      fmt::print(file,
                 "thing {} span {}..{}: {} between reports, {} before the close, {} never "
                 "reported; last report {} actual_rate {} [{}] ({})\n",
                 loss.thing, loss.spanOpenedMs, loss.spanClosedMs, loss.betweenReports,
                 loss.beforeClose, loss.neverReported, loss.last.timestampMs,
                 loss.last.actualRateMs, loss.last.error, Context(loss.last.timestampMs));
      for (const Ledger::Gap& gap : loss.gaps) {
        fmt::print(file,
                   "  residue {:+.0f} ms: {} actual_rate {} [{}] -> {} actual_rate {} [{}] ({})\n",
                   gap.residueMs, gap.before.timestampMs, gap.before.actualRateMs, gap.before.error,
                   gap.after.timestampMs, gap.after.actualRateMs, gap.after.error,
                   Context(gap.after.timestampMs));
      }
    }
    std::fclose(file);
  }

  int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  void Report(const Usage& first, const Usage& last, const Ledger::Totals& counted,
              const Ledger::Totals& total) {
    const double seconds = std::chrono::duration<double>(last.at - first.at).count();
    Figure("soak.devices", kDevices, "devices");
    Figure("soak.measured", seconds, "s");
    Figure("soak.fault_periods", periods_, "periods");
    Figure("soak.fault_periods_all_back_online", periodsRecovered_, "periods");
    Figure("soak.restarts", restarts_, "restarts");
    Figure("soak.restarts_all_back_online", restartsRecovered_, "restarts");
    Figure("soak.cycles", static_cast<double>(total.cycles - counted.cycles), "cycles");
    Figure("soak.cycles_failed", static_cast<double>(total.failed - counted.failed),
           "cycles (a read failed: faults)");
    Figure("soak.cycles_lost", static_cast<double>(missing_.Total()),
           "cycles (while the link was up; target 0)");
    Figure("soak.cycles_lost.between_reports", static_cast<double>(missing_.betweenReports),
           "cycles (reports that never arrived between two that did)");
    Figure("soak.cycles_lost.before_restart", static_cast<double>(missing_.beforeClose),
           "cycles (a device fell silent before a gateway restart or the end)");
    Figure("soak.cycles_lost.never_reported", static_cast<double>(missing_.neverReported),
           "cycles (a device reported nothing between two restarts)");
    Figure("soak.periods_overrun", missing_.overrunPeriods,
           "periods (not lost: reads outlasted the rate on slow or silent devices)");
    Figure("soak.events_missed", static_cast<double>(rig_.EventsMissed()),
           "events (the gateway dropped them before they were counted; must be 0)");
    Figure("soak.agent_rss_start", first.agent.rssMiB, "MiB");
    Figure("soak.agent_rss_anon_start", first.agent.rssAnonMiB, "MiB (private: RssAnon)");
    if (afterFirstMinute_) {
      Figure("soak.agent_rss_after_first_minute", afterFirstMinute_->rssMiB, "MiB");
      Figure("soak.agent_rss_anon_after_first_minute", afterFirstMinute_->rssAnonMiB,
             "MiB (private: RssAnon)");
    }
    if (afterFirstRestart_) {
      Figure("soak.agent_rss_after_first_restart", afterFirstRestart_->rssMiB, "MiB");
      Figure("soak.agent_rss_anon_after_first_restart", afterFirstRestart_->rssAnonMiB,
             "MiB (private: RssAnon)");
    }
    Figure("soak.agent_rss_end", last.agent.rssMiB, "MiB");
    Figure("soak.agent_rss_anon_end", last.agent.rssAnonMiB, "MiB (private: RssAnon)");
    Figure("soak.agent_peak_rss", last.agent.peakRssMiB, "MiB");
    ReportMedians();
    Figure("soak.agent_descriptors_start", static_cast<double>(first.agent.descriptors),
           "descriptors");
    Figure("soak.agent_descriptors_end", static_cast<double>(last.agent.descriptors),
           "descriptors");
    Figure("soak.agent_threads_start", static_cast<double>(first.agent.threads), "threads");
    Figure("soak.agent_threads_end", static_cast<double>(last.agent.threads), "threads");
    Figure("soak.load_average", LoadAverage(), "runnable tasks over the last minute");
    const auto share = [&](double cpu) { return 100 * Share(cpu, seconds); };
    Figure("soak.agent_cpu", share(last.agent.cpuSeconds - first.agent.cpuSeconds), "% of a core");
    Figure("soak.simulator_cpu", share(last.simulatorCpuSeconds - first.simulatorCpuSeconds),
           "% of a core");
    Figure("soak.gateway_cpu", share(last.gatewayCpuSeconds - first.gatewayCpuSeconds),
           "% of a core (in-process gateway and driver)");
  }

  // The medians of a minute's samples after the first minute, after the first restart and at the
  // end, and the growth from the first of them there is to the last: single samples land in
  // bursts or between them by chance.
  void ReportMedians() const {
    std::optional<MemoryMedian> base;
    std::string baseName;
    const auto report = [&](const std::string& name, Clock::time_point from) {
      const auto median = memory_.Median(from, from + 60s);
      if (!median) return median;
      Figure("soak.agent_rss_median_" + name, median->rssMiB,
             fmt::format("MiB (median of {} samples, one a second)", median->samples));
      Figure("soak.agent_rss_anon_median_" + name, median->rssAnonMiB, "MiB (private: RssAnon)");
      return median;
    };
    if (auto afterMinute = report("after_first_minute", firstMinuteEnded_)) {
      base = afterMinute;
      baseName = "the minute after the first";
    }
    if (firstRestartRecovered_) {
      if (auto afterRestart = report("after_first_restart", *firstRestartRecovered_)) {
        base = afterRestart;
        baseName = "the minute after the first restart";
      }
    }
    const auto lastMinute = report("last_minute", lastMinuteStarted_);
    if (!base || !lastMinute) return;
    Figure("soak.agent_rss_median_growth", 100 * (lastMinute->rssMiB / base->rssMiB - 1),
           fmt::format("% (the last minute's median over {}'s)", baseName));
  }

  Rig& rig_;
  const FaultFile& faults_;
  const std::chrono::seconds duration_;
  const int restartsPlanned_;
  std::mt19937 random_;
  Ledger::Missing missing_;
  std::optional<ProcessSample> afterFirstMinute_;
  std::optional<ProcessSample> afterFirstRestart_;
  MemoryTrace memory_;
  Clock::time_point firstMinuteEnded_;
  std::optional<Clock::time_point> firstRestartRecovered_;
  Clock::time_point lastMinuteStarted_;
  std::vector<std::pair<std::int64_t, std::string>> timeline_;  // Unix ms, what happened
  int periods_ = 0;
  int periodsRecovered_ = 0;
  int restarts_ = 0;
  int restartsRecovered_ = 0;
};

}  // namespace
}  // namespace bench

int main() {
  using namespace bench;
  long seconds = 600;
  if (const char* text = std::getenv("SOAK_SECONDS"); text && *text) {
    char* end = nullptr;
    seconds = std::strtol(text, &end, 10);
    if (*end != '\0' || seconds <= 0) {
      fmt::print(stderr, "modbus-soak: SOAK_SECONDS={} is not a positive number\n", text);
      return 2;
    }
  }
  long restarts = 3;
  if (const char* text = std::getenv("SOAK_RESTARTS"); text && *text) {
    char* end = nullptr;
    restarts = std::strtol(text, &end, 10);
    if (*end != '\0' || restarts < 0 || restarts > 100) {
      fmt::print(stderr, "modbus-soak: SOAK_RESTARTS={} is not a number from 0 to 100\n", text);
      return 2;
    }
  }
  unsigned seed = std::random_device()();
  if (const char* text = std::getenv("SOAK_SEED"); text && *text) {
    seed = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
  }
  agentkit::utils::RaiseOpenFileLimit();
  Figure("soak.seed", seed, "(SOAK_SEED repeats this run's faults)");

  auto faults = FaultFile::Create();
  if (!faults) {
    Remark("soak", "failed: " + faults.error().Text());
    return 1;
  }
  auto rig = Rig::Start({.devices = kDevices, .rateMs = kRateMs, .faultFile = faults->Path()});
  if (!rig) {
    Remark("soak", "failed: " + rig.error().Text());
    return 1;
  }
  Soak soak(**rig, *faults, std::chrono::seconds(seconds), static_cast<int>(restarts), seed);
  if (Error err = soak.Run()) {
    Remark("soak", "failed: " + err.Text());
    return 1;
  }
  return 0;
}
