// Bookkeeping of states and polling cycles.
//
// How missing cycles are counted. A device reports each cycle with last_poll, stamped when the
// cycle ends; its actual_rate is how long the cycle before took, or the rate when that cycle
// ended in time and the device waited for the rest of the period. So the gap between two
// consecutive reports equals the later report's actual_rate, plus the difference between the
// two cycles' read times, plus the lateness of the pause timer. The residue (gap minus
// actual_rate) of each pair of reports is therefore:
//   - small (timer lateness, a few milliseconds of jitter): dropped, since over a long span it
//     would add up to whole periods without any cycle missing;
//   - large but cancelling: a cycle slowed by a fault makes one large positive residue and the
//     first fast cycle after it an equally large negative one;
//   - about one period more per cycle that never arrived.
// The large residues of a span are summed, and every full period in the sum (with 0.4 periods
// of tolerance for read times that changed in small steps) is a missing cycle. At the span's
// end, a device is expected to report within one period of its last report; whole periods
// beyond that are missing cycles too (which counts one missing cycle less at worst, never one
// more). A device that never reported in a span misses every period of it but the first.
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
constexpr double kLargeResidue = 0.5;  // in periods
constexpr double kTolerance = 0.4;     // in periods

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
  std::lock_guard lock(mu_);
  for (const Event& event : events) {
    if (const auto* value = event.As<ValueReceived>()) {
      if (value->thing == 0 || value->thing > devices_.size()) continue;
      if (value->name == kLastPoll) {
        RecordCycle(devices_[value->thing - 1], *value);
      } else if (value->type == "read") {
        ++totals_.itemValues;
      }
    } else if (const auto* state = event.As<StateReceived>()) {
      if (state->thing == 0 || state->thing > devices_.size()) continue;
      RecordState(devices_[state->thing - 1], *state, event.time);
    }
  }
  changed_.notify_all();
}

void Ledger::RecordCycle(Device& device, const ValueReceived& value) {
  const auto error = value.value.find("error");
  const bool failed = error != value.value.end();
  if (!failed) device.lastGoodMs = std::max(device.lastGoodMs, value.timestamp);
  const bool first = device.spanOpen && !device.reported;
  if (device.spanOpen) {
    Report report{.timestampMs = value.timestamp,
                  .actualRateMs = Number(value.value, "actual_rate"),
                  .error = failed && error->is_string() ? error->get<std::string>() : ""};
    if (device.reported && rateMs_ > 0) {
      const double residue =
          static_cast<double>(value.timestamp - device.last.timestampMs) - report.actualRateMs;
      if (std::fabs(residue) >= kLargeResidue * static_cast<double>(rateMs_)) {
        device.unexplainedMs += residue;
        device.gaps.push_back({device.last, report, residue});
      }
    }
    device.reported = true;
    device.last = std::move(report);
  }
  if (first) return;
  ++totals_.cycles;
  if (failed) ++totals_.failed;
  if (rateMs_ > 0 && Number(value.value, "actual_rate") == static_cast<double>(rateMs_)) {
    ++totals_.onTime;
  }
}

void Ledger::RecordState(Device& device, const StateReceived& state,
                         std::chrono::system_clock::time_point arrival) {
  const bool wasOnline = device.status == kOnline;
  device.status = state.status;
  const bool isOnline = device.status == kOnline;
  if (isOnline && !wasOnline) {
    ++online_;
    onlineAt_ = arrival;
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
    device.unexplainedMs = 0;
    device.gaps.clear();
  }
}

std::uint64_t Ledger::CloseSpans(std::int64_t endMs) {
  std::lock_guard lock(mu_);
  if (rateMs_ <= 0) return 0;
  const double rate = static_cast<double>(rateMs_);
  std::uint64_t missing = 0;
  const auto periods = [&](double ms) {
    return static_cast<std::uint64_t>(std::max(0.0, std::floor(ms / rate)));
  };
  for (std::size_t index = 0; index < devices_.size(); ++index) {
    Device& device = devices_[index];
    if (!device.spanOpen) continue;
    device.spanOpen = false;
    const std::int64_t since = device.reported ? device.last.timestampMs : device.openedMs;
    const std::uint64_t tail = periods(static_cast<double>(endMs - since));
    Loss loss{.thing = index + 1,
              .spanOpenedMs = device.openedMs,
              .spanClosedMs = endMs,
              .fromGaps = device.reported ? periods(device.unexplainedMs + kTolerance * rate) : 0,
              .fromTail = tail > 0 ? tail - 1 : 0,
              .reported = device.reported,
              .gaps = std::move(device.gaps),
              .last = device.last};
    device.gaps.clear();
    if (loss.fromGaps + loss.fromTail == 0) continue;
    missing += loss.fromGaps + loss.fromTail;
    losses_.push_back(std::move(loss));
  }
  return missing;
}

std::vector<Ledger::Loss> Ledger::Losses() const {
  std::lock_guard lock(mu_);
  return losses_;
}

}  // namespace bench
