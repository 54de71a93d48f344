// Helpers for the tests of this folder: an io_context run by background threads, a blocking raw
// connection for sending arbitrary bytes, and waiting for a condition with a generous bound
// instead of sleeping for a guessed time.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/testing/wait_until.h"
#include "modbus/frame.h"

namespace modbus {

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    io_.stop();
    threads_.clear();  // joins
  }

  asio::io_context& io() { return io_; }
  // A strand: the pool has several threads, and a Modbus client needs an executor that runs one
  // handler at a time.
  asio::any_io_executor executor() { return asio::make_strand(io_); }

  // Runs a coroutine on the pool and waits for its result.
  template <typename T>
  T Run(asio::awaitable<T> operation) {
    return asio::co_spawn(io_, std::move(operation), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::jthread> threads_;
};

// A plain blocking loopback connection that fails a read after a generous bound instead of
// hanging the test.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connecting to the test server failed");
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Send(const std::vector<std::uint8_t>& bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(bytes.size())) {
      throw std::runtime_error("sending to the test server failed");
    }
  }

  // The next frame; empty once the peer has closed the connection.
  std::optional<Adu> Receive() {
    std::array<std::uint8_t, kMaxAduSize> buffer;
    if (!ReadExactly(buffer.data(), kHeaderSize)) return std::nullopt;
    base::Result<Header> header =
        DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(buffer.data(), kHeaderSize));
    if (!header) throw std::runtime_error(header.error().Text());
    if (!ReadExactly(buffer.data() + kHeaderSize, header->PduSize())) return std::nullopt;
    base::Result<Adu> adu = Decode(std::span(buffer.data(), kHeaderSize + header->PduSize()));
    if (!adu) throw std::runtime_error(adu.error().Text());
    return *adu;
  }

  std::optional<Adu> RoundTrip(const Adu& request) {
    Send(Encode(request));
    return Receive();
  }

 private:
  bool ReadExactly(std::uint8_t* into, std::size_t size) {
    while (size > 0) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 20'000) != 1) throw std::runtime_error("no answer from the server");
      const ssize_t n = ::recv(fd_, into, size, 0);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_;
};

using base::testing::WaitUntil;

}  // namespace modbus
