/*
 * Checks the back-off sequence, the limit, the reset rule and the Until loop. The tests of Retry()
 * use a hand-moved clock: time stands still unless a test advances it, so the reset rule fires
 * exactly when intended and no test has to sleep through the waits. The Until tests run on the
 * real clock and pick intervals to suit, 1ms where the waits really happen and 1h where a wait
 * must be cut short. An absent error from Retry() means the try was granted, which is why grants
 * are asserted with a negation.
 */
#include "agentkit/utils/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace agentkit::utils {
namespace {

using namespace std::chrono_literals;

// A monotonic clock moved by hand, so back-off sequences need no sleeping.
class FakeClock {
 public:
  // The returned function points at this object, so the FakeClock must outlive the handler that
  // reads it; the tests declare it first.
  MonotonicClock Reader() {
    return [this] { return now_; };
  }
  void Advance(Duration d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

// Ends only because the limit is reached, so the clock must stand still meanwhile. The wait is
// read after the grant, as a caller would read it before sleeping.
std::vector<Duration> WaitsUntilRefused(RetryHandler& handler,
                                        std::vector<std::uint64_t>* retries) {
  std::vector<Duration> waits;
  while (!handler.Retry()) {
    waits.push_back(handler.WaitTime());
    if (retries) retries->push_back(handler.Retries());
  }
  return waits;
}

TEST(RetryHandler, FailuresInQuickSuccessionDoubleUpToTheMaximum) {
  FakeClock clock;
  RetryHandler handler(10, 60s, 1s, clock.Reader());
  std::vector<std::uint64_t> retries;
  const auto waits = WaitsUntilRefused(handler, &retries);
  // The initial 1s is missing because the first grant already moves on to the doubled wait. 32s
  // would double to 64s and is cut to 60s.
  const std::vector<Duration> expected = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s, 60s};
  EXPECT_EQ(waits, expected);
  EXPECT_EQ(retries, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(handler.Retry(), ErrMaxRetries);
  EXPECT_EQ(handler.Retries(), 10u);
}

TEST(RetryHandler, QuietPeriodLongerThanTheWaitStartsOver) {
  FakeClock clock;
  RetryHandler handler(10, 60s, 1s, clock.Reader());
  ASSERT_FALSE(handler.Retry());
  ASSERT_FALSE(handler.Retry());
  ASSERT_EQ(handler.WaitTime(), 4s);

  handler.Update();
  // The comparison is strict, so one nanosecond beyond the current 4s wait is the least that
  // starts the sequence over.
  clock.Advance(4s + 1ns);
  ASSERT_FALSE(handler.Retry());
  EXPECT_EQ(handler.WaitTime(), 1s);
  EXPECT_EQ(handler.Retries(), 1u);

  const auto waits = WaitsUntilRefused(handler, nullptr);
  // Nine waits and not ten, because the grant that reset the sequence already counts as the first.
  const std::vector<Duration> expected = {2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s, 60s};
  EXPECT_EQ(waits, expected);
}

TEST(RetryHandler, ElapsedExactlyTheWaitDoesNotReset) {
  FakeClock clock;
  RetryHandler handler(10, 60s, 1s, clock.Reader());
  clock.Advance(1s);
  ASSERT_FALSE(handler.Retry());
  EXPECT_EQ(handler.WaitTime(), 2s);
}

TEST(RetryHandler, LimitIsCheckedBeforeTheResetRule) {
  FakeClock clock;
  RetryHandler handler(2, 60s, 1s, clock.Reader());
  ASSERT_FALSE(handler.Retry());
  ASSERT_FALSE(handler.Retry());
  // An hour is far beyond the 4s wait, so the reset rule would apply if the limit were not tested
  // first.
  clock.Advance(1h);
  EXPECT_EQ(handler.Retry(), ErrMaxRetries);
  handler.Reset();
  EXPECT_FALSE(handler.Retry());
}

TEST(RetryHandler, ZeroRetriesRefusesAtOnce) {
  FakeClock clock;
  RetryHandler handler(0, 60s, 1s, clock.Reader());
  EXPECT_EQ(handler.Retry(), ErrMaxRetries);
  EXPECT_EQ(handler.Retries(), 0u);
  EXPECT_EQ(handler.WaitTime(), 1s);
}

TEST(RetryHandler, SmallMaximumCapsEveryWaitAfterTheFirst) {
  FakeClock clock;
  RetryHandler handler(4, 1500ms, 1s, clock.Reader());
  // 1s doubles to 2s, which is above the maximum, so the first grant already gives 1500ms.
  const std::vector<Duration> expected = {1500ms, 1500ms, 1500ms, 1500ms};
  EXPECT_EQ(WaitsUntilRefused(handler, nullptr), expected);
}

TEST(RetryHandlerUntil, SuccessAtOnceNeitherWaitsNorCallsHooks) {
  RetryHandler handler(10, 60s, 1s);
  int hooks = 0;
  Retry retry;
  retry.Execute = [](const base::Context&) { return base::Error(); };
  retry.PreWait = [&](std::uint64_t, const base::Error&) { ++hooks; };
  retry.PreFail = [&](const base::Error&) { ++hooks; };
  EXPECT_FALSE(handler.Until(retry));
  EXPECT_EQ(hooks, 0);
}

TEST(RetryHandlerUntil, GivesUpAfterTheLimitAndReportsEachFailure) {
  RetryHandler handler(3, 1ms, 1ms);
  const base::Error failure = base::Error::New("boom");
  std::vector<std::uint64_t> seen;
  base::Error failedWith;
  Retry retry;
  retry.Execute = [&](const base::Context&) { return failure; };
  retry.PreWait = [&](std::uint64_t retries, const base::Error& err) {
    EXPECT_EQ(err, failure);
    seen.push_back(retries);
  };
  retry.PreFail = [&](const base::Error& err) { failedWith = err; };
  EXPECT_EQ(handler.Until(retry), ErrMaxRetries);
  // Four runs fail: the first one and the three granted retries. The count is passed before
  // Retry() raises it, so it starts at 0, and the failure reported with 3 is the one that gets
  // refused.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(failedWith, ErrMaxRetries);
}

TEST(RetryHandlerUntil, EndedContextStopsTheWaitWithItsError) {
  // With waits of an hour the test would appear to hang if the cancellation went unnoticed.
  RetryHandler handler(10, 1h, 1h);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  bool preFailCalled = false;
  Retry retry;
  retry.Context = ctx;
  // Cancelling from inside the operation makes sure the context has ended before the back-off wait
  // begins.
  retry.Execute = [cancel = cancel](const base::Context&) {
    cancel();
    return base::Error::New("down");
  };
  retry.PreFail = [&](const base::Error&) { preFailCalled = true; };
  EXPECT_EQ(handler.Until(retry), base::ErrCanceled);
  EXPECT_FALSE(preFailCalled);
}

}  // namespace
}  // namespace agentkit::utils
