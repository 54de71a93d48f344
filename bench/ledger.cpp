// Bookkeeping of states and polling cycles.
//
// How missing cycles are counted. A device reports each cycle with last_poll, stamped when the
// cycle ends; its actual_rate is how long the cycle before took, start to start, or the rate
// when that cycle ended in time and the device waited for the rest of the period. A cycle starts
// when it is due, so a pause timer's lateness counts into the cycle's own duration. The gap
// between two consecutive reports therefore equals the later report's actual_rate plus the
// difference between the two cycles' durations (lateness and read times). The residue (gap
// minus actual_rate) of each pair of reports is:
//   - the change in duration: a cycle slowed by a fault makes a large positive residue, and the
//     cycles after it, back to their usual duration, negative ones that add up to as much; over a
//     span the residues telescope to the last cycle's duration minus the first's, small at a
//     span's ends, which fall in healthy periods;
//   - about one period more per report that never arrived.
// Every residue of the span is summed, and the sum, rounded to whole periods, is the count of
// reports missing between reports that arrived. (Summing only the large residues, as this once
// did, kept the small remainders of each slow-fast pair and counted them as lost cycles after a
// few dozen faults.) At the span's end, a device is expected to report within one period of its
// last report; whole periods beyond that are missing too, which counts one missing cycle less at
// worst, never one more. A device that never reported in a span misses every period of it but
// the first.
#include "bench/ledger.h"

#include <algorithm>
#include <cmath>

namespace bench {

using gatewaysim::Event;
using gatewaysim::StateReceived;
using gatewaysim::ValueReceived;

namespace {

constexpr char kLastPoll[] = "last_poll";
constexpr char kOnline[] = "online";
// Residues this large are kept with their reports, to trace a loss back; in periods.
constexpr double kLargeResidue = 0.5;

double Number(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_number() ? found->get<double>() : -1;
}

}  // namespace

std::int64_t UnixMillis(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t UnixMillisNow() { return UnixMillis(std::chrono::system_clock::now()); }

Ledger::Ledger(std::size_t things, std::int64_t rateMs) : rateMs_(rateMs), devices_(things) {
  OpenSpans(UnixMillisNow());
}

void Ledger::Record(const std::vector<Event>& events) {
  Reports reports;
  for (const Event& event : events) {
    if (const auto* value = event.As<ValueReceived>()) {
      if (value->name == kLastPoll) {
        const auto error = value->value.find("error");
        const bool failed = error != value->value.end();
        reports.cycles.push_back(
            {.thing = value->thing,
             .timestampMs = value->timestamp,
             .actualRateMs = Number(value->value, "actual_rate"),
             .failed = failed,
             .error = failed && error->is_string() ? error->get<std::string>() : ""});
      } else if (value->type == "read") {
        ++reports.itemValues;
      }
    } else if (const auto* state = event.As<StateReceived>()) {
      reports.states.push_back(
          {.thing = state->thing, .status = state->status, .arrival = event.time});
    }
  }
  Record(reports);
}

void Ledger::Record(const Reports& reports) {
  std::lock_guard lock(mu_);
  for (const CycleReport& cycle : reports.cycles) {
    if (cycle.thing == 0 || cycle.thing > devices_.size()) continue;
    RecordCycle(devices_[cycle.thing - 1], cycle);
  }
  for (const StateReport& state : reports.states) {
    if (state.thing == 0 || state.thing > devices_.size()) continue;
    RecordState(devices_[state.thing - 1], state);
  }
  totals_.itemValues += reports.itemValues;
  changed_.notify_all();
}

void Ledger::RecordCycle(Device& device, const CycleReport& cycle) {
  if (!cycle.failed) device.lastGoodMs = std::max(device.lastGoodMs, cycle.timestampMs);
  const bool first = device.spanOpen && !device.reported;
  if (device.spanOpen) {
    Report report{
        .timestampMs = cycle.timestampMs, .actualRateMs = cycle.actualRateMs, .error = cycle.error};
    if (device.reported && rateMs_ > 0) {
      const double residue =
          static_cast<double>(cycle.timestampMs - device.last.timestampMs) - report.actualRateMs;
      device.residueSumMs += residue;
      if (std::fabs(residue) >= kLargeResidue * static_cast<double>(rateMs_)) {
        device.gaps.push_back({device.last, report, residue});
      }
    }
    if (rateMs_ > 0 && report.actualRateMs > static_cast<double>(rateMs_)) {
      device.overrunMs += report.actualRateMs - static_cast<double>(rateMs_);
    }
    device.reported = true;
    device.last = std::move(report);
  }
  if (first) return;
  ++totals_.cycles;
  if (cycle.failed) ++totals_.failed;
  if (rateMs_ > 0 && cycle.actualRateMs == static_cast<double>(rateMs_)) ++totals_.onTime;
}

void Ledger::RecordState(Device& device, const StateReport& state) {
  const bool wasOnline = device.status == kOnline;
  device.status = state.status;
  const bool isOnline = device.status == kOnline;
  if (isOnline && !wasOnline) {
    ++online_;
    onlineAt_ = state.arrival;
  } else if (wasOnline && !isOnline) {
    --online_;
  }
}

Ledger::Totals Ledger::Snapshot() const {
  std::lock_guard lock(mu_);
  return totals_;
}

std::optional<std::chrono::system_clock::time_point> Ledger::WaitForOnline(
    std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return online_ >= count; })) return std::nullopt;
  return onlineAt_;
}

