// The device figures: one record of plain atomics per thing id, turned into the per-device
// families when scraped. The counts by state live in the process registry: they are four series
// whatever the number of devices.
#include "device/device_metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

namespace device {
namespace {

using agentkit::metrics::Registry;
namespace values = agentkit::values;

// Each per-device family, declared once: its name and help. Scrapes walk these tables, and each
// update names its row.
struct Declaration {
  const char* name;
  const char* help;
};

enum CounterRow { kReads, kReadFailures, kFailedCycles, kWrites, kWriteFailures, kOverruns };
constexpr Declaration kCounters[] = {
    {"modbus_device_reads_total", "Items read from the device"},
    {"modbus_device_read_failures_total",
     "Items whose read failed while the device answered: refused or undecodable"},
    {"modbus_device_failed_cycles_total",
     "Polling cycles cut short by a failure of the connection: refused, closed or timed out"},
    {"modbus_device_writes_total", "Writes the device stored"},
    {"modbus_device_write_failures_total", "Writes refused or failed"},
    {"modbus_device_cycle_overruns_total", "Polling cycles that took longer than the rate"},
};
constexpr std::size_t kCounterCount = std::size(kCounters);
static_assert(kCounterCount == kOverruns + 1, "a row per counter");

// Per device, so that an alert names the device that stays out of "online".
constexpr Declaration kOnline = {"modbus_device_online",
                                 "1 while the state last reported for the device is online"};
constexpr Declaration kPollInterval = {
    "modbus_device_poll_interval_seconds",
    "The configured rate: seconds between the starts of two polling cycles"};
constexpr Declaration kRequestSeconds = {"modbus_device_request_seconds",
                                         "Round trip of the device's read requests"};
// Labelled by thing id and state: 1 for the device's state last reported, 0 for the others.
constexpr Declaration kState = {
    "modbus_device_state",
    "1 for the state last reported for the device (online, warning, error, offline), else 0"};
// Labelled by state alone: how many devices are in each.
constexpr Declaration kDevicesByState = {"modbus_devices", "Devices by the state last reported"};

const values::ThingStatus* const kStates[] = {&values::StatusOnline, &values::StatusWarning,
                                              &values::StatusError, &values::StatusOffline};
constexpr std::size_t kStateCount = std::size(kStates);
constexpr int kOnlineState = 0;  // its index in kStates
constexpr int kNoState = -1;

constexpr std::array<double, 14> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,    0.25,  0.5,    1,     2.5,  5,     10};

// One device's figures. Written by its polling and its handlers, read by scrapes; each figure is
// an atomic of its own, as a registry series would be.
struct Figures {
  std::array<std::atomic<std::uint64_t>, kCounterCount> counters{};
  std::atomic<double> pollIntervalSeconds{0};
  std::atomic<int> state{kNoState};
  // Requests answered within each bucket's bound and not an earlier one; the last beyond all.
  std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> requests{};
  std::atomic<double> requestSecondsSum{0};
};

prometheus::ClientMetric Labelled(const std::string& thingId) {
  prometheus::ClientMetric metric;
  metric.label.push_back({"thing_id", thingId});
  return metric;
}

prometheus::ClientMetric Histogram(const std::string& thingId, const Figures& figures) {
  prometheus::ClientMetric metric = Labelled(thingId);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < figures.requests.size(); ++i) {
    cumulative += figures.requests[i].load(std::memory_order_relaxed);
    const double bound =
        i < kBuckets.size() ? kBuckets[i] : std::numeric_limits<double>::infinity();
    metric.histogram.bucket.push_back({cumulative, bound});
  }
  metric.histogram.sample_count = cumulative;
  metric.histogram.sample_sum = figures.requestSecondsSum.load(std::memory_order_relaxed);
  return metric;
}

// The table of the living devices' figures, and its families as of each scrape.
class DeviceFigures final : public prometheus::Collectable {
 public:
  using Table = std::map<std::uint64_t, std::shared_ptr<const Figures>>;

