// The agent's figures for Prometheus. One registry serves the whole process, like the logger, so
// that the gateway link and every device record into it without being handed it; the figures
// are counted always (atomics, cheap) and served on /metrics only when an endpoint is started.
//
//   auto& commands = prometheus::BuildCounter().Name("...").Register(metrics::Registry());
//   auto endpoint = metrics::Endpoint::Start("127.0.0.1:9102");   // bind failures say why
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace prometheus {
class Collectable;
class Exposer;
class Registry;
}  // namespace prometheus

namespace agentkit::metrics {

prometheus::Registry& Registry();

// Ages computed when scraped: how long ago something last happened, per label value. Holders
// register a clock reading (steady milliseconds, 0 for never) and keep it up to date.
class Ages {
 public:
  using Reading = std::shared_ptr<std::atomic<std::int64_t>>;
  // Steady milliseconds: what readings hold and ages are measured against.
  using Clock = std::function<std::int64_t()>;
  // Name and help of the gauge family, and the name of its one label; `clock` is for tests.
  Ages(std::string name, std::string help, std::string label, Clock clock = &NowMs);
  // The reading of `value`; while it is held, the age appears under that label value.
  Reading Track(const std::string& value);
  void Forget(const std::string& value);
  // What a scrape collects: the gauge family of the ages as of the clock's reading then.
  std::shared_ptr<prometheus::Collectable> Collectable() const;

  static std::int64_t NowMs();

 private:
  class Collector;
  std::shared_ptr<Collector> collector_;
};

// The age of the last successful polling cycle of each device, by thing id.
Ages& CycleAges();

// Serves `collectable` beside the registry on every endpoint, from the next scrape on, for as long
// as the process runs. For figures kept outside the registry: a registry series costs a label
// map, a hash node and a metric object, far more than the value it holds when there is one per
// device.
void Serve(std::shared_ptr<prometheus::Collectable> collectable);

class Endpoint {
 public:
  // Serves the registry and the ages on http://ADDRESS/metrics; ADDRESS is host:port, port 0
  // picks a free one. Fails with the address and the reason when it cannot listen.
  static base::Result<std::unique_ptr<Endpoint>> Start(const std::string& address);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // host:port as bound.
  const std::string& Address() const { return address_; }

 private:
  Endpoint(std::unique_ptr<prometheus::Exposer> exposer, std::string address);
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::string address_;
};

}  // namespace agentkit::metrics
