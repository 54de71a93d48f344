// BytesInFlight: what the calls on their way to the gateway hold, against a bound. A caller that
// can wait asks for room, and when there is none leaves a wake-up that runs as calls end: one
// turn per call ended, passed on until a wake-up takes it, so that a bound freed call by call
// lets the waiters on call by call instead of all at once.
//
//   BytesInFlight inFlight(16 << 20);
//   inFlight.Add(bytes);  ...  inFlight.Remove(bytes);      // around each call
//   if (inFlight.Full()) inFlight.WhenRoom([&] { return WakeMe(); });
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace agentkit::link {

class BytesInFlight {
 public:
  // A wake-up; it says whether it woke a waiter, and so took the turn.
  using Wake = std::function<bool()>;

  explicit BytesInFlight(std::int64_t limit) : limit_(limit) {}

  void Add(std::int64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
  // A call ended: its bytes leave, and while there is room the oldest wake-up runs, until one
  // takes the turn. The wake-ups run on this thread.
  void Remove(std::int64_t bytes);
  // Whether the calls hold more than the limit.
  bool Full() const { return bytes_.load(std::memory_order_relaxed) > limit_; }
  // Runs `wake` at once, on this thread, when there is room; otherwise once a call ends and it is
  // the oldest wake-up left. From any thread.
  void WhenRoom(Wake wake);

 private:
  const std::int64_t limit_;
  std::atomic<std::int64_t> bytes_{0};
  std::mutex mu_;
  std::deque<Wake> waiting_;
};

}  // namespace agentkit::link
