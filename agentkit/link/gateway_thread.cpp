// The gateway thread's loop, its hand-over queue and its timers.
#include "agentkit/link/gateway_thread.h"

#include <grpc/support/time.h>

#include "base/thread_name.h"

namespace agentkit::link {

GatewayThread::GatewayThread()
    : thread_([this] {
        base::NameThisThread("agent-gateway");
        Serve();
      }) {}

GatewayThread::~GatewayThread() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Behind the work already handed over, which may still start calls.
    posted_.push_back([](grpc::CompletionQueue& queue) { queue.Shutdown(); });
    if (!wakeSet_) {
      wakeSet_ = true;
      wakeAlarm_.Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake_);
    }
  }
  thread_.join();
}

bool GatewayThread::Post(Work work) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  posted_.push_back(std::move(work));
  // One alarm wakes the thread for every post until it takes the batch. An alarm already due
  // completes at once, kicking the thread out of its wait.
  if (!wakeSet_) {
    wakeSet_ = true;
    wakeAlarm_.Set(&queue_, gpr_inf_past(GPR_CLOCK_MONOTONIC), &wake_);
  }
  return true;
}

void GatewayThread::Wake::Complete(bool /*ok*/) { owner.RunPosted(); }

void GatewayThread::RunPosted() {
  std::vector<Work> batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(posted_);
    wakeSet_ = false;
  }
  for (auto& work : batch) work(queue_);
}

void GatewayThread::Serve() {
  void* tag = nullptr;
  bool ok = false;
  while (queue_.Next(&tag, &ok)) static_cast<Completion*>(tag)->Complete(ok);
}

namespace {

// A callback due at a time, as an alarm on the queue. The mutex makes dropping the handle wait
// for a callback that is running, so that the callback may use what its owner holds.
struct Timer final : GatewayThread::Completion {
  void Complete(bool ok) override {
    const auto keep = std::move(self);
    std::lock_guard lock(mu);
    if (ok && !dropped) callback();
  }
  void Drop() {
    std::lock_guard lock(mu);
    dropped = true;
    alarm.Cancel();
  }

  grpc::Alarm alarm;
  std::function<void()> callback;
  std::mutex mu;
  bool dropped = false;
  std::shared_ptr<Timer> self;
};

}  // namespace

std::shared_ptr<void> GatewayThread::After(std::chrono::milliseconds delay,
                                           std::function<void()> callback) {
  auto timer = std::make_shared<Timer>();
  timer->callback = std::move(callback);
  timer->self = timer;
  timer->alarm.Set(&queue_, std::chrono::system_clock::now() + delay,
                   static_cast<Completion*>(timer.get()));
  std::weak_ptr<Timer> weak = timer;
  return std::shared_ptr<void>(nullptr, [weak](void*) {
    if (auto pending = weak.lock()) pending->Drop();
  });
}

}  // namespace agentkit::link
