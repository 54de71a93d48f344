// IoPool: the io_contexts that carry all Modbus I/O, one thread each.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

namespace device {

class IoPool {
 public:
  // One io_context per core, at least two.
  IoPool();
  // Stops the io_contexts and joins their threads; never destroy it on one of them.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // The executor of the next io_context in turn. Everything run on one executor stays on one
  // thread, so a device's polling task, its client and its timers never hand work to another
  // thread, and devices are spread evenly over the threads.
  asio::any_io_executor Executor();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace device
