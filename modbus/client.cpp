// The Modbus TCP client of a device: its public operations, and each request's way through the
// line scheduler (whose turn, pauses, abandoned requests: line_scheduler.h) and the connection
// (framing, transaction ids, answers, deadlines: connection.h).
//
// All state of a handler lives on its executor, which runs one handler at a time (see client.h):
// no strand of its own, since wrapping one in the type-erased executor costs allocations on
// every completion. A caller's cancellation, emitted on the caller's executor, reaches the
// handler's executor through a CancelBridge.
#include "modbus/client.h"

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "modbus/address.h"
#include "modbus/connection.h"
#include "modbus/errors.h"
#include "modbus/frame.h"
#include "modbus/line_scheduler.h"
#include "modbus/pdu.h"
#include "modbus/rtu.h"

namespace modbus {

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

// The error for failures of an operation that yields T; several reads that were cancelled yield
// no results at all.
template <typename T>
T FailWith(Error error) {
  if constexpr (std::is_same_v<T, Error>) {
    return error;
  } else if constexpr (std::is_same_v<T, std::vector<Result<Bytes>>>) {
    return {};
  } else {
    return Fail(std::move(error));
  }
}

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

}  // namespace

class ClientHandler::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::any_io_executor executor, ClientConfig config)
      : executor_(std::move(executor)),
        address_(ParsePeer(config.address)),
        idleTimeout_(config.idleTimeout),
        framing_(config.framing),
        line_(executor_) {}

  asio::any_io_executor executor() const { return executor_; }
  LineScheduler& line() { return line_; }

  void SetIdleTimeout(std::chrono::milliseconds timeout) {
    idleTimeout_ = timeout;
    asio::post(executor_, [self = shared_from_this(), timeout] {
      if (self->connection_) self->connection_->SetIdleTimeout(timeout);
    });
  }

  static asio::awaitable<Result<Bytes>> Read(std::shared_ptr<Impl> self, std::uint8_t unitId,
                                             std::chrono::milliseconds timeout, Request request) {
    Impl& impl = *self;
    return OnExecutor(std::move(self), impl.Perform(unitId, timeout, std::move(request)));
  }

  static asio::awaitable<std::vector<Result<Bytes>>> ReadMany(std::shared_ptr<Impl> self,
                                                              std::uint8_t unitId,
                                                              std::chrono::milliseconds timeout,
                                                              std::vector<Request> reads,
                                                              std::size_t inFlight) {
    Impl& impl = *self;
    return OnExecutor(std::move(self),
                      impl.PerformPipelined(unitId, timeout, std::move(reads), inFlight));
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

  // Takes the line, or waits for it behind those already waiting; the caller then holds it with
  // a Turn.
  asio::awaitable<Error> WaitForLine() {
    if (closed_) co_return ErrClientClosed;
    if (line_.TryTake()) co_return Error();
    auto [ec] = co_await line_.Queue();
    co_return ec ? ErrCanceled : Error();
  }

  // In a turn: the abandoned request that holds the line has its answer read and dropped, or
  // passes its deadline, before this turn's request goes. ErrCanceled when this caller leaves
  // meanwhile: the line stays held for the next.
  asio::awaitable<Error> AwaitHolder() {
    const LineScheduler::Holder holder = *line_.HeldBy();
    if (!Connected()) {
      line_.Release();
      co_return Error();
    }
    const std::shared_ptr<Connection> connection = connection_;
    Exchanged got;
    if (Clock::now() >= holder.until) {
      got.timedOut = true;
    } else {
      got = co_await connection->AwaitAbandoned(holder.transactionId, holder.until);
      if (got.abandoned) co_return ErrCanceled;
    }
    line_.Release();
    // As after any timeout: a connection of the caller's own closes, a shared one stays.
    if (got.timedOut ? !line_.Shared() : !got.response || got.outOfStep) CloseConnection();
    co_return Error();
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
    if (Error err = co_await WaitForLine()) co_return Fail(err);
    const LineScheduler::Turn turn(line_);
    if (line_.HeldBy()) {
      if (Error err = co_await AwaitHolder()) co_return Fail(err);
    }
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

  // One request and its answer: checked and in a turn of its own, or in the caller's turn. The
  // request is bounded by `timeout` in total, from its turn on, a dial included; the pauses the
  // line keeps are not the request's and do not count.
  asio::awaitable<Result<Bytes>> Exchange(std::uint8_t unitId, std::chrono::milliseconds timeout,
                                          Request request, bool inTurn) {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    std::optional<LineScheduler::Turn> turn;
    if (!inTurn) {
      if (Error err = Validate(request)) co_return Fail(err);
      if (Error err = co_await WaitForLine()) co_return Fail(err);
      turn.emplace(line_);
      if (line_.HeldBy()) {
        if (Error err = co_await AwaitHolder()) co_return Fail(err);
      }
    }
    if (closed_) co_return Fail(ErrClientClosed);
    const Adu sent{.transactionId = nextTransactionId_++,
                   .protocolId = 0,
                   .unitId = unitId,
                   .pdu = EncodeRequest(request)};
    const std::vector<std::uint8_t> frame =
        framing_ == Framing::kRtu ? EncodeRtu(unitId, sent.pdu) : Encode(sent);
    Clock::time_point deadline = Clock::now() + timeout;
    while (true) {
      const bool fresh = !Connected();
      if (fresh) {
        // The address, not the unit, failed to answer: a timeout of its own kind.
        const Error dialed = co_await DialBefore(deadline);
        if (dialed) co_return Fail(dialed == ErrConnectTimedOut ? ErrRequestDialTimedOut : dialed);
      }
      if (const auto until = line_.PausedUntil()) {
        const Clock::time_point pausedAt = Clock::now();
        if (!co_await line_.Pause(*until)) co_return Fail(ErrCanceled);
        deadline += Clock::now() - pausedAt;
        // The pause outlasted the idle timeout: dial again.
        if (!Connected()) continue;
      }
      const std::shared_ptr<Connection> connection = connection_;
      Exchanged received = co_await connection->RoundTrip(frame, sent.transactionId, deadline);
      line_.Answered();
      if (received.abandoned) line_.Hold({sent.transactionId, deadline});
      if (fresh || !received.stale) co_return Settle(sent, std::move(received));
      // The device dropped the connection while it was idle. Every supported function is
      // idempotent, so the request goes once more, on a new connection, within what is left.
      CloseConnection();
    }
  }

  // Several reads in one turn, up to `inFlight` on the wire at once (see ReadPipelined).
  asio::awaitable<std::vector<Result<Bytes>>> PerformPipelined(std::uint8_t unitId,
                                                               std::chrono::milliseconds timeout,
                                                               std::vector<Request> reads,
                                                               std::size_t inFlight) {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    std::vector<Result<Bytes>> results(reads.size(), Fail(ErrCanceled));
    const auto failAll = [&](const Error& err) {
      for (Result<Bytes>& result : results) result = Fail(err);
      return std::move(results);
    };
    for (const Request& read : reads) {
      if (Error err = Validate(read)) co_return failAll(err);
    }
    if (Error err = co_await WaitForLine()) co_return failAll(err);
    const LineScheduler::Turn turn(line_);
    if (line_.HeldBy()) {
      if (Error err = co_await AwaitHolder()) co_return failAll(err);
    }
    std::vector<Adu> sent;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::uint16_t> transactionIds;
    for (Request& read : reads) {
      sent.push_back({nextTransactionId_++, 0, unitId, EncodeRequest(read)});
      frames.push_back(Encode(sent.back()));
      transactionIds.push_back(sent.back().transactionId);
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (closed_) co_return failAll(ErrClientClosed);
      const bool fresh = !Connected();
      if (fresh) {
        const Error dialed = co_await DialBefore(Clock::now() + timeout);
        if (dialed)
          co_return failAll(dialed == ErrConnectTimedOut ? ErrRequestDialTimedOut : dialed);
      }
      if (const auto until = line_.PausedUntil()) {
        if (!co_await line_.Pause(*until)) co_return failAll(ErrCanceled);
        if (!Connected()) continue;
      }
      const std::shared_ptr<Connection> connection = connection_;
      std::vector<Exchanged> received = co_await connection->Pipeline(
          frames, transactionIds, std::max<std::size_t>(inFlight, 1), timeout);
      line_.Answered();
      // The device dropped the connection while it was idle: once more, on a new connection.
      if (!fresh && !received.empty() && received.front().stale) {
        CloseConnection();
        continue;
      }
      for (std::size_t i = 0; i < received.size(); ++i) {
        // Answers of requests whose caller left are never read: the connection goes.
        if (received[i].abandoned) received[i].outOfStep = true;
        results[i] = Settle(sent[i], std::move(received[i]));
      }
      break;
    }
    co_return results;
  }

  // The answer to `sent`, if `received` is one. The connection stays open only when the stream
  // is certainly in step; after a timeout, also when others share it: the late answer will be
  // dropped.
  Result<Bytes> Settle(const Adu& sent, Exchanged received) {
    if (received.outOfStep) CloseConnection();
    if (received.timedOut) {
      if (!line_.Shared()) CloseConnection();
      return Fail(ErrRequestTimedOut);
    }
    Result<Bytes> result =
        received.response ? Verify(sent, *received.response) : Fail(received.response.error());
    // The device's own answer, even a refusal, leaves the stream in step, and so does a request
    // whose answer will be dropped; anything else leaves it in doubt.
    if (!result && !received.abandoned && !IsAnswerFailure(result.error())) CloseConnection();
    return result;
  }

  asio::awaitable<Error> DoConnect(std::chrono::milliseconds timeout) {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    if (Error err = co_await WaitForLine()) co_return err;
    const LineScheduler::Turn turn(line_);
    if (closed_) co_return ErrClientClosed;
    if (Connected()) co_return Error();
    co_return co_await DialBefore(Clock::now() + timeout);
  }

  asio::awaitable<Error> DoClose() {
    const std::shared_ptr<Impl> keepAlive = shared_from_this();
    if (Error err = co_await WaitForLine()) co_return err;
    const LineScheduler::Turn turn(line_);
    CloseConnection();
    co_return Error();
  }

  // Opens a connection before `deadline` and makes it the current one: ErrConnectTimedOut after
  // it.
  asio::awaitable<Error> DialBefore(Clock::time_point deadline) {
    if (!address_) co_return address_.error();
    Result<std::shared_ptr<Connection>> dialed =
        co_await Connection::Dial(executor_, *address_, deadline, idleTimeout_.load(), framing_);
    if (!dialed) co_return dialed.error();
    if (closed_) {
      (*dialed)->Close();
      co_return ErrClientClosed;
    }
    connection_ = std::move(*dialed);
    line_.Opened();
    co_return Error();
  }

  // Whether a connection is open; one its watch closed for idleness is let go.
  bool Connected() {
    if (connection_ && !connection_->IsOpen()) CloseConnection();
    return connection_ != nullptr;
  }

  void CloseConnection() {
    line_.Release();
    if (!connection_) return;
    connection_->Close();
    connection_.reset();
  }

  // Runs one handler at a time (see client.h).
  const IoExecutor executor_;
  const Result<HostPort> address_;
  std::atomic<std::chrono::milliseconds> idleTimeout_;
  const Framing framing_;
  LineScheduler line_;

  // Only on the executor from here on.
  std::shared_ptr<Connection> connection_;
  std::uint16_t nextTransactionId_ = 1;
  bool closed_ = false;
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
  impl_->line().Join(config_.pauseAfterConnect, config_.pauseBetweenRequests);
}

ClientHandler::~ClientHandler() {
  impl_->line().Leave(config_.pauseAfterConnect, config_.pauseBetweenRequests);
}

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

asio::awaitable<std::vector<Result<Bytes>>> ClientHandler::ReadPipelined(std::vector<Request> reads,
                                                                         std::size_t inFlight) {
  return Impl::ReadMany(impl_, config_.unitId, responseTimeout_.load(), std::move(reads), inFlight);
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
