// Exponential back-off with a retry limit and a reset rule.
#include "agentkit/utils/retry.h"

#include <algorithm>

namespace agentkit::utils {

const base::Error ErrMaxRetries = base::Error::New("max retries reached");

// clock_ is declared before lastEvent_, so it is in place when the first event is read from it;
// swapping the two members would break that.
RetryHandler::RetryHandler(std::uint64_t maxRetries, Duration maxInterval, Duration initialInterval,
                           MonotonicClock clock)
    : maxRetries_(maxRetries),
      initialInterval_(initialInterval),
      waitTime_(initialInterval),
      maxInterval_(maxInterval),
      clock_(std::move(clock)),
      lastEvent_(clock_()) {
  RecomputeNextWait();
}

void RetryHandler::RecomputeNextWait() {
  // Doubled in floating point so that a huge wait cannot overflow.
  const double doubled = 2.0 * static_cast<double>(waitTime_.count());
  // From 1s with a maximum of 60s the waits run 2s, 4s, 8s, 16s, 32s, then 60s instead of 64s. The
  // initial interval itself is not capped.
  const double capped = std::min(doubled, static_cast<double>(maxInterval_.count()));
  nextWaitTime_ = Duration(static_cast<Duration::rep>(capped));
}

// The temporary takes the clock and is then assigned back, which returns the clock, zeroes the
// count and makes now the last event.
void RetryHandler::Reset() {
  *this = RetryHandler(maxRetries_, maxInterval_, initialInterval_, std::move(clock_));
}

void RetryHandler::Update() { lastEvent_ = clock_(); }

base::Error RetryHandler::Retry() {
  // Tested before the reset rule, so a long quiet time does not revive an exhausted handler;
  // Reset() does.
  if (retries_ >= maxRetries_) return ErrMaxRetries;
  // After a reset this grant uses the initial interval undoubled, whereas otherwise it moves on to
  // the doubled one.
  if (clock_() - lastEvent_ > waitTime_) {
    Reset();
  } else {
    waitTime_ = nextWaitTime_;
  }
  ++retries_;
  RecomputeNextWait();
  return base::Error();
}

base::Error RetryHandler::Until(const utils::Retry& retry) {
  Reset();
  for (;;) {
    // Marked after the back-off and just before the run, so Retry() measures how long the
    // operation lasted and not the wait.
    Update();
    base::Error failure = retry.Execute(retry.Context);
    if (!failure) return base::Error();
    if (retry.PreWait) retry.PreWait(retries_, failure);
    if (base::Error refused = Retry()) {
      if (retry.PreFail) retry.PreFail(refused);
      return refused;
    }
    // A true result means the context ended during the wait; PreFail is not called on this path.
    if (retry.Context.WaitFor(waitTime_)) return retry.Context.Err();
  }
}

std::shared_ptr<RetryHandler> NewRetryHandler(std::uint64_t maxRetries, Duration maxInterval,
                                              Duration initialInterval, MonotonicClock clock) {
  return std::make_shared<RetryHandler>(maxRetries, maxInterval, initialInterval, std::move(clock));
}

}  // namespace agentkit::utils
