/*
 * Exercises a GatewayThread from outside with real threads, first with work posted by three
 * threads at once, then with two timers. The callbacks run on the gateway thread and signal the
 * test through promises, so each test waits for an event rather than for a guessed time.
 */
#include "agentkit/link/gateway_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <vector>

namespace agentkit::link {
namespace {

using namespace std::chrono_literals;

// Work from several threads runs once each, on the gateway thread, in each poster's order.
TEST(GatewayThread, PostedWorkRunsOnItsThreadInEachPostersOrder) {
  constexpr int kPosters = 3;
  constexpr int kPosts = 2000;
  std::map<int, std::vector<int>> seen;  // gateway thread only
  std::atomic<int> offThread = 0;
  std::promise<void> allRun;
  // Needs no atomic: like the map, it is changed only by posted work, which runs one piece at a
  // time.
  int run = 0;
  {
    auto gateway = std::make_shared<GatewayThread>();
    std::vector<std::thread> posters;
    for (int poster = 0; poster < kPosters; ++poster) {
      posters.emplace_back([&, poster] {
        for (int i = 0; i < kPosts; ++i) {
          ASSERT_TRUE(gateway->Post([&, poster, i](grpc::CompletionQueue&) {
            if (!gateway->IsCurrent()) ++offThread;
            seen[poster].push_back(i);
            // The 6000th piece (3 * 2000) sets the promise, so the waiting test sees every earlier
            // write to the map.
            if (++run == kPosters * kPosts) allRun.set_value();
          }));
        }
      });
    }
    for (auto& poster : posters) poster.join();
    allRun.get_future().wait();
  }
  EXPECT_EQ(offThread, 0);
  for (int poster = 0; poster < kPosters; ++poster) {
    std::vector<int> expected(kPosts);
    for (int i = 0; i < kPosts; ++i) expected[i] = i;
    EXPECT_EQ(seen[poster], expected) << "poster " << poster;
  }
}

TEST(GatewayThread, ATimerRunsOnItsThreadUnlessItsHandleIsDropped) {
  auto gateway = std::make_shared<GatewayThread>();
  std::promise<bool> fired;
  // The handle must stay held until the timer fires; dropped early, it would leave the wait below
  // without end.
  auto kept = gateway->After(10ms, [&] { fired.set_value(gateway->IsCurrent()); });
  std::atomic<bool> droppedRan = false;
  auto dropped = gateway->After(1h, [&] { droppedRan = true; });
  EXPECT_TRUE(fired.get_future().get());
  dropped.reset();
  gateway.reset();  // returns at once: the dropped timer no longer holds the queue
  EXPECT_FALSE(droppedRan);
}

}  // namespace
}  // namespace agentkit::link
