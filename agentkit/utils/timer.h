// The process clock. Now() is the wall clock unless a test replaces it with a ClockOverride.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace agentkit::utils {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint Now();

// Replaces the clock while it lives and puts back the one before it (tests). Not thread-safe:
// make and drop it while no other thread reads the clock.
class ClockOverride {
 public:
  explicit ClockOverride(std::function<TimePoint()> now);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  std::function<TimePoint()> saved_;
};

// Milliseconds since 1970-01-01 00:00:00 UTC by Now(), the remainder dropped.
std::int64_t UnixMilli();

}  // namespace agentkit::utils
