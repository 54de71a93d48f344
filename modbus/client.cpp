// Connection handling, request queueing, deadlines and cancellation of the Modbus TCP client.
//
// All state of a handler lives on its executor, which runs one handler at a time (see client.h):
// no strand of its own, since wrapping one in the type-erased executor costs allocations on
// every completion. A request queues for the connection on a one-slot
// channel (sending takes the connection, receiving gives it back), so callers wait without
// blocking a thread and in arrival order. A caller's cancellation, emitted on the caller's
// executor, reaches the handler's executor through a CancelBridge. An open connection has one watch
// that enforces both the request deadline and the idle timeout (see Watch); only a dial races a
// deadline timer of its own.
#include "modbus/client.h"

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <charconv>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "modbus/address.h"
#include "modbus/errors.h"
#include "modbus/frame.h"
#include "modbus/pdu.h"

namespace modbus {

using asio::ip::tcp;
using base::Error;
using base::Fail;
using base::Result;
using Bytes = ClientHandler::Bytes;
using Clock = std::chrono::steady_clock;
using IoExecutor = asio::any_io_executor;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The peer's host and port; the client takes host names as well as IP literals.
Result<HostPort> ParsePeer(const std::string& address) {
  auto parts = SplitHostPort(address);
  if (parts && (parts->port < 1 || parts->port > 65535)) {
    return Fail(Error::Format("modbus: invalid address '{}', want host:port", address));
  }
  return parts;
}

// The error for failures of an operation that yields T.
template <typename T>
T FailWith(Error error) {
  if constexpr (std::is_same_v<T, Error>) {
    return error;
  } else {
    return Fail(std::move(error));
  }
}

Error IoError(const asio::error_code& ec) {
  if (ec == asio::error::eof) return ErrConnectionClosed;
  if (ec == asio::error::operation_aborted) return ErrCanceled;
  return Error::New(ec.message());
}

// How a connection the device dropped while it was idle fails when it is used again.
bool IsStale(const asio::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

// How many abandoned requests a connection remembers, the latest: an answer that comes later
// than eight newer requests were abandoned does not come (a unit that is off answers nothing), and
// one that did would be taken for a stray frame, which closes the connection.
constexpr std::size_t kMaxAbandoned = 8;

struct Connection {
  explicit Connection(const IoExecutor& executor) : socket(executor), watchTimer(executor) {}

  tcp::socket socket;
  // Wakes the watch of this connection (see Watch).
  asio::steady_timer watchTimer;
  // Bytes received that no answer has taken yet: a frame in pieces outlives a request whose
  // caller stopped waiting, so the next request reads on from where it stood.
  std::array<std::uint8_t, 2 * kMaxAduSize> received;
  std::size_t held = 0;
  // Transactions whose callers stopped waiting after the request was sent: their answers are
  // read and dropped, so that the connection stays in step for the others.
  std::vector<std::uint16_t> abandoned;

  // True when `transactionId` was abandoned, which it no longer is.
  bool ForgetAbandoned(std::uint16_t transactionId) {
    const auto found = std::find(abandoned.begin(), abandoned.end(), transactionId);
    if (found == abandoned.end()) return false;
    abandoned.erase(found);
    return true;
  }
};

// Carries a cancellation emitted on a caller's executor to work running on the handler's.
class CancelBridge : public std::enable_shared_from_this<CancelBridge> {
 public:
  explicit CancelBridge(const IoExecutor& executor) : timer_(executor, Clock::time_point::max()) {}

  // Any thread.
  void Request() {
    asio::post(timer_.get_executor(), [self = shared_from_this()] {
      self->requested_ = true;
      self->timer_.cancel();
    });
  }

  // On the handler's executor: completes once cancellation has been requested.
  asio::awaitable<void> Requested() {
    if (!requested_) co_await timer_.async_wait(kAsTuple);
  }

 private:
  asio::steady_timer timer_;
  bool requested_ = false;
};

struct RoundTripResult {
  Result<Adu> response;
  // The connection failed before any answer arrived, as a dropped idle connection does.
  bool stale = false;
  // More bytes arrived than the response frame holds.
  bool surplus = false;
  // The caller stopped waiting after the request was sent; its answer will be dropped.
  bool abandoned = false;
};

}  // namespace

class ClientHandler::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, ClientConfig config)
      : executor_(std::move(executor)),
        address_(ParsePeer(config.address)),
        idleTimeout_(config.idleTimeout),
        turn_(executor_, 1) {}

  asio::any_io_executor executor() const { return executor_; }
  void SetIdleTimeout(std::chrono::milliseconds timeout) { idleTimeout_ = timeout; }

  // Each handler on the connection joins with the pauses it asks for; the longest of those of
  // the handlers still there apply.
  void Join(const ClientConfig& config) {
    std::lock_guard lock(pausesMu_);
    afterConnect_.insert(config.pauseAfterConnect);
    between_.insert(config.pauseBetweenRequests);
    ApplyPauses();
  }
  void Leave(const ClientConfig& config) {
    std::lock_guard lock(pausesMu_);
    afterConnect_.erase(afterConnect_.find(config.pauseAfterConnect));
    between_.erase(between_.find(config.pauseBetweenRequests));
    ApplyPauses();
  }

  static asio::awaitable<Result<Bytes>> Read(std::shared_ptr<Impl> self, std::uint8_t unitId,
                                             std::chrono::milliseconds timeout, Request request) {
    Impl& impl = *self;
    return OnExecutor(std::move(self), impl.Perform(unitId, timeout, std::move(request)));
  }

  static asio::awaitable<Error> Write(std::shared_ptr<Impl> self, std::uint8_t unitId,
                                      std::chrono::milliseconds timeout, Request request) {
    Impl& impl = *self;
    return OnExecutor(std::move(self), impl.PerformWrite(unitId, timeout, std::move(request)));
  }

  static asio::awaitable<Result<Bytes>> UpdateRegister(std::shared_ptr<Impl> self,
                                                       std::uint8_t unitId,
                                                       std::chrono::milliseconds timeout,
                                                       std::uint16_t address, std::uint16_t mask,
                                                       std::uint16_t bits) {
    Impl& impl = *self;
    return OnExecutor(std::move(self),
                      impl.PerformRegisterUpdate(unitId, timeout, address, mask, bits));
  }

  static asio::awaitable<Error> Connect(std::shared_ptr<Impl> self,
                                        std::chrono::milliseconds timeout) {
    Impl& impl = *self;
    return OnExecutor(std::move(self), impl.DoConnect(timeout));
  }

  static asio::awaitable<Error> Close(std::shared_ptr<Impl> self) {
    Impl& impl = *self;
    return OnExecutor(std::move(self), impl.DoClose());
  }

  // From the handler's destructor.
  void Shutdown() {
    asio::post(executor_, [self = shared_from_this()] {
      self->closed_ = true;
      self->CloseConnection();
    });
  }

 private:
  // Holds the connection for one operation, and marks the handler in use meanwhile and since
  // when it is idle afterwards, for the idle watch.
  class Turn {
   public:
    explicit Turn(Impl& impl) : impl_(impl) { impl_.inTurn_ = true; }
    ~Turn() {
      impl_.inTurn_ = false;
      impl_.idleSince_ = Clock::now();
      impl_.turn_.try_receive([](asio::error_code, bool) {});
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Impl& impl_;
  };

  // Runs on the caller's executor: hands `work`, a coroutine of this handler, to its executor and
  // forwards the caller's cancellation to it there. `self` keeps the handler alive meanwhile.
  // A coroutine of that executor itself (spawned on Executor()) awaits `work` directly, and its
  // cancellation reaches `work` as it reaches any awaited operation. Whose executor the coroutine
  // has decides, not the thread it runs on: a coroutine of another executor may be resumed
  // inline inside a handler of this executor, yet would resume `work` outside it.
  template <typename T>
  static asio::awaitable<T> OnExecutor(std::shared_ptr<Impl> self, asio::awaitable<T> work) {
    if (co_await asio::this_coro::executor == self->executor_) co_return co_await std::move(work);
    auto bridge = std::make_shared<CancelBridge>(self->executor_);
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = state.slot();
    if (slot.is_connected()) slot.assign([bridge](asio::cancellation_type) { bridge->Request(); });
    T result = co_await asio::co_spawn(
        self->executor_, UnlessCancelled(bridge, std::move(work)),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (slot.is_connected()) slot.clear();
    co_return result;
  }

  // On the handler's executor.
  template <typename T>
  static asio::awaitable<T> UnlessCancelled(std::shared_ptr<CancelBridge> bridge,
                                            asio::awaitable<T> work) {
    auto outcome = co_await (std::move(work) || bridge->Requested());
    if (outcome.index() == 1) co_return FailWith<T>(ErrCanceled);
    co_return std::get<0>(std::move(outcome));
  }

  // Waits until the connection is free; the caller then holds it with a Turn. A free connection
  // is taken at once: waiting on the channel would cost a trip through the event loop per
  // request. Whoever finds it taken queues behind those already waiting.
  asio::awaitable<Error> WaitForTurn() {
    if (closed_) co_return ErrClientClosed;
    if (turn_.try_send(asio::error_code(), true)) co_return Error();
    auto [ec] = co_await turn_.async_send(asio::error_code(), true, kAsTuple);
    co_return ec ? ErrCanceled : Error();
  }

  // Exchange, DoConnect and DoClose run as separate coroutines on the executor, which an
  // io_context being destroyed may tear down in any order: each keeps the handler alive itself.
  // Perform is no coroutine of its own: a request costs one frame, Exchange's.
  asio::awaitable<Result<Bytes>> Perform(std::uint8_t unitId, std::chrono::milliseconds timeout,
                                         Request request) {
    return Exchange(unitId, timeout, std::move(request), /*inTurn=*/false);
  }

  asio::awaitable<Error> PerformWrite(std::uint8_t unitId, std::chrono::milliseconds timeout,
                                      Request request) {
    Result<Bytes> result = co_await Perform(unitId, timeout, std::move(request));
    co_return result ? Error() : result.error();
  }

  // A read of the holding register and a write of it back with the bits of `mask` taken from
  // `bits`, both in one turn: no other request, of this unit or another on the connection, goes
  // between them. Nothing is written when the read fails.
  asio::awaitable<Result<Bytes>> PerformRegisterUpdate(std::uint8_t unitId,
                                                       std::chrono::milliseconds timeout,
                                                       std::uint16_t address, std::uint16_t mask,
                                                       std::uint16_t bits) {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    if (Error err = co_await WaitForTurn()) co_return Fail(err);
    Turn turn(*this);
    const Result<Bytes> read = co_await Exchange(
        unitId, timeout, ReadRequest(FunctionCode::kReadHoldingRegisters, address, 1), true);
    if (!read) co_return read;
    const auto current = static_cast<std::uint16_t>((*read)[0] << 8 | (*read)[1]);
    const auto updated = static_cast<std::uint16_t>((current & ~mask) | (bits & mask));
    const Result<Bytes> written = co_await Exchange(
        unitId, timeout, WriteSingleRequest(FunctionCode::kWriteSingleRegister, address, updated),
        true);
    if (!written) co_return written;
    co_return Bytes{static_cast<std::uint8_t>(updated >> 8), static_cast<std::uint8_t>(updated)};
  }

  // One request and its answer: checked and in a turn of its own, or in the caller's turn.
  asio::awaitable<Result<Bytes>> Exchange(std::uint8_t unitId, std::chrono::milliseconds timeout,
                                          Request request, bool inTurn) {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    std::optional<Turn> turn;
    if (!inTurn) {
      if (Error err = Validate(request)) co_return Fail(err);
      if (Error err = co_await WaitForTurn()) co_return Fail(err);
      turn.emplace(*this);
    }
    if (closed_) co_return Fail(ErrClientClosed);
    const Adu sent{.transactionId = nextTransactionId_++,
                   .protocolId = 0,
                   .unitId = unitId,
                   .pdu = EncodeRequest(request)};
    const std::vector<std::uint8_t> frame = Encode(sent);
    while (true) {
      const bool fresh = !connection_;
      if (fresh) {
        const Error dialed = co_await DialWithin(timeout);
        if (dialed) co_return Fail(dialed == ErrConnectTimedOut ? ErrRequestTimedOut : dialed);
      }
      if (const auto until = PausedUntil(); until && !co_await Pause(*until)) {
        co_return Fail(ErrCanceled);
      }
      RoundTripResult received = co_await WatchedRoundTrip(frame, sent.transactionId, timeout);
      if (betweenPause_.load().count() > 0) answeredAt_ = Clock::now();
      if (fresh || !received.stale) co_return Settle(sent, std::move(received));
      // The device dropped the connection while it was idle. Every supported function is
      // idempotent, so the request goes once more, on a new connection.
      CloseConnection();
    }
  }

  asio::awaitable<Error> DoConnect(std::chrono::milliseconds timeout) {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    if (Error err = co_await WaitForTurn()) co_return err;
    Turn turn(*this);
    if (closed_) co_return ErrClientClosed;
    if (connection_) co_return Error();
    co_return co_await DialWithin(timeout);
  }

  // Opens a connection within `timeout`: ErrConnectTimedOut after it.
  asio::awaitable<Error> DialWithin(std::chrono::milliseconds timeout) {
    asio::steady_timer deadline(executor_, timeout);
    auto outcome = co_await (Dial() || deadline.async_wait(kAsTuple));
    if (outcome.index() == 1) {
      CloseConnection();
      const auto [deadlineError] = std::get<1>(outcome);
      co_return deadlineError ? ErrCanceled : ErrConnectTimedOut;
    }
    const Result<std::shared_ptr<Connection>> dialed = std::get<0>(std::move(outcome));
    co_return dialed ? Error() : dialed.error();
  }

  // Until when the next request waits for the pauses the connection keeps (after it opened,
  // after the last answer); nothing when it need not wait. Without pauses, as by default, it
  // costs a request neither a clock reading nor a coroutine.
  std::optional<Clock::time_point> PausedUntil() const {
    const auto afterConnect = afterConnectPause_.load();
    const auto between = betweenPause_.load();
    if (afterConnect.count() == 0 && between.count() == 0) return std::nullopt;
    const Clock::time_point earliest = std::max(connectedAt_ + afterConnect, answeredAt_ + between);
    if (Clock::now() >= earliest) return std::nullopt;
    return earliest;
  }

  // False when the wait was cancelled.
  asio::awaitable<bool> Pause(Clock::time_point until) {
    asio::steady_timer pause(executor_, until);
    const auto [cancelled] = co_await pause.async_wait(kAsTuple);
    co_return !cancelled;
  }

  asio::awaitable<Error> DoClose() {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    if (Error err = co_await WaitForTurn()) co_return err;
    Turn turn(*this);
    CloseConnection();
    co_return Error();
  }

  // On the open connection, whose watch enforces the deadline: cheaper than racing a timer.
  asio::awaitable<RoundTripResult> WatchedRoundTrip(std::span<const std::uint8_t> frame,
                                                    std::uint16_t transactionId,
                                                    std::chrono::milliseconds timeout) {
    const std::shared_ptr<Connection> connection = connection_;
    requestDeadline_ = Clock::now() + timeout;
    // The watch sleeps until its expiry: wake it when this deadline comes sooner.
    if (connection->watchTimer.expiry() > requestDeadline_) connection->watchTimer.cancel();
    RoundTripResult received = co_await RoundTrip(*connection, frame, transactionId);
    requestDeadline_ = Clock::time_point::max();
    if (timedOut_) {
      // A shared connection stays, and the late answer will be dropped; another one was closed.
      timedOut_ = false;
      received = {Fail(ErrRequestTimedOut), false, false, received.abandoned};
    }
    co_return received;
  }

  // The answer to `sent`, if `received` is one. The connection stays open only when the stream
  // is certainly in step.
  Result<Bytes> Settle(const Adu& sent, RoundTripResult received) {
    if (received.surplus) CloseConnection();
    Result<Bytes> result =
        received.response ? Verify(sent, *received.response) : Fail(received.response.error());
    // The device's own answer, even a refusal, leaves the stream in step, and so does a request
    // whose answer will be dropped; anything else leaves it in doubt.
    if (!result && !received.abandoned && !IsAnswerFailure(result.error())) CloseConnection();
    return result;
  }

  // Sends `frame` and receives the answer to its transaction. Answers of abandoned transactions
  // that arrive first are dropped.
  static asio::awaitable<RoundTripResult> RoundTrip(Connection& connection,
                                                    std::span<const std::uint8_t> frame,
                                                    std::uint16_t transactionId) {
    tcp::socket& socket = connection.socket;
    // A request fits the socket's send buffer: written at once rather than through the event
    // loop. Only what did not fit waits for room.
    asio::error_code writeError;
    std::size_t written = socket.write_some(asio::buffer(frame.data(), frame.size()), writeError);
    if (writeError == asio::error::would_block) writeError = {};
    if (!writeError && written < frame.size()) {
      std::tie(writeError, std::ignore) = co_await asio::async_write(
          socket, asio::buffer(frame.data() + written, frame.size() - written), kAsTuple);
    }
    if (writeError) co_return RoundTripResult{Fail(IoError(writeError)), IsStale(writeError)};
    bool readAny = false;
    while (true) {
      RoundTripResult result = co_await ReceiveFrame(connection, readAny);
      if (result.abandoned) {
        if (connection.abandoned.size() == kMaxAbandoned) {
          connection.abandoned.erase(connection.abandoned.begin());
        }
        connection.abandoned.push_back(transactionId);
        co_return result;
      }
      if (result.response && result.response->transactionId != transactionId &&
          connection.ForgetAbandoned(result.response->transactionId)) {
        continue;
      }
      // Bytes beyond the frame belong to no request: the stream is out of step.
      result.surplus = connection.held > 0;
      co_return result;
    }
  }

  // The next whole frame from the connection. Each read takes whatever is there, up to the
  // largest frame, until the frame its header announces is complete. Such a read takes less than
  // it asked for, and after a short read the event loop waits for the socket to be readable
  // before it reads again: no read that fails, and no re-arming of the wait, per request.
  static asio::awaitable<RoundTripResult> ReceiveFrame(Connection& connection, bool& readAny) {
    std::size_t frameSize = kMaxAduSize;
    while (true) {
      if (frameSize == kMaxAduSize && connection.held >= kHeaderSize) {
        const Result<Header> header = DecodeHeader(
            std::span<const std::uint8_t, kHeaderSize>(connection.received.data(), kHeaderSize));
        if (!header) co_return RoundTripResult{Fail(header.error())};
        frameSize = kHeaderSize + header->PduSize();
      }
      if (connection.held >= frameSize) break;
      auto [readError, size] = co_await connection.socket.async_read_some(
          asio::buffer(connection.received.data() + connection.held,
                       connection.received.size() - connection.held),
          kAsTuple);
      connection.held += size;
      readAny = readAny || size > 0;
      if (readError == asio::error::operation_aborted && connection.socket.is_open()) {
        co_return RoundTripResult{Fail(ErrCanceled), false, false, true};
      }
      if (readError) {
        co_return RoundTripResult{Fail(IoError(readError)), !readAny && IsStale(readError)};
      }
    }
    RoundTripResult result{
        Decode(std::span<const std::uint8_t>(connection.received.data(), frameSize))};
    std::copy(connection.received.begin() + static_cast<std::ptrdiff_t>(frameSize),
              connection.received.begin() + static_cast<std::ptrdiff_t>(connection.held),
              connection.received.begin());
    connection.held -= frameSize;
    co_return result;
  }

  // Opens a connection and makes it the current one. Unbounded: callers race it with a deadline.
  asio::awaitable<Result<std::shared_ptr<Connection>>> Dial() {
    if (!address_) co_return Fail(address_.error());
    std::vector<tcp::endpoint> endpoints;
    asio::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address_->host, ec);
    if (!ec) {
      endpoints.emplace_back(ip, static_cast<std::uint16_t>(address_->port));
    } else {
      // A name lookup runs on Asio's resolver thread and cannot be interrupted: a deadline that
      // passes meanwhile takes effect when the lookup returns.
      tcp::resolver resolver(executor_);
      auto [resolveError, results] =
          co_await resolver.async_resolve(address_->host, std::to_string(address_->port), kAsTuple);
      if (resolveError) co_return Fail(IoError(resolveError));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    auto connection = std::make_shared<Connection>(executor_);
    auto [connectError, endpoint] =
        co_await asio::async_connect(connection->socket, endpoints, kAsTuple);
    if (connectError) co_return Fail(IoError(connectError));
    if (closed_) co_return Fail(ErrClientClosed);
    connection->socket.set_option(tcp::no_delay(true), ec);
    // A request written at once (see RoundTrip) must never block the event loop.
    if (connection->socket.non_blocking(true, ec); ec) co_return Fail(IoError(ec));
    connection_ = connection;
    connectedAt_ = Clock::now();
    asio::co_spawn(executor_, Watch(shared_from_this(), connection), asio::detached);
    co_return connection;
  }

  // Ends a request that passes its deadline, and closes the connection once no operation has
  // used it for the idle timeout. The timer is set when it fires or when a deadline comes
  // sooner than it, never per request: a busy connection wakes this about once per timeout.
  // A connection that other units share stays open past a deadline, for their sake: the late
  // answer is dropped when it comes. Any other is closed, so that no late answer can arrive.
  static asio::awaitable<void> Watch(std::shared_ptr<Impl> self,
                                     std::shared_ptr<Connection> connection) {
    while (self->connection_ == connection) {
      const Clock::time_point now = Clock::now();
      Clock::time_point due;
      if (self->inTurn_) {
        if (now >= self->requestDeadline_) {
          self->timedOut_ = true;
          self->requestDeadline_ = Clock::time_point::max();
          if (self->units_.load() < 2) {
            self->CloseConnection();
            co_return;
          }
          asio::error_code ignored;
          connection->socket.cancel(ignored);
          continue;
        }
        due = std::min(self->requestDeadline_, now + self->idleTimeout_.load());
      } else {
        due = self->idleSince_ + self->idleTimeout_.load();
        if (now >= due) {
          self->CloseConnection();
          co_return;
        }
      }
      connection->watchTimer.expires_at(due);
      co_await connection->watchTimer.async_wait(kAsTuple);
    }
  }

  void CloseConnection() {
    if (!connection_) return;
    asio::error_code ignored;
    connection_->socket.close(ignored);
    connection_->watchTimer.cancel();
    connection_.reset();
  }

  // Under pausesMu_: the longest pauses of the handlers on the connection, and how many there are.
  void ApplyPauses() {
    const auto longest = [](const std::multiset<std::chrono::milliseconds>& pauses) {
      return pauses.empty() ? std::chrono::milliseconds(0) : *pauses.rbegin();
    };
    afterConnectPause_ = longest(afterConnect_);
    betweenPause_ = longest(between_);
    units_ = afterConnect_.size();
  }

  // Runs one handler at a time (see client.h).
  const IoExecutor executor_;
  const Result<HostPort> address_;
  std::atomic<std::chrono::milliseconds> idleTimeout_;

  std::mutex pausesMu_;
  std::multiset<std::chrono::milliseconds> afterConnect_;  // under pausesMu_
  std::multiset<std::chrono::milliseconds> between_;       // under pausesMu_
  std::atomic<std::chrono::milliseconds> afterConnectPause_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::milliseconds> betweenPause_{std::chrono::milliseconds(0)};
  std::atomic<std::size_t> units_{0};

  // Only on the executor from here on.
  // Asio 1.22 cannot instantiate a channel of void(error_code); the bool carries nothing.
  asio::experimental::channel<void(asio::error_code, bool)> turn_;
  std::shared_ptr<Connection> connection_;
  std::uint16_t nextTransactionId_ = 1;
  bool closed_ = false;
  bool inTurn_ = false;
  Clock::time_point idleSince_ = Clock::now();
  // When the current connection opened, and when the last answer (or failure) came.
  Clock::time_point connectedAt_ = Clock::time_point::min();
  Clock::time_point answeredAt_ = Clock::time_point::min();
  // Of the request on the open connection, if any (see WatchedRoundTrip).
  Clock::time_point requestDeadline_ = Clock::time_point::max();
  bool timedOut_ = false;
};

namespace {

template <typename T>
asio::awaitable<T> UntilStopped(asio::awaitable<T> operation,
                                std::shared_ptr<asio::steady_timer> stop, base::Context ctx) {
  auto outcome = co_await (std::move(operation) || stop->async_wait(kAsTuple));
  if (outcome.index() == 1) co_return FailWith<T>(ctx.Err());
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<Error> NothingToDo() { co_return Error(); }

// Runs `operation` on the handler's executor, where it awaits the handler's work directly, and
// blocks until it completes or `ctx` ends: the context's end fires the timer, and the race
// cancels the operation as any awaited operation on the executor is cancelled.
template <typename T>
T RunAndWait(const asio::any_io_executor& executor, const base::Context& ctx,
             asio::awaitable<T> operation) {
  auto stop = std::make_shared<asio::steady_timer>(executor, Clock::time_point::max());
  const base::CallbackRegistration onCancel = ctx.OnCancel([stop] {
    asio::post(stop->get_executor(), [stop] { stop->expires_at(Clock::time_point::min()); });
  });
  std::future<T> result =
      asio::co_spawn(executor, UntilStopped(std::move(operation), stop, ctx), asio::use_future);
  return result.get();
}

}  // namespace

struct ClientHandler::Lease {
  explicit Lease(std::shared_ptr<Impl> impl) : impl(std::move(impl)) {}
  ~Lease() { impl->Shutdown(); }
  const std::shared_ptr<Impl> impl;
};

ClientHandler::ClientHandler(asio::any_io_executor executor, ClientConfig config)
    : ClientHandler(std::make_shared<Lease>(std::make_shared<Impl>(std::move(executor), config)),
                    config) {}

ClientHandler::ClientHandler(std::shared_ptr<Lease> lease, const ClientConfig& config)
    : lease_(std::move(lease)),
      impl_(lease_->impl),
      config_(config),
      responseTimeout_(config.responseTimeout) {
  impl_->Join(config_);
}

ClientHandler::~ClientHandler() { impl_->Leave(config_); }

std::shared_ptr<ClientHandler> ClientHandler::ForUnit(const ClientConfig& config) const {
  return std::shared_ptr<ClientHandler>(new ClientHandler(lease_, config));
}

asio::any_io_executor ClientHandler::Executor() const { return impl_->executor(); }

void ClientHandler::SetResponseTimeout(std::chrono::milliseconds timeout) {
  responseTimeout_ = timeout;
}

void ClientHandler::SetIdleTimeout(std::chrono::milliseconds timeout) {
  impl_->SetIdleTimeout(timeout);
}

asio::awaitable<Error> ClientHandler::Connect() {
  return Impl::Connect(impl_, responseTimeout_.load());
}

asio::awaitable<Error> ClientHandler::Close() {
  // Others on the connection keep it; the last handler's end closes it in any case.
  if (lease_.use_count() > 1) return NothingToDo();
  return Impl::Close(impl_);
}

asio::awaitable<Result<Bytes>> ClientHandler::ReadCoils(std::uint16_t address,
                                                        std::uint16_t quantity) {
  return Impl::Read(impl_, config_.unitId, responseTimeout_.load(),
                    ReadRequest(FunctionCode::kReadCoils, address, quantity));
}

asio::awaitable<Result<Bytes>> ClientHandler::ReadDiscreteInputs(std::uint16_t address,
                                                                 std::uint16_t quantity) {
  return Impl::Read(impl_, config_.unitId, responseTimeout_.load(),
                    ReadRequest(FunctionCode::kReadDiscreteInputs, address, quantity));
}

asio::awaitable<Result<Bytes>> ClientHandler::ReadHoldingRegisters(std::uint16_t address,
                                                                   std::uint16_t quantity) {
  return Impl::Read(impl_, config_.unitId, responseTimeout_.load(),
                    ReadRequest(FunctionCode::kReadHoldingRegisters, address, quantity));
}

asio::awaitable<Result<Bytes>> ClientHandler::ReadInputRegisters(std::uint16_t address,
                                                                 std::uint16_t quantity) {
  return Impl::Read(impl_, config_.unitId, responseTimeout_.load(),
                    ReadRequest(FunctionCode::kReadInputRegisters, address, quantity));
}

asio::awaitable<Error> ClientHandler::WriteSingleCoil(std::uint16_t address, bool value) {
  return Impl::Write(
      impl_, config_.unitId, responseTimeout_.load(),
      WriteSingleRequest(FunctionCode::kWriteSingleCoil, address, value ? kCoilOn : kCoilOff));
}

asio::awaitable<Error> ClientHandler::WriteSingleRegister(std::uint16_t address,
                                                          std::uint16_t value) {
  return Impl::Write(impl_, config_.unitId, responseTimeout_.load(),
                     WriteSingleRequest(FunctionCode::kWriteSingleRegister, address, value));
}

asio::awaitable<Error> ClientHandler::WriteMultipleCoils(std::uint16_t address,
                                                         std::uint16_t quantity, Bytes values) {
  return Impl::Write(impl_, config_.unitId, responseTimeout_.load(),
                     WriteMultipleRequest(FunctionCode::kWriteMultipleCoils, address, quantity,
                                          std::move(values)));
}

asio::awaitable<Error> ClientHandler::WriteMultipleRegisters(std::uint16_t address,
                                                             std::uint16_t quantity, Bytes values) {
  return Impl::Write(impl_, config_.unitId, responseTimeout_.load(),
                     WriteMultipleRequest(FunctionCode::kWriteMultipleRegisters, address, quantity,
                                          std::move(values)));
}

asio::awaitable<Result<Bytes>> ClientHandler::UpdateRegisterBits(std::uint16_t address,
                                                                 std::uint16_t mask,
                                                                 std::uint16_t bits) {
  return Impl::UpdateRegister(impl_, config_.unitId, responseTimeout_.load(), address, mask, bits);
}

Result<Bytes> ClientHandler::RunSync(const base::Context& ctx,
                                     asio::awaitable<Result<Bytes>> operation) {
  return RunAndWait(impl_->executor(), ctx, std::move(operation));
}

Error ClientHandler::RunSync(const base::Context& ctx, asio::awaitable<Error> operation) {
  return RunAndWait(impl_->executor(), ctx, std::move(operation));
}

}  // namespace modbus
