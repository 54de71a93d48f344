// The replaceable process clock.
#include "agentkit/utils/timer.h"

#include <utility>

namespace agentkit::utils {
namespace {

// A function-local static is built on first use, so the clock can be read even during start-up.
// While it is empty, the wall clock applies.
std::function<TimePoint()>& Override() {
  static std::function<TimePoint()> now;
  return now;
}

}  // namespace

TimePoint Now() {
  const auto& now = Override();
  return now ? now() : std::chrono::system_clock::now();
}

// The previous clock is saved in the same step, so nested overrides unwind correctly when
// destroyed in reverse order.
ClockOverride::ClockOverride(std::function<TimePoint()> now)
    : saved_(std::exchange(Override(), std::move(now))) {}

ClockOverride::~ClockOverride() { Override() = std::move(saved_); }

std::int64_t UnixMilli() {
  const auto sinceEpoch = Now().time_since_epoch();
  // Integer division drops the remainder: 1'999'999'999 ns gives 1999.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 1'000'000;
}

}  // namespace agentkit::utils
