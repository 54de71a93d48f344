// Connection: one open Modbus TCP connection of the client. It frames nothing itself but carries
// frames: writes a request, reads whole answer frames and matches them to their request by
// transaction id, drops the answers of requests that were abandoned, and bounds each exchange by
// a deadline. On an RTU connection (rtu.h) an answer is matched by unit and function instead, and
// a bad CRC or bytes that fit no answer fail the request and are discarded until the line is
// quiet. Whose request goes next, and when, is the line scheduler's (line_scheduler.h).
//
//   Result<std::shared_ptr<Connection>> opened = co_await Connection::Dial(executor, peer, due);
//   Exchanged got = co_await (*opened)->RoundTrip(frame, transactionId, due);
//
// Everything runs on the executor it was dialled on, which runs one handler at a time.
#pragma once

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "modbus/address.h"
#include "modbus/frame.h"
#include "modbus/rtu.h"

namespace modbus {

// What came of one exchange on a connection.
struct Exchanged {
  base::Result<Adu> response;
  // The connection failed before any answer arrived, as a dropped idle connection does.
  bool stale = false;
  // The stream is out of step: more bytes arrived than the answer holds, a frame of no request
  // came, or a request was written in part.
  bool outOfStep = false;
  // No answer came before the deadline; it will be dropped if it comes.
  bool timedOut = false;
  // The caller stopped waiting after the request was sent; its answer will be dropped.
  bool abandoned = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens a connection to `peer` before `deadline`: ErrConnectTimedOut after it. An open
  // connection without an exchange for `idleTimeout` closes itself.
  static asio::awaitable<base::Result<std::shared_ptr<Connection>>> Dial(
      asio::any_io_executor executor, const HostPort& peer, Clock::time_point deadline,
      std::chrono::milliseconds idleTimeout, Framing framing = Framing::kTcp);

  Connection(const asio::any_io_executor& executor, std::chrono::milliseconds idleTimeout,
             Framing framing = Framing::kTcp);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dial's second half, once the peer's endpoints are known.
  asio::awaitable<base::Result<std::shared_ptr<Connection>>> Connect(
      std::shared_ptr<Connection> self, const std::vector<asio::ip::tcp::endpoint>& endpoints);

  bool IsOpen() const { return socket_.is_open(); }
  // Any exchange running fails; the answers still to come are never read.
  void Close();
  // From any thread: applies from the watch's next wake-up.
  void SetIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }

  // Sends `frame` and reads the answer to `transactionId` before `deadline`. Answers of abandoned
  // requests that arrive first are dropped. An answer whose last byte arrives in the same turn
  // as the deadline is the answer, not a timeout.
  asio::awaitable<Exchanged> RoundTrip(std::span<const std::uint8_t> frame,
                                       std::uint16_t transactionId, Clock::time_point deadline);
  // Sends the `frames`, up to `window` of them on the wire at once, each with its transaction id
  // in `transactionIds` and bounded by `timeout` from when it is written, and reads their
  // answers in whatever order they come. What came of each, in the order of `frames`: once the
  // connection fails, every request not yet answered fails with it. MBAP framing only.
  asio::awaitable<std::vector<Exchanged>> Pipeline(
      std::span<const std::vector<std::uint8_t>> frames,
      std::span<const std::uint16_t> transactionIds, std::size_t window, Clock::duration timeout);
  // Reads until the answer to the abandoned `transactionId` has come and been dropped, or until
  // `deadline`. The answers of other abandoned requests are dropped on the way.
  asio::awaitable<Exchanged> AwaitAbandoned(std::uint16_t transactionId,
                                            Clock::time_point deadline);

 private:
  // An exchange is running on the connection until it ends, bounded by `deadline`.
  class Exchange;

  // A request on the wire: its transaction, and its unit and function, which match an RTU answer.
  struct Sent {
    std::uint16_t transactionId = 0;
    RequestKey key;
  };

  asio::awaitable<Exchanged> ReceiveFrame(bool& readAny);
  // What the socket takes of `frame` without the event loop: a request almost always fits.
  std::size_t WriteAtOnce(std::span<const std::uint8_t> frame, asio::error_code& error);
  // A request written in part or not at all, as its exchange reports it.
  Exchanged WriteFailed(const asio::error_code& error, std::size_t written) const;
  void SetDeadline(Clock::time_point deadline);
  base::Result<std::optional<std::size_t>> FrameSize() const;
  base::Result<Adu> DecodeFrame(std::size_t frameSize) const;
  std::optional<std::uint16_t> RtuAnswerOf(const RequestKey& answered) const;
  asio::awaitable<void> DiscardUntilQuiet();
  void Abandon(std::uint16_t transactionId);
  bool ForgetAbandoned(std::uint16_t transactionId);
  static asio::awaitable<void> Watch(std::shared_ptr<Connection> self);

  const Framing framing_;
  asio::ip::tcp::socket socket_;
  // Wakes the watch (see Watch).
  asio::steady_timer watchTimer_;
  std::atomic<std::chrono::milliseconds> idleTimeout_;
  // Bytes received that no answer has taken yet: a frame in pieces outlives a request whose
  // caller stopped waiting, so the next exchange reads on from where it stood.
  std::array<std::uint8_t, 2 * kMaxAduSize> received_;
  std::size_t held_ = 0;
  // The request of the exchange running.
  Sent current_;
  // Requests whose answers are read and dropped when they come, the latest kMaxAbandoned.
  std::vector<Sent> abandoned_;
  // Of the exchange running, if any: its deadline, and whether the watch found it passed.
  Clock::time_point deadline_ = Clock::time_point::max();
  bool timedOut_ = false;
  Clock::time_point idleSince_ = Clock::now();
};

}  // namespace modbus
