// The event tap's reading loop.
#include "bench/event_tap.h"

#include "tools/gateway-sim/gateway_server.h"

namespace bench {

using namespace std::chrono_literals;

// The tap takes what arrived in this time as one batch instead of waking for every event: on a
// small machine each wake-up is CPU and a context switch taken from the agent being measured.
constexpr auto kBatchInterval = 10ms;

EventTap::EventTap(const gatewaysim::GatewayServer& gateway, Consumer consumer)
    : gateway_(gateway),
      consumer_(std::move(consumer)),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

EventTap::~EventTap() {
  thread_.request_stop();
  thread_.join();
}

void EventTap::Run(std::stop_token stop) {
  std::uint64_t after = 0;
  while (!stop.stop_requested()) {
    const auto events = gateway_.WaitForEvents(after, 100ms);
    if (events.empty()) {
      // A stopped gateway records nothing more: everything has been handed over.
      if (gateway_.Stopped()) break;
      continue;
    }
    if (events.front().sequence > after + 1) missed_ += events.front().sequence - after - 1;
    consumer_(events);
    after = events.back().sequence;
    std::unique_lock lock(mu_);
    handed_ = after;
    progressed_.notify_all();
    pause_.wait_for(lock, stop, kBatchInterval, [] { return false; });
  }
  std::lock_guard lock(mu_);
  handed_ = UINT64_MAX;  // nothing more will come: no waiter needs to wait
  progressed_.notify_all();
}

bool EventTap::CatchUp(std::chrono::milliseconds timeout) {
  const std::uint64_t target = gateway_.LastSequence();
  std::unique_lock lock(mu_);
  return progressed_.wait_for(lock, timeout, [&] { return handed_ >= target; });
}

}  // namespace bench
