// DeliveryGate: holds a device's next cycle while the gateway has not yet answered its previous
// update, so that a device has at most one update on its way. A gateway slower than the rate
// then slows the device's cycles, which their actual rate shows, instead of filling memory with
// updates in flight; no value is dropped.
//
//   DeliveryGate gate(executor);                          // the polling task's executor
//   if (gate.Pending()) co_await gate.Answered();         // before each cycle
//   sink->ReportValues(thingId, values, gate.Sent());     // the callback marks it answered
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace device {

class DeliveryGate {
 public:
  explicit DeliveryGate(asio::any_io_executor executor);
  ~DeliveryGate();
  DeliveryGate(const DeliveryGate&) = delete;
  DeliveryGate& operator=(const DeliveryGate&) = delete;

  // Marks an update as sent. The returned callback marks it answered; it may run on any thread,
  // once, even before Sent's caller has handed it on.
  std::function<void()> Sent();

  // Whether the last update sent is still unanswered: a cheap check before awaiting Answered().
  bool Pending() const;

  // Completes once the last update sent has been answered, at once if it has, or when the
  // awaiting coroutine is cancelled. Awaited on the gate's executor only.
  asio::awaitable<void> Answered();

 private:
  // Shared with the callbacks, which may outlive the gate.
  struct State {
    std::mutex mu;
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;
    // Answered() is suspended: the answer must wake it.
    bool waiting = false;
    asio::any_io_executor executor;
  };

  const std::shared_ptr<State> state_;
  // Woken from the executor's thread only; the callbacks hold it weakly.
  const std::shared_ptr<asio::steady_timer> wake_;
};

}  // namespace device
