#include "agentkit/link/bytes_in_flight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agentkit::link {
namespace {

// Wake-ups that record their name when they run and take the turn when `takes`.
class Waiters {
 public:
  BytesInFlight::Wake Named(std::string name, bool takes = true) {
    return [this, name, takes] {
      ran.push_back(name);
      return takes;
    };
  }
  std::vector<std::string> ran;
};

TEST(BytesInFlight, FullOnlyAboveTheLimit) {
  BytesInFlight inFlight(100);
  EXPECT_FALSE(inFlight.Full());
  inFlight.Add(100);
  EXPECT_FALSE(inFlight.Full());
  inFlight.Add(1);
  EXPECT_TRUE(inFlight.Full());
  inFlight.Remove(1);
  EXPECT_FALSE(inFlight.Full());
}

TEST(BytesInFlight, AWakeUpRunsAtOnceWhileThereIsRoom) {
  BytesInFlight inFlight(100);
  Waiters waiters;
  inFlight.WhenRoom(waiters.Named("a"));
  EXPECT_EQ(waiters.ran, std::vector<std::string>{"a"});
}

// Each call that ends gives one turn, to the oldest wake-up; one that takes nothing passes it on.
TEST(BytesInFlight, EachEndedCallWakesTheOldestWaiterThatTakesTheTurn) {
  BytesInFlight inFlight(100);
  Waiters waiters;
  inFlight.Add(150);
  inFlight.WhenRoom(waiters.Named("gone", false));
  inFlight.WhenRoom(waiters.Named("first"));
  inFlight.WhenRoom(waiters.Named("second"));
  EXPECT_TRUE(waiters.ran.empty());

  inFlight.Remove(20);  // still above the limit: nobody
  EXPECT_TRUE(waiters.ran.empty());
  inFlight.Remove(40);
  EXPECT_EQ(waiters.ran, (std::vector<std::string>{"gone", "first"}));
  inFlight.Remove(10);
  EXPECT_EQ(waiters.ran, (std::vector<std::string>{"gone", "first", "second"}));
  inFlight.Remove(10);  // nobody left to wake
  EXPECT_EQ(waiters.ran.size(), 3u);
}

// A wake-up may ask for room again from inside: it is kept, not run in a loop, while full.
TEST(BytesInFlight, AWakeUpMayAskAgainFromInside) {
  BytesInFlight inFlight(100);
  Waiters waiters;
  inFlight.Add(200);
  inFlight.WhenRoom([&] {
    inFlight.Add(150);  // the woken caller sends, and the link is full again
    inFlight.WhenRoom(waiters.Named("again"));
    return true;
  });
  inFlight.Remove(150);
  EXPECT_TRUE(waiters.ran.empty());
  inFlight.Remove(200);
  EXPECT_EQ(waiters.ran, std::vector<std::string>{"again"});
}

}  // namespace
}  // namespace agentkit::link