  std::vector<prometheus::MetricFamily> Collect() const override {
    Table table;
    {
      std::lock_guard lock(mu_);
      table = table_;
    }
    std::vector<prometheus::MetricFamily> families;
    for (std::size_t row = 0; row < kCounterCount; ++row) {
      families.push_back(Family(kCounters[row], prometheus::MetricType::Counter));
      for (const auto& [thingId, figures] : table) {
        auto metric = Labelled(std::to_string(thingId));
        metric.counter.value =
            static_cast<double>(figures->counters[row].load(std::memory_order_relaxed));
        families.back().metric.push_back(std::move(metric));
      }
    }
    families.push_back(Gauges(table, kOnline, [](const Figures& figures) {
      return figures.state.load(std::memory_order_relaxed) == kOnlineState ? 1.0 : 0.0;
    }));
    families.push_back(Gauges(table, kPollInterval, [](const Figures& figures) {
      return figures.pollIntervalSeconds.load(std::memory_order_relaxed);
    }));
    families.push_back(Family(kRequestSeconds, prometheus::MetricType::Histogram));
    for (const auto& [thingId, figures] : table) {
      families.back().metric.push_back(Histogram(std::to_string(thingId), *figures));
    }
    families.push_back(States(table));
    return families;
  }

  void Add(std::uint64_t thingId, std::shared_ptr<const Figures> figures) {
    std::lock_guard lock(mu_);
    table_[thingId] = std::move(figures);
  }

  void Remove(std::uint64_t thingId) {
    std::lock_guard lock(mu_);
    table_.erase(thingId);
  }

 private:
  static prometheus::MetricFamily Family(const Declaration& row, prometheus::MetricType type) {
    return {row.name, row.help, type, {}};
  }

  template <typename ValueOf>
  static prometheus::MetricFamily Gauges(const Table& table, const Declaration& row,
                                         ValueOf valueOf) {
    prometheus::MetricFamily family = Family(row, prometheus::MetricType::Gauge);
    for (const auto& [thingId, figures] : table) {
      auto metric = Labelled(std::to_string(thingId));
      metric.gauge.value = valueOf(*figures);
      family.metric.push_back(std::move(metric));
    }
    return family;
  }

  // Labels in the order a scrape sorts them: state before thing_id.
  static prometheus::MetricFamily States(const Table& table) {
    prometheus::MetricFamily family = Family(kState, prometheus::MetricType::Gauge);
    for (const auto& [thingId, figures] : table) {
      const int state = figures->state.load(std::memory_order_relaxed);
      for (std::size_t i = 0; i < kStateCount; ++i) {
        prometheus::ClientMetric metric;
        metric.label = {{"state", *kStates[i]}, {"thing_id", std::to_string(thingId)}};
        metric.gauge.value = state == static_cast<int>(i) ? 1.0 : 0.0;
        family.metric.push_back(std::move(metric));
      }
    }
    return family;
  }

  mutable std::mutex mu_;
  Table table_;
};

prometheus::Family<prometheus::Gauge>& DevicesByState() {
  static auto& family = prometheus::BuildGauge()
                            .Name(kDevicesByState.name)
                            .Help(kDevicesByState.help)
                            .Register(Registry());
  return family;
}

// The table, served from the first device on, when the counts by state appear too.
DeviceFigures& AllFigures() {
  static const auto figures = [] {
    DevicesByState();
    auto table = std::make_shared<DeviceFigures>();
    agentkit::metrics::Serve(table);
    return table;
  }();
  return *figures;
}

int StateIndex(const values::ThingStatus& state) {
  const auto found =
      std::find_if(std::begin(kStates), std::end(kStates),
                   [&](const values::ThingStatus* known) { return *known == state; });
  return found == std::end(kStates) ? kNoState : static_cast<int>(found - std::begin(kStates));
}

}  // namespace

