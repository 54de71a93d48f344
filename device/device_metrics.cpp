// The device families, built once in the process registry; each device adds its series and
// removes them when it goes.
#include "device/device_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <map>
#include <mutex>

namespace device {
namespace {

using agentkit::metrics::Registry;

prometheus::Family<prometheus::Counter>& CounterFamily(const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(Registry());
}

prometheus::Family<prometheus::Gauge>& GaugeFamily(const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(Registry());
}

struct Families {
  prometheus::Family<prometheus::Counter>& reads =
      CounterFamily("modbus_device_reads_total", "Items read from the device");
  prometheus::Family<prometheus::Counter>& failedReads =
      CounterFamily("modbus_device_read_failures_total",
                    "Items whose read failed: refused, undecodable, or lost with the connection");
  prometheus::Family<prometheus::Counter>& writes =
      CounterFamily("modbus_device_writes_total", "Writes the device stored");
  prometheus::Family<prometheus::Counter>& failedWrites =
      CounterFamily("modbus_device_write_failures_total", "Writes refused or failed");
  prometheus::Family<prometheus::Counter>& overruns = CounterFamily(
      "modbus_device_cycle_overruns_total", "Polling cycles that took longer than the rate");
  prometheus::Family<prometheus::Histogram>& requestSeconds =
      prometheus::BuildHistogram()
          .Name("modbus_device_request_seconds")
          .Help("Round trip of the device's read requests")
          .Register(Registry());
  prometheus::Family<prometheus::Gauge>& states =
      GaugeFamily("modbus_devices", "Devices by the state last reported");
  // Per device, so that an alert names the device that stays out of "online".
  prometheus::Family<prometheus::Gauge>& online = GaugeFamily(
      "modbus_device_online", "1 while the state last reported for the device is online");
  prometheus::Family<prometheus::Gauge>& pollInterval =
      GaugeFamily("modbus_device_poll_interval_seconds",
                  "The configured rate: seconds between the starts of two polling cycles");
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

}  // namespace

class DeviceMetrics::Series {
 public:
  explicit Series(const std::string& thingId)
      : reads(Family().reads.Add({{"thing_id", thingId}})),
        failedReads(Family().failedReads.Add({{"thing_id", thingId}})),
        writes(Family().writes.Add({{"thing_id", thingId}})),
        failedWrites(Family().failedWrites.Add({{"thing_id", thingId}})),
        overruns(Family().overruns.Add({{"thing_id", thingId}})),
        requestSeconds(Family().requestSeconds.Add({{"thing_id", thingId}}, Buckets())),
        online(Family().online.Add({{"thing_id", thingId}})),
        pollInterval(Family().pollInterval.Add({{"thing_id", thingId}})),
        lastCycle(agentkit::metrics::CycleAges().Track(thingId)) {}

  // The series of the thing id, made by the first device that holds them and removed, under the
  // same lock, by the last one that lets go: so a device never holds series already removed.
  static std::shared_ptr<Series> Of(std::uint64_t thingId) {
    std::lock_guard lock(Mutex());
    auto& [holders, series] = Living()[thingId];
    if (holders++ == 0) series = std::make_shared<Series>(std::to_string(thingId));
    return std::shared_ptr<Series>(series.get(), [thingId](Series*) { Release(thingId); });
  }

  prometheus::Counter& reads;
  prometheus::Counter& failedReads;
  prometheus::Counter& writes;
  prometheus::Counter& failedWrites;
  prometheus::Counter& overruns;
  prometheus::Histogram& requestSeconds;
  prometheus::Gauge& online;
  prometheus::Gauge& pollInterval;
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
    Family().reads.Remove(&series.reads);
    Family().failedReads.Remove(&series.failedReads);
    Family().writes.Remove(&series.writes);
    Family().failedWrites.Remove(&series.failedWrites);
    Family().overruns.Remove(&series.overruns);
    Family().requestSeconds.Remove(&series.requestSeconds);
    Family().online.Remove(&series.online);
    Family().pollInterval.Remove(&series.pollInterval);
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
  if (read > 0) series_->reads.Increment(static_cast<double>(read));
  if (failed > 0) series_->failedReads.Increment(static_cast<double>(failed));
}

void DeviceMetrics::Write(bool succeeded) {
  (succeeded ? series_->writes : series_->failedWrites).Increment();
}

void DeviceMetrics::Overrun() { series_->overruns.Increment(); }

void DeviceMetrics::CycleReachedDevice() {
  series_->lastCycle->store(agentkit::metrics::Ages::NowMs(), std::memory_order_relaxed);
}

void DeviceMetrics::PollInterval(std::int64_t rateMs) {
  series_->pollInterval.Set(static_cast<double>(rateMs) / 1000.0);
}

void DeviceMetrics::MoveState(const agentkit::values::ThingStatus& from,
                              const agentkit::values::ThingStatus& to) {
  if (!from.empty()) Family().states.Add({{"state", from}}).Decrement();
  if (!to.empty()) Family().states.Add({{"state", to}}).Increment();
  // A device that goes leaves the gauge to a successor of the same thing id, if one lives.
  if (!to.empty()) series_->online.Set(to == agentkit::values::StatusOnline ? 1 : 0);
}

}  // namespace device
