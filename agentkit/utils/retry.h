// Exponential back-off with a retry limit and a reset rule.
//
//   auto restarts = NewRetryHandler(10, 60s, 1s);
//   restarts->Update();                       // the link came up
//   ...                                       // the link went down
//   if (Error err = restarts->Retry()) return err;   // ErrMaxRetries after the limit
//   ctx.WaitFor(restarts->WaitTime());
//
// The wait doubles with every granted try up to the maximum interval; the sequence starts over
// when more than the current wait has passed since the last event (the thing being retried was
// healthy for a while), measured on a monotonic clock so that a change of the wall clock
// neither resets nor prolongs it. Not thread-safe: one owner uses it at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace agentkit::utils {

extern const base::Error ErrMaxRetries;  // "max retries reached"

using Duration = std::chrono::nanoseconds;
// The clock of the reset rule; tests pass one they move by hand.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// An operation for RetryHandler::Until.
struct Retry {
  std::function<base::Error(const base::Context&)> Execute;
  base::Context Context = base::Context::Background();
  // After each failure, with the number of tries granted before it.
  std::function<void(std::uint64_t retries, const base::Error& error)> PreWait;
  // Once, when the handler refuses another try.
  std::function<void(const base::Error& error)> PreFail;
};

class RetryHandler {
 public:
  RetryHandler(std::uint64_t maxRetries, Duration maxInterval, Duration initialInterval,
               MonotonicClock clock = std::chrono::steady_clock::now);

  // Grants one more try and advances the back-off, or refuses with ErrMaxRetries. Does not wait.
  base::Error Retry();
  void Reset();
  // Marks now as the last event for the reset rule.
  void Update();
  Duration WaitTime() const { return waitTime_; }
  std::uint64_t Retries() const { return retries_; }
  // Runs the operation until it succeeds, the handler refuses, or the context ends.
  base::Error Until(const utils::Retry& retry);

 private:
  void RecomputeNextWait();

  std::uint64_t retries_ = 0;
  std::uint64_t maxRetries_;
  Duration initialInterval_;
  Duration waitTime_;
  Duration nextWaitTime_{};
  Duration maxInterval_;
  MonotonicClock clock_;
  std::chrono::steady_clock::time_point lastEvent_;
};

std::shared_ptr<RetryHandler> NewRetryHandler(
    std::uint64_t maxRetries, Duration maxInterval, Duration initialInterval,
    MonotonicClock clock = std::chrono::steady_clock::now);

}  // namespace agentkit::utils
