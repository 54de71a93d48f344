// The device families, built once in the process registry; each device adds its series and
// removes them when it goes.
#include "device/device_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <map>
#include <mutex>

namespace device {
namespace {

using agentkit::metrics::Registry;
namespace values = agentkit::values;

// Each per-device family, declared once: its name and help. A device's series are made and
// removed by walking these tables, and each update names its row.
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

static_assert(std::size(kCounters) == kOverruns + 1, "a row per counter");

enum GaugeRow { kOnline, kPollInterval };
constexpr Declaration kGauges[] = {
    // Per device, so that an alert names the device that stays out of "online".
    {"modbus_device_online", "1 while the state last reported for the device is online"},
    {"modbus_device_poll_interval_seconds",
     "The configured rate: seconds between the starts of two polling cycles"},
};

static_assert(std::size(kGauges) == kPollInterval + 1, "a row per gauge");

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

struct Families {
  std::vector<prometheus::Family<prometheus::Counter>*> counters =
      Build<prometheus::Counter>(kCounters, [] { return prometheus::BuildCounter(); });
  std::vector<prometheus::Family<prometheus::Gauge>*> gauges =
      Build<prometheus::Gauge>(kGauges, [] { return prometheus::BuildGauge(); });
  prometheus::Family<prometheus::Histogram>& requestSeconds = prometheus::BuildHistogram()
                                                                  .Name(kRequestSeconds.name)
                                                                  .Help(kRequestSeconds.help)
                                                                  .Register(Registry());
  prometheus::Family<prometheus::Gauge>& state =
      prometheus::BuildGauge().Name(kState.name).Help(kState.help).Register(Registry());
  prometheus::Family<prometheus::Gauge>& devicesByState = prometheus::BuildGauge()
                                                              .Name(kDevicesByState.name)
                                                              .Help(kDevicesByState.help)
                                                              .Register(Registry());

  template <typename Metric, std::size_t N, typename Builder>
  static std::vector<prometheus::Family<Metric>*> Build(const Declaration (&rows)[N],
                                                        Builder builder) {
    std::vector<prometheus::Family<Metric>*> families;
    for (const Declaration& row : rows) {
      families.push_back(&builder().Name(row.name).Help(row.help).Register(Registry()));
    }
    return families;
  }
};

Families& Family() {
  static Families families;
  return families;
}

const prometheus::Histogram::BucketBoundaries& Buckets() {
  static const prometheus::Histogram::BucketBoundaries buckets = {
      0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return buckets;
}

// Adds one series of each family in `families` under `labels`.
template <typename Metric>
std::vector<Metric*> AddEach(const std::vector<prometheus::Family<Metric>*>& families,
                             const prometheus::Labels& labels) {
  std::vector<Metric*> series;
  for (auto* family : families) series.push_back(&family->Add(labels));
  return series;
}

template <typename Metric>
void RemoveEach(const std::vector<prometheus::Family<Metric>*>& families,
                const std::vector<Metric*>& series) {
  for (std::size_t i = 0; i < series.size(); ++i) families[i]->Remove(series[i]);
}

}  // namespace

class DeviceMetrics::Series {
 public:
  explicit Series(const std::string& thingId)
      : counters(AddEach(Family().counters, {{"thing_id", thingId}})),
        gauges(AddEach(Family().gauges, {{"thing_id", thingId}})),
        requestSeconds(Family().requestSeconds.Add({{"thing_id", thingId}}, Buckets())),
        lastCycle(agentkit::metrics::CycleAges().Track(thingId)) {
    for (std::size_t i = 0; i < kStateCount; ++i) {
      states[i] = &Family().state.Add({{"thing_id", thingId}, {"state", *kStates[i]}});
    }
    // A device that never polled shows its age since it was added, so that a late first cycle
    // is seen as a late cycle is.
    lastCycle->store(agentkit::metrics::Ages::NowMs(), std::memory_order_relaxed);
  }

  // The series of the thing id, made by the first device that holds them and removed, under the
  // same lock, by the last one that lets go: so a device never holds series already removed.
  static std::shared_ptr<Series> Of(std::uint64_t thingId) {
    std::lock_guard lock(Mutex());
    auto& [holders, series] = Living()[thingId];
    if (holders++ == 0) series = std::make_shared<Series>(std::to_string(thingId));
    return std::shared_ptr<Series>(series.get(), [thingId](Series*) { Release(thingId); });
  }

  prometheus::Counter& Counter(CounterRow row) { return *counters[row]; }
  prometheus::Gauge& Gauge(GaugeRow row) { return *gauges[row]; }

  const std::vector<prometheus::Counter*> counters;
  const std::vector<prometheus::Gauge*> gauges;
  prometheus::Histogram& requestSeconds;
  std::array<prometheus::Gauge*, kStateCount> states{};
  const agentkit::metrics::Ages::Reading lastCycle;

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
    const Series& series = *found->second.second;
    RemoveEach(Family().counters, series.counters);
    RemoveEach(Family().gauges, series.gauges);
    Family().requestSeconds.Remove(&series.requestSeconds);
    for (auto* state : series.states) Family().state.Remove(state);
    agentkit::metrics::CycleAges().Forget(std::to_string(thingId));
    Living().erase(found);
  }
};

DeviceMetrics::DeviceMetrics(std::uint64_t thingId) : series_(Series::Of(thingId)) {}

DeviceMetrics::~DeviceMetrics() = default;

void DeviceMetrics::Request(bool answered, double seconds) {
  if (answered) series_->requestSeconds.Observe(seconds);
}

void DeviceMetrics::Items(std::uint64_t read, std::uint64_t failed) {
  if (read > 0) series_->Counter(kReads).Increment(static_cast<double>(read));
  if (failed > 0) series_->Counter(kReadFailures).Increment(static_cast<double>(failed));
}

void DeviceMetrics::FailedCycle() { series_->Counter(kFailedCycles).Increment(); }

void DeviceMetrics::Write(bool succeeded) {
  series_->Counter(succeeded ? kWrites : kWriteFailures).Increment();
}

void DeviceMetrics::Overrun() { series_->Counter(kOverruns).Increment(); }

void DeviceMetrics::CycleReachedDevice() {
  series_->lastCycle->store(agentkit::metrics::Ages::NowMs(), std::memory_order_relaxed);
}

void DeviceMetrics::PollInterval(std::int64_t rateMs) {
  series_->Gauge(kPollInterval).Set(static_cast<double>(rateMs) / 1000.0);
}

void DeviceMetrics::MoveState(const values::ThingStatus& from, const values::ThingStatus& to) {
  if (!from.empty()) Family().devicesByState.Add({{"state", from}}).Decrement();
  if (!to.empty()) Family().devicesByState.Add({{"state", to}}).Increment();
  // A device that goes leaves its series to a successor of the same thing id, if one lives.
  if (to.empty()) return;
  series_->Gauge(kOnline).Set(to == values::StatusOnline ? 1 : 0);
  for (std::size_t i = 0; i < kStateCount; ++i) series_->states[i]->Set(to == *kStates[i] ? 1 : 0);
}

}  // namespace device
