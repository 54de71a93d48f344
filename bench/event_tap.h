// Feeds what the stand-in gateway records to a consumer, in order and in batches (at most one
// every 10 ms), on a thread of its own, so that the gateway can keep a short history while a
// benchmark still sees every event. Events the gateway dropped before the tap read them are
// counted, not hidden. A waiter on the tap (CatchUp, a ledger) sees an event up to 10 ms late.
//
//   EventTap tap(*gateway, [&](const std::vector<gatewaysim::Event>& events) { ... });
//   tap.CatchUp(10s);   // everything recorded until now has been handed over
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/gateway-sim/events.h"

namespace gatewaysim {
class GatewayServer;
}

namespace bench {

class EventTap {
 public:
  using Consumer = std::function<void(const std::vector<gatewaysim::Event>&)>;

  EventTap(const gatewaysim::GatewayServer& gateway, Consumer consumer);
  // Stops within 100 ms; CatchUp first to have everything handed over.
  ~EventTap();
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  // Waits until every event recorded before the call has been handed over; false on timeout.
  bool CatchUp(std::chrono::milliseconds timeout);
  // Events the gateway's history had dropped before they could be read.
  std::uint64_t Missed() const { return missed_.load(); }

 private:
  void Run(std::stop_token stop);

  const gatewaysim::GatewayServer& gateway_;
  const Consumer consumer_;
  std::atomic<std::uint64_t> missed_ = 0;
  std::mutex mu_;
  std::condition_variable progressed_;
  std::condition_variable_any pause_;  // between batches; ends early when the tap stops
  std::uint64_t handed_ = 0;  // sequence number of the last event handed over; guarded by mu_
  std::jthread thread_;       // last: starts once the members above exist
};

}  // namespace bench
