#include "device/delivery_gate.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "device/testing/fake_sink.h"

namespace device {
namespace {

// A coroutine awaiting the gate on a context that runs only when the test polls it, so that
// whether it passed is a state, not a race.
class DeliveryGateTest : public ::testing::Test {
 protected:
  void AwaitGate() {
    passed_ = false;
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          co_await gate_->Room();
          passed_ = true;
        },
        asio::bind_cancellation_slot(stop_.slot(), asio::detached));
    io_.restart();
    io_.poll();
  }
  bool Passed() {
    io_.restart();
    io_.poll();
    return passed_;
  }

  // Runs the context until the coroutine passed the gate, or for at most `bound`.
  bool PassesWithin(std::chrono::seconds bound) {
    io_.restart();
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!passed_ && std::chrono::steady_clock::now() < deadline) {
      io_.run_one_until(deadline);
    }
    return passed_;
  }

  asio::io_context io_;
  const std::shared_ptr<testing::FakeSink> link_ = std::make_shared<testing::FakeSink>();
  std::unique_ptr<DeliveryGate> gate_ =
      std::make_unique<DeliveryGate>(io_.get_executor(), 2, link_);
  asio::cancellation_signal stop_;
  bool passed_ = false;
};

TEST_F(DeliveryGateTest, OpenUntilTheWindowIsFullThenAnyAnswerMakesRoom) {
  AwaitGate();
  EXPECT_TRUE(Passed());
  auto first = gate_->Sent();
  EXPECT_FALSE(gate_->Full());
  auto second = gate_->Sent();
  EXPECT_TRUE(gate_->Full());
  AwaitGate();
  EXPECT_FALSE(Passed());
  second();  // answers come in any order
  EXPECT_FALSE(gate_->Full());
  EXPECT_TRUE(Passed());
  first();
  EXPECT_FALSE(gate_->Full());
}

TEST_F(DeliveryGateTest, AnswersGivenBeforeTheWaitLeaveRoom) {
  gate_->Sent()();
  gate_->Sent()();
  AwaitGate();
  EXPECT_TRUE(Passed());
}

// While the link is congested no update starts, whatever the window: the gate leaves one wake-up
// with the link, however often it looks again, and passes once the link wakes it.
TEST_F(DeliveryGateTest, ACongestedLinkHoldsEveryUpdateUntilItHasRoom) {
  link_->SetCongested(true);
  EXPECT_TRUE(gate_->Full());
  AwaitGate();
  EXPECT_FALSE(Passed());
  EXPECT_EQ(link_->WakeUpsKept(), 1u);
  auto answered = gate_->Sent();
  answered();  // an answer of its own looks at the link again, which is still congested
  EXPECT_FALSE(Passed());
  EXPECT_EQ(link_->WakeUpsKept(), 1u);
  link_->SetCongested(false);
  EXPECT_TRUE(Passed());
  EXPECT_FALSE(gate_->Full());
}

// A link whose turns went to devices that then sent nothing has no call left to end and wake
// this one: the gate looks at the link again by itself.
TEST_F(DeliveryGateTest, AWaitForTheLinkLooksAgainByItself) {
  link_->SetCongested(true);
  AwaitGate();
  EXPECT_FALSE(Passed());
  link_->EndCongestionWithoutWaking();
  EXPECT_TRUE(PassesWithin(10 * DeliveryGate::kAskAgain));
}

// With the window full, the link is not asked: the device's own answers end the wait.
TEST_F(DeliveryGateTest, AFullWindowWaitsForAnAnswerNotForTheLink) {
  auto first = gate_->Sent();
  auto second = gate_->Sent();
  link_->SetCongested(true);
  AwaitGate();
  EXPECT_FALSE(Passed());
  EXPECT_EQ(link_->WakeUpsKept(), 0u);
  link_->SetCongested(false);
  first();
  EXPECT_TRUE(Passed());
  second();
}

TEST_F(DeliveryGateTest, AnAnswerFromAnotherThreadMakesRoom) {
  auto first = gate_->Sent();
  auto second = gate_->Sent();
  AwaitGate();
  std::thread(first).join();
  EXPECT_TRUE(Passed());
  second();
}

TEST_F(DeliveryGateTest, ACancelledWaitEndsAndALateAnswerIsHarmless) {
  auto answered = gate_->Sent();
  auto other = gate_->Sent();
  AwaitGate();
  stop_.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(Passed());
  gate_.reset();
  answered();  // after its gate: nothing to wake, nothing posted
  other();
  io_.restart();
  EXPECT_EQ(io_.poll(), 0u);
}

}  // namespace
}  // namespace device
