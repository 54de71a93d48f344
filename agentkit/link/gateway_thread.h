// GatewayThread: the one thread that calls into gRPC for the link to the gateway. It owns the
// completion queue: every call is started here, from work that other threads hand it, and every
// completion runs here. Work handed over while the thread is busy waits for it and is taken as
// one batch, so that calls due together are started together and their answers, which then
// arrive together, are handled in one wake-up. No other thread polls a gRPC queue.
//
//   auto gateway = std::make_shared<GatewayThread>();
//   gateway->Post([call](grpc::CompletionQueue& queue) { call->Start(queue); });  // any thread
//   // each operation's tag is a GatewayThread::Completion, whose Complete(ok) runs here
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace agentkit::link {

class GatewayThread {
 public:
  // What every tag on the queue points at.
  struct Completion {
    virtual ~Completion() = default;
    virtual void Complete(bool ok) = 0;
  };
  using Work = std::function<void(grpc::CompletionQueue&)>;

  GatewayThread();
  // Runs the work handed over before, then waits until every operation started has completed:
  // whoever started one must have ended it (cancelled its call, dropped its timer) first.
  ~GatewayThread();
  GatewayThread(const GatewayThread&) = delete;
  GatewayThread& operator=(const GatewayThread&) = delete;

  // Hands work to the thread, in order; from any thread. False, and the work dropped, once the
  // thread is stopping.
  bool Post(Work work);

  // Runs `callback` on this thread once `delay` has passed, unless the returned handle is dropped
  // first: once the handle is gone, the callback neither runs nor is running.
  std::shared_ptr<void> After(std::chrono::milliseconds delay, std::function<void()> callback);

  bool IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

  // For operations started on another thread that complete here (see GatewayService). Valid
  // while the thread lives.
  grpc::CompletionQueue& Queue() { return queue_; }

 private:
  struct Wake final : Completion {
    explicit Wake(GatewayThread& owner) : owner(owner) {}
    void Complete(bool ok) override;
    GatewayThread& owner;
  };

  void Serve();
  void RunPosted();

  grpc::CompletionQueue queue_;
  std::mutex mu_;
  std::vector<Work> posted_;
  bool wakeSet_ = false;  // the wake alarm is on its way: posting again need not set it
  bool stopping_ = false;
  grpc::Alarm wakeAlarm_;
  Wake wake_{*this};
  std::thread thread_;
};

}  // namespace agentkit::link
