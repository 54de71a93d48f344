// LineScheduler: decides whose request goes next on a connection, which one handler or several
// (units behind one serial gateway) use: one turn at a time, in the order they come; the pauses
// the handlers ask for, the longest of those still on the line holding for all; and a request
// abandoned by its caller, which holds the line until its answer or its deadline. The register
// read-modify-write is one turn. What goes over the line in a turn is the connection's
// (connection.h).
//
//   if (!line.TryTake()) co_await line.Queue();   // on the executor
//   LineScheduler::Turn turn(line);
//   if (line.HeldBy()) ...                          // its answer first, or its deadline
//   if (auto until = line.PausedUntil()) co_await line.Pause(*until);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/channel.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

namespace modbus {

class LineScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  // A request whose caller left while it was on the line.
  struct Holder {
    std::uint16_t transactionId = 0;
    Clock::time_point until;  // its deadline
  };

  // Gives the line back when the turn ends.
  class Turn {
   public:
    explicit Turn(LineScheduler& line) : line_(line) {}
    ~Turn() { line_.Give(); }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    LineScheduler& line_;
  };

  explicit LineScheduler(const asio::any_io_executor& executor);

  // Any thread: a handler comes onto the line or leaves it, with the pauses it asks for.
  void Join(std::chrono::milliseconds afterConnect, std::chrono::milliseconds between);
  void Leave(std::chrono::milliseconds afterConnect, std::chrono::milliseconds between);
  // More than one handler is on the line: a timeout leaves the connection open for the others.
  bool Shared() const { return units_.load() >= 2; }

  // The rest on the executor. A free line is taken at once: waiting on the channel would cost a
  // trip through the event loop per request. Whoever finds it taken queues behind those waiting.
  bool TryTake() { return turn_.try_send(asio::error_code(), true); }
  asio::awaitable<std::tuple<asio::error_code>> Queue();
  void Give() {
    turn_.try_receive([](asio::error_code, bool) {});
  }

  // The request that still holds the line, if any: the next turn waits for its answer first.
  const std::optional<Holder>& HeldBy() const { return holder_; }
  void Hold(Holder holder) { holder_ = holder; }
  void Release() { holder_.reset(); }

  // A new connection opened; an answer (or a failure) came.
  void Opened() { connectedAt_ = Clock::now(); }
  void Answered() {
    if (betweenPause_.load().count() > 0) answeredAt_ = Clock::now();
  }
  // Until when the next request waits for the pauses (after the connection opened, after the
  // last answer); nothing when it need not wait. Without pauses, as by default, it costs a
  // request neither a clock reading nor a coroutine.
  std::optional<Clock::time_point> PausedUntil() const;
  // False when the wait was cancelled.
  asio::awaitable<bool> Pause(Clock::time_point until);

 private:
  // Under pausesMu_: the longest pauses of the handlers on the line, and how many there are.
  void ApplyPauses();

  const asio::any_io_executor executor_;
  std::mutex pausesMu_;
  std::multiset<std::chrono::milliseconds> afterConnect_;  // under pausesMu_
  std::multiset<std::chrono::milliseconds> between_;       // under pausesMu_
  std::atomic<std::chrono::milliseconds> afterConnectPause_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> betweenPause_{std::chrono::milliseconds(0)};
  std::atomic<std::size_t> units_{0};

  // Only on the executor from here on.
  // Asio 1.22 cannot instantiate a channel of void(error_code); the bool carries nothing.
  asio::experimental::channel<void(asio::error_code, bool)> turn_;
  std::optional<Holder> holder_;
  Clock::time_point connectedAt_ = Clock::time_point::min();
  Clock::time_point answeredAt_ = Clock::time_point::min();
};

}  // namespace modbus
