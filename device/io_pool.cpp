// The Modbus I/O pool.
#include "device/io_pool.h"

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

#include "agentkit/utils/thread_name.h"

namespace device {

class IoPool::Impl {
 public:
  Impl() : work_(asio::make_work_guard(context_)) {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        agentkit::utils::NameThisThread("agent-modbus-io");
        context_.run();
      });
    }
  }
  ~Impl() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

IoPool::IoPool() : impl_(std::make_unique<Impl>()) {}
IoPool::~IoPool() = default;

asio::any_io_executor IoPool::Executor() { return impl_->context_.get_executor(); }

}  // namespace device
