// The Modbus I/O pool.
//
// One io_context per thread rather than one shared by all: with a shared one, every completion
// may wake another thread, and the threads contend for the scheduler's lock on every handler,
// which costs more than the request itself on a busy device.
#include "device/io_pool.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "base/thread_name.h"

namespace device {

class IoPool::Impl {
 public:
  Impl() {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) loops_.push_back(std::make_unique<Loop>());
  }
  ~Impl() {
    for (auto& loop : loops_) loop->Stop();
    loops_.clear();
  }

  asio::any_io_executor Next() {
    const std::size_t turn = next_.fetch_add(1, std::memory_order_relaxed);
    return loops_[turn % loops_.size()]->context.get_executor();
  }

 private:
  struct Loop {
    // Concurrency hint 1: the context is run by one thread, so the scheduler keeps the handlers
    // that thread posts in a private queue.
    Loop() : context(1), work(asio::make_work_guard(context)) {
      // A timer's service brings up the context's reactor (its epoll, eventfd and timerfd) now,
      // so that the pool holds all its descriptors from the start, not from the first device
      // that lands on each thread.
      asio::steady_timer{context};
      thread = std::thread([this] {
        base::NameThisThread("agent-modbus-io");
        context.run();
      });
    }
    void Stop() {
      work.reset();
      context.stop();
      if (thread.joinable()) thread.join();
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

IoPool::IoPool() : impl_(std::make_unique<Impl>()) {}
IoPool::~IoPool() = default;

asio::any_io_executor IoPool::Executor() { return impl_->Next(); }

}  // namespace device
