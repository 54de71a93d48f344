/*
 * Exercises two queues: one for actions, whose Shift gives an empty result when nothing is queued,
 * and a bounded one, whose Push and Pop wait until they can proceed, the queue is closed or the
 * context ends. The waiting cases run a second thread against the test thread. Those threads are
 * declared after the queue they use, so they are joined before it is destroyed.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agentkit/utils/actions.h"
#include "agentkit/utils/bounded_queue.h"
#include "gateway/gateway.pb.h"

namespace agentkit::utils {
namespace {

using namespace std::chrono_literals;

TEST(ActionsQueue, FirstInFirstOut) {
  const ActionPtr first = std::make_shared<gateway::Action>();
  const ActionPtr second = std::make_shared<gateway::Action>();

  auto queue = NewActionsQueue();
  EXPECT_FALSE(queue->Shift());
  queue->Append(first).Append(second);
  // Both actions are default messages with equal content, so comparing the pointers is what proves
  // the order.
  EXPECT_EQ(*queue->Shift(), first);
  EXPECT_EQ(*queue->Shift(), second);
  EXPECT_FALSE(queue->Shift());
}

TEST(BoundedQueue, TryPushDropsWhenFull) {
  BoundedQueue<int> queue(1);
  EXPECT_TRUE(queue.TryPush(1));
  EXPECT_FALSE(queue.TryPush(2));
  EXPECT_EQ(queue.Pop(base::Context::Background()), 1);
}

TEST(BoundedQueue, PushWaitsForTheConsumer) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.TryPush(1));
  // The one slot is taken, so this push can finish only once the first Pop below makes room.
  std::jthread producer([&] { EXPECT_TRUE(queue.Push(2, base::Context::Background())); });
  EXPECT_EQ(queue.Pop(base::Context::Background()), 1);
  EXPECT_EQ(queue.Pop(base::Context::Background()), 2);
}

TEST(BoundedQueue, ClosingReleasesWaitingProducersAndRefusesNewOnes) {
  BoundedQueue<int> queue(1);
  ASSERT_TRUE(queue.TryPush(1));
  std::jthread producer([&] { EXPECT_FALSE(queue.Push(2, base::Context::Background())); });
  std::this_thread::sleep_for(10ms);  // give the producer a chance to wait; correct either way
  queue.Close();
  producer.join();
  EXPECT_FALSE(queue.TryPush(3));
  // Closing keeps what was queued: the 1 is still delivered, and the next Pop comes back empty
  // instead of waiting.
  EXPECT_EQ(queue.Pop(base::Context::Background()), 1);
  EXPECT_FALSE(queue.Pop(base::Context::Background()));
}

TEST(BoundedQueue, EndedContextStopsBothWaits) {
  BoundedQueue<int> queue(1);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  EXPECT_FALSE(queue.Pop(ctx));
  // TryPush takes no context and still fills the slot after the cancellation, so the Push below
  // meets a full queue and an ended context together.
  ASSERT_TRUE(queue.TryPush(1));
  EXPECT_FALSE(queue.Push(2, ctx));
}

}  // namespace
}  // namespace agentkit::utils
