// IoPool: the one io_context that carries all Modbus I/O, run by a few threads.
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

namespace device {

class IoPool {
 public:
  // At least two threads, more on larger machines.
  IoPool();
  // Stops the io_context and joins its threads; never destroy it on one of them.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  asio::any_io_executor Executor();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace device
