// The one way tests wait for a state: poll a condition until it holds or a bound passes. Tests
// never sleep for a guessed time; they wait for what they need to see.
//
//   ASSERT_TRUE(base::testing::WaitUntil([&] { return device.Connections() == 0; }));
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace base::testing {

// Polls `condition` until it holds or `bound` passes; returns whether it held.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace base::testing
