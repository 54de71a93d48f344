// The process clock. Now() is the wall clock unless a test replaces it with SetNowForTesting.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace agentkit::utils {

using TimePoint = std::chrono::system_clock::time_point;

TimePoint Now();

// Replaces the clock for tests; an empty function restores the wall clock. Not thread-safe:
// call it while no other thread reads the clock.
void SetNowForTesting(std::function<TimePoint()> now);

// Milliseconds since 1970-01-01 00:00:00 UTC by Now(), the remainder dropped.
std::int64_t UnixMilli();

}  // namespace agentkit::utils
