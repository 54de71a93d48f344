#include "device/delivery_gate.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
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

  asio::io_context io_;
  std::atomic<bool> congested_ = false;
  std::unique_ptr<DeliveryGate> gate_ =
      std::make_unique<DeliveryGate>(io_.get_executor(), 2, [this] { return congested_.load(); });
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

// While the link is congested a device keeps one update on its way, never none.
TEST_F(DeliveryGateTest, CongestionShrinksTheWindowToOne) {
  congested_ = true;
  EXPECT_FALSE(gate_->Full());
  auto answered = gate_->Sent();
  EXPECT_TRUE(gate_->Full());
  AwaitGate();
  EXPECT_FALSE(Passed());
  answered();
  EXPECT_TRUE(Passed());
  congested_ = false;
  auto first = gate_->Sent();
  EXPECT_FALSE(gate_->Full());
  first();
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