std::size_t Ledger::Online() const {
  std::lock_guard lock(mu_);
  return online_;
}

void Ledger::ForgetStates() {
  std::lock_guard lock(mu_);
  for (Device& device : devices_) device.status.clear();
  online_ = 0;
}

std::size_t Ledger::RecoveredLocked(std::int64_t sinceMs) const {
  return static_cast<std::size_t>(std::count_if(
      devices_.begin(), devices_.end(),
      [&](const Device& d) { return d.status == kOnline && d.lastGoodMs >= sinceMs; }));
}

std::size_t Ledger::WaitForRecovered(std::int64_t sinceMs, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return RecoveredLocked(sinceMs) == devices_.size(); });
  return RecoveredLocked(sinceMs);
}

void Ledger::OpenSpans(std::int64_t startMs) {
  std::lock_guard lock(mu_);
  for (Device& device : devices_) {
    device.spanOpen = true;
    device.reported = false;
    device.openedMs = startMs;
    device.residueSumMs = 0;
    device.overrunMs = 0;
    device.gaps.clear();
  }
}

namespace {

// Whole periods in `ms`, rounded to the nearest.
std::uint64_t RoundedPeriods(double ms, double rate) {
  return static_cast<std::uint64_t>(std::max(0.0, std::floor(ms / rate + 0.5)));
}

}  // namespace

Ledger::Missing Ledger::CloseSpans(std::int64_t endMs) {
  std::lock_guard lock(mu_);
  Missing missing;
  if (rateMs_ <= 0) return missing;
  const double rate = static_cast<double>(rateMs_);
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    Device& device = devices_[index];
    if (!device.spanOpen) continue;
    device.spanOpen = false;
    missing.overrunPeriods += device.overrunMs / rate;
    const std::int64_t since = device.reported ? device.last.timestampMs : device.openedMs;
    const auto tail = static_cast<std::uint64_t>(
        std::max(0.0, std::floor(static_cast<double>(endMs - since) / rate)));
    Loss loss{.thing = index + 1,
              .spanOpenedMs = device.openedMs,
              .spanClosedMs = endMs,
              .betweenReports = RoundedPeriods(device.residueSumMs, rate),
              .beforeClose = device.reported && tail > 0 ? tail - 1 : 0,
              .neverReported = !device.reported && tail > 0 ? tail - 1 : 0,
              .gaps = std::move(device.gaps),
              .last = device.last};
    device.gaps.clear();
    device.residueSumMs = 0;
    if (loss.betweenReports + loss.beforeClose + loss.neverReported == 0) continue;
    missing.betweenReports += loss.betweenReports;
    missing.beforeClose += loss.beforeClose;
    missing.neverReported += loss.neverReported;
    losses_.push_back(std::move(loss));
  }
  return missing;
}

Ledger::Missing& Ledger::Missing::operator+=(const Missing& other) {
  betweenReports += other.betweenReports;
  beforeClose += other.beforeClose;
  neverReported += other.neverReported;
  overrunPeriods += other.overrunPeriods;
  return *this;
}

std::vector<Ledger::Loss> Ledger::Losses() const {
  std::lock_guard lock(mu_);
  return losses_;
}

}  // namespace bench
