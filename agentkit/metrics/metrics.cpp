// The process registry, the scrape-time ages, and the HTTP endpoint on prometheus-cpp.
#include "agentkit/metrics/metrics.h"

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <exception>
#include <vector>

#include "agentkit/metrics/listen_probe.h"

namespace agentkit::metrics {
namespace {

// An exposer keeps only weak pointers to what it collects, so this static is the owner that keeps
// the registry alive between scrapes.
std::shared_ptr<prometheus::Registry> SharedRegistry() {
  static const auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

// What Serve was given, collected in that order.
class Served final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    // Only the pointers are copied under the lock. The collectables then run without it, so a slow
    // one does not hold up Serve, and one that calls Serve itself does not deadlock.
    std::vector<std::shared_ptr<prometheus::Collectable>> collectables;
    {
      std::lock_guard lock(mu_);
      collectables = collectables_;
    }
    std::vector<prometheus::MetricFamily> families;
    for (const auto& collectable : collectables) {
      for (auto& family : collectable->Collect()) families.push_back(std::move(family));
    }
    return families;
  }

  void Add(std::shared_ptr<prometheus::Collectable> collectable) {
    std::lock_guard lock(mu_);
    collectables_.push_back(std::move(collectable));
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<prometheus::Collectable>> collectables_;
};

// One object stands for everything given to Serve: each endpoint registers it once, and later
// additions show up without touching the endpoint.
std::shared_ptr<Served> AllServed() {
  static const auto served = std::make_shared<Served>();
  return served;
}

}  // namespace

prometheus::Registry& Registry() { return *SharedRegistry(); }

void Serve(std::shared_ptr<prometheus::Collectable> collectable) {
  AllServed()->Add(std::move(collectable));
}

class Ages::Collector final : public prometheus::Collectable {
 public:
  Collector(std::string name, std::string help, std::string label, Clock clock)
      : name_(std::move(name)),
        help_(std::move(help)),
        label_(std::move(label)),
        clock_(std::move(clock)) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Gauge, {}};
    // One clock reading serves the whole family, so the ages of one scrape can be compared with
    // each other.
    const std::int64_t now = clock_();
    std::lock_guard lock(mu_);
    for (const auto& [value, reading] : readings_) {
      // Relaxed is enough: the number stands alone and no other data is published through it.
      const std::int64_t at = reading->load(std::memory_order_relaxed);
      if (at == 0) continue;  // nothing happened yet
      prometheus::ClientMetric metric;
      metric.label.push_back({label_, value});
      // Milliseconds to seconds: a reading of 2500 at clock 12000 gives 9.5.
      metric.gauge.value = static_cast<double>(now - at) / 1000.0;
      family.metric.push_back(std::move(metric));
    }
    return {family};
  }

  Reading Track(const std::string& value) {
    auto reading = std::make_shared<std::atomic<std::int64_t>>(0);
    std::lock_guard lock(mu_);
    // Tracking a value again replaces its reading: what the earlier holder stores from then on is
    // no longer shown.
    readings_[value] = reading;
    return reading;
  }

  // Drops only the map's share. A holder may go on storing into its reading, unseen; an unknown
  // value is ignored.
  void Forget(const std::string& value) {
    std::lock_guard lock(mu_);
    readings_.erase(value);
  }

 private:
  const std::string name_, help_, label_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, Reading> readings_;
};

Ages::Ages(std::string name, std::string help, std::string label, Clock clock)
    : collector_(std::make_shared<Collector>(std::move(name), std::move(help), std::move(label),
                                             std::move(clock))) {}

Ages::Reading Ages::Track(const std::string& value) { return collector_->Track(value); }

void Ages::Forget(const std::string& value) { collector_->Forget(value); }

std::shared_ptr<prometheus::Collectable> Ages::Collectable() const { return collector_; }

// The steady clock does not jump when the system time is set. Its epoch is arbitrary, so only
// differences between readings mean anything.
std::int64_t Ages::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Ages& CycleAges() {
  static Ages ages("modbus_device_last_cycle_age_seconds",
                   "Seconds since the device's last polling cycle that reached it, or since the "
                   "device was added while none has",
                   "thing_id");
  return ages;
}

Endpoint::Endpoint(std::unique_ptr<prometheus::Exposer> exposer, std::string address)
    : exposer_(std::move(exposer)), address_(std::move(address)) {}

// Defined here because the header only declares Exposer, and deleting it through the unique_ptr
// needs the complete type.
Endpoint::~Endpoint() = default;

base::Result<std::unique_ptr<Endpoint>> Endpoint::Start(const std::string& address) {
  // The last colon separates the port, so "[::1]:9102" splits into "[::1]" and "9102". A missing
  // colon, an empty host and an empty port are refused before any socket is opened.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return base::Fail(base::Error::Format("cannot serve metrics on {}: want host:port", address));
  }
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    // One thread: a scrape now and then needs no more. (Stopping takes up to two seconds: the
    // server's listener wakes in quanta of that length.)
    exposer = std::make_unique<prometheus::Exposer>(address, 1);
  } catch (const std::exception& failure) {
    // The server says only that it failed ("null context ..."); trying the address says why.
    const base::Error why = ListenProblem(address.substr(0, colon), address.substr(colon + 1));
    // The probe can succeed where the server failed, for instance when the port was freed in
    // between; then the server's own text is all there is.
    return base::Fail(base::Error::Format("cannot serve metrics on {}: {}", address,
                                          why ? why.Text() : std::string(failure.what())));
  }
  exposer->RegisterCollectable(SharedRegistry());
  exposer->RegisterCollectable(AllServed());
  exposer->RegisterCollectable(CycleAges().Collectable());
  const auto ports = exposer->GetListeningPorts();
  const std::string bound =
      ports.empty() ? address : address.substr(0, colon) + ":" + std::to_string(ports.front());
  // The constructor is private, which rules out make_unique.
  return std::unique_ptr<Endpoint>(new Endpoint(std::move(exposer), bound));
}

}  // namespace agentkit::metrics
