// DeliveryGate: bounds a device's updates on their way to the gateway. A device may have a few
// unanswered updates (its window); while the link as a whole is congested, only one. Beyond
// that its next cycle waits for an answer, so that a gateway slower than the rate slows the
// device's cycles, which their actual rate shows, instead of filling memory with updates in
// flight; no value is dropped, and the device's pace is not tied to the gateway's round trip.
//
//   DeliveryGate gate(executor, 4, [sink] { return sink->Congested(); });  // the task's executor
//   if (gate.Full()) co_await gate.Room();                                   // before each cycle
//   sink->ReportValues(thingId, values, gate.Sent());   // the callback marks it answered
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace device {

class DeliveryGate {
 public:
  // `congested` says whether the link holds more than it should; any thread may ask it.
  DeliveryGate(asio::any_io_executor executor, std::size_t window, std::function<bool()> congested);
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
    bool Full() const { return unanswered >= window || (unanswered > 0 && congested()); }

    std::mutex mu;
    std::size_t unanswered = 0;
    std::size_t window = 1;
    std::function<bool()> congested;
    // Room() is suspended: an answer must wake it.
    bool waiting = false;
    asio::any_io_executor executor;
  };

  const std::shared_ptr<State> state_;
  // Woken from the executor's thread only; the callbacks hold it weakly.
  const std::shared_ptr<asio::steady_timer> wake_;
};

}  // namespace device
