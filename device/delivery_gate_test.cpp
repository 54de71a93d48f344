#include "device/delivery_gate.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <thread>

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
          co_await gate_->Answered();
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

  asio::io_context io_;
  std::unique_ptr<DeliveryGate> gate_ = std::make_unique<DeliveryGate>(io_.get_executor());
  asio::cancellation_signal stop_;
  bool passed_ = false;
};

TEST_F(DeliveryGateTest, OpenUntilAnUpdateIsSent) {
  EXPECT_FALSE(gate_->Pending());
  AwaitGate();
  EXPECT_TRUE(Passed());
}

TEST_F(DeliveryGateTest, AnUpdateHoldsTheGateUntilItIsAnswered) {
  auto answered = gate_->Sent();
  EXPECT_TRUE(gate_->Pending());
  AwaitGate();
  EXPECT_FALSE(Passed());
  answered();
  EXPECT_FALSE(gate_->Pending());
  EXPECT_TRUE(Passed());
}

TEST_F(DeliveryGateTest, AnAnswerGivenBeforeTheWaitLeavesTheGateOpen) {
  gate_->Sent()();
  AwaitGate();
  EXPECT_TRUE(Passed());
}

TEST_F(DeliveryGateTest, OnlyTheLastUpdatesAnswerOpensTheGate) {
  auto first = gate_->Sent();
  auto second = gate_->Sent();
  AwaitGate();
  first();
  EXPECT_FALSE(Passed());
  second();
  EXPECT_TRUE(Passed());
}

TEST_F(DeliveryGateTest, AnAnswerFromAnotherThreadOpensTheGate) {
  auto answered = gate_->Sent();
  AwaitGate();
  std::thread(answered).join();
  EXPECT_TRUE(Passed());
}

TEST_F(DeliveryGateTest, ACancelledWaitEndsAndALateAnswerIsHarmless) {
  auto answered = gate_->Sent();
  AwaitGate();
  stop_.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(Passed());
  gate_.reset();
  answered();  // after its gate: nothing to wake, nothing posted
  io_.restart();
  EXPECT_EQ(io_.poll(), 0u);
}

}  // namespace
}  // namespace device
