// DeliveryGate: bounds a device's updates on their way to the gateway. A device may have a few
// unanswered updates (its window), and starts none while the link as a whole is congested.
// Beyond either its next cycle waits: for an answer of its own, or for its turn once the link has
// room again. So a gateway slower than the rate slows the device's cycles, which their actual
// rate shows, instead of filling memory with updates in flight; no value is dropped, and the
// device's pace is not tied to the gateway's round trip.
//
//   DeliveryGate gate(executor, 4, sink);              // the task's executor; sink: the link
//   if (gate.Full()) co_await gate.Room();             // before each cycle
//   sink->ReportValues(thingId, values, gate.Sent());  // the callback marks it answered
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "device/sink.h"

namespace device {

class DeliveryGate {
 public:
  // How long a device waiting for the link's room waits before it asks again: the link wakes
  // the waiters one per call it ends, and a waiter woken that then sends nothing (a cycle on
  // change without a change) leaves no call to wake the next.
  static constexpr std::chrono::seconds kAskAgain{1};

  // `link` says whether it is congested and wakes the gate once it has room; any thread.
  DeliveryGate(asio::any_io_executor executor, std::size_t window,
               std::shared_ptr<DeviceSink> link);
  ~DeliveryGate();
  DeliveryGate(const DeliveryGate&) = delete;
  DeliveryGate& operator=(const DeliveryGate&) = delete;

  // Marks an update as sent. The returned callback marks it answered; it may run on any thread,
  // once, even before Sent's caller has handed it on.
  std::function<void()> Sent();

  // Whether the next update must wait: a cheap check before awaiting Room().
  bool Full() const;

  // Completes once the next update may be sent, at once if it may, or when the awaiting
  // coroutine is cancelled. Awaited on the gate's executor only.
  asio::awaitable<void> Room();

 private:
  // Shared with the callbacks, which may outlive the gate.
  struct State {
    bool WindowFull() const { return unanswered >= window; }
    // Ends a wait, if one is on; true when it did. Called with `mu` held.
    bool Wake();

    std::mutex mu;
    std::size_t unanswered = 0;
    std::size_t window = 1;
    // Room() is suspended: an answer or the link must wake it.
    bool waiting = false;
    // A wake-up is left with the link and has not run yet.
    bool askedLink = false;
    asio::any_io_executor executor;
    // Woken from the executor's thread only; the callbacks hold it weakly.
    std::weak_ptr<asio::steady_timer> wake;
  };

  const std::shared_ptr<State> state_;
  const std::shared_ptr<DeviceSink> link_;
  const std::shared_ptr<asio::steady_timer> wake_;
};

}  // namespace device