class DeviceMetrics::Series {
 public:
  Figures figures;
  const agentkit::metrics::Ages::Reading lastCycle;

  explicit Series(const std::string& thingId)
      : lastCycle(agentkit::metrics::CycleAges().Track(thingId)) {
    // A device that never polled shows its age since it was added, so that a late first cycle
    // is seen as a late cycle is.
    lastCycle->store(agentkit::metrics::Ages::NowMs(), std::memory_order_relaxed);
  }

  // The series of the thing id, made by the first device that holds them and removed, under the
  // same lock, by the last one that lets go: so a device never holds series already removed.
  static std::shared_ptr<Series> Of(std::uint64_t thingId) {
    std::lock_guard lock(Mutex());
    auto& [holders, series] = Living()[thingId];
    if (holders++ == 0) {
      series = std::make_shared<Series>(std::to_string(thingId));
      AllFigures().Add(thingId, std::shared_ptr<const Figures>(series, &series->figures));
    }
    return std::shared_ptr<Series>(series.get(), [thingId](Series*) { Release(thingId); });
  }

  void Count(CounterRow row, std::uint64_t count) {
    figures.counters[row].fetch_add(count, std::memory_order_relaxed);
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  static std::map<std::uint64_t, std::pair<int, std::shared_ptr<Series>>>& Living() {
    static std::map<std::uint64_t, std::pair<int, std::shared_ptr<Series>>> living;
    return living;
  }
  static void Release(std::uint64_t thingId) {
    std::lock_guard lock(Mutex());
    const auto found = Living().find(thingId);
    if (found == Living().end() || --found->second.first > 0) return;
    AllFigures().Remove(thingId);
    agentkit::metrics::CycleAges().Forget(std::to_string(thingId));
    Living().erase(found);
  }
};

DeviceMetrics::DeviceMetrics(std::uint64_t thingId) : series_(Series::Of(thingId)) {}

DeviceMetrics::~DeviceMetrics() = default;

void DeviceMetrics::Request(bool answered, double seconds) {
  if (!answered) return;
  // The first bucket whose bound the round trip does not exceed.
  const auto bucket = static_cast<std::size_t>(
      std::lower_bound(kBuckets.begin(), kBuckets.end(), seconds) - kBuckets.begin());
  Figures& figures = series_->figures;
  figures.requests[bucket].fetch_add(1, std::memory_order_relaxed);
  figures.requestSecondsSum.fetch_add(seconds, std::memory_order_relaxed);
}

void DeviceMetrics::Items(std::uint64_t read, std::uint64_t failed) {
  if (read > 0) series_->Count(kReads, read);
  if (failed > 0) series_->Count(kReadFailures, failed);
}

void DeviceMetrics::FailedCycle() { series_->Count(kFailedCycles, 1); }

void DeviceMetrics::Write(bool succeeded) {
  series_->Count(succeeded ? kWrites : kWriteFailures, 1);
}

void DeviceMetrics::Overrun() { series_->Count(kOverruns, 1); }

void DeviceMetrics::CycleReachedDevice() {
  series_->lastCycle->store(agentkit::metrics::Ages::NowMs(), std::memory_order_relaxed);
}

void DeviceMetrics::PollInterval(std::int64_t rateMs) {
  series_->figures.pollIntervalSeconds.store(static_cast<double>(rateMs) / 1000.0,
                                             std::memory_order_relaxed);
}

void DeviceMetrics::MoveState(const values::ThingStatus& from, const values::ThingStatus& to) {
  if (!from.empty()) DevicesByState().Add({{"state", from}}).Decrement();
  if (!to.empty()) DevicesByState().Add({{"state", to}}).Increment();
  // A device that goes leaves its series to a successor of the same thing id, if one lives.
  if (to.empty()) return;
  series_->figures.state.store(StateIndex(to), std::memory_order_relaxed);
}

}  // namespace device
