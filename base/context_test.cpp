/*
 * Exercises cancellation from both sides: ending a context through its cancel function, and
 * observing it by polling, waiting or callback. The single-threaded cases can check results
 * straight after cancelling, because callbacks run before the cancel call returns. Two cases add a
 * second thread, to wake a waiter and to unregister a callback in mid-run.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  const Context root = Context::Background();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(root.WaitFor(1ms));
}

TEST(Context, CancelEndsTheWholeSubtreeButNotTheParent) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithCancel(child);

  // Runs the callback that the grandchild registered on the child, which cancels it in turn.
  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err(), ErrCanceled);

  cancelParent();
  cancelParent();  // idempotent
  EXPECT_EQ(parent.Err(), ErrCanceled);
}

TEST(Context, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // Register finds the parent ended and runs the linking callback at once, so no link is stored.
  auto [child, unused] = WithCancel(parent);
  EXPECT_EQ(child.Err(), ErrCanceled);
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(5ms);
    cancel();
  });
  ctx.Wait();
  // The condition is tested before any waiting, so a zero timeout still reports an ended context.
  EXPECT_TRUE(ctx.WaitFor(0s));
}

TEST(Context, OnCancelRunsOnceAndAtOnceWhenAlreadyEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  // The registration must be kept in a variable: a discarded one would unregister the callback
  // immediately.
  auto hook = ctx.OnCancel([&] { ++calls; });
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);

  auto late = ctx.OnCancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool called = false;
  {
    auto hook = ctx.OnCancel([&] { called = true; });
  }
  cancel();
  EXPECT_FALSE(called);
}

TEST(Context, UnregisterWaitsForACallbackRunningElsewhere) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  // Held by pointer so that the test chooses when the registration is destroyed.
  auto hook = std::make_unique<CallbackRegistration>(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  }));
  std::jthread canceller([cancel = cancel] { cancel(); });
  while (!started) std::this_thread::yield();
  // Reached only once the callback has started; any earlier, unregistering could erase it before
  // it ran, and `finished` would stay false.
  hook.reset();
  EXPECT_TRUE(finished);
}

TEST(Context, DroppedChildrenDoNotAccumulateCallbacksOnTheParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancelChild] = WithCancel(parent);
    // Cancelling moves the child's link out and destroys it, which erases the child's callback
    // from the parent's map.
    cancelChild();
  }
  int calls = 0;
  auto hook = parent.OnCancel([&] { ++calls; });
  cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace base
