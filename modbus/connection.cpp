// Carrying frames over one Modbus TCP connection: writing requests, reading and matching answers,
// dropping abandoned ones, and the watch that enforces deadlines and the idle timeout.
//
// One watch per connection enforces both the deadline of the exchange running and the idle
// timeout: its timer is set when it fires or when a deadline comes sooner than it, never per
// request, so a busy connection wakes it about once per timeout.
#include "modbus/connection.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <string>
#include <tuple>
#include <utility>

#include "modbus/errors.h"

namespace modbus {

using asio::ip::tcp;
using base::Error;
using base::Fail;
using base::Result;
using Clock = Connection::Clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// How many abandoned requests a connection remembers, the latest: an answer that comes later
// than eight newer requests were abandoned does not come (a unit that is off answers nothing), and
// one that did would be taken for a stray frame, which closes the connection.
constexpr std::size_t kMaxAbandoned = 8;

// How long an RTU line must stay silent before what comes next is taken for a new frame: far
// longer than the gaps inside one frame, even at slow baud rates behind a converter.
constexpr std::chrono::milliseconds kQuietLine{50};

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

Exchanged TimedOut() { return Exchanged{.response = Fail(ErrRequestTimedOut), .timedOut = true}; }

// Opens the connection. Unbounded: Dial races it with the deadline.
asio::awaitable<Result<std::shared_ptr<Connection>>> Open(asio::any_io_executor executor,
                                                          HostPort peer,
                                                          std::chrono::milliseconds idleTimeout,
                                                          Framing framing) {
  std::vector<tcp::endpoint> endpoints;
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(peer.host, ec);
  if (!ec) {
    endpoints.emplace_back(ip, static_cast<std::uint16_t>(peer.port));
  } else {
    // A name lookup runs on Asio's resolver thread and cannot be interrupted: a deadline that
    // passes meanwhile takes effect when the lookup returns.
    tcp::resolver resolver(executor);
    auto [resolveError, results] =
        co_await resolver.async_resolve(peer.host, std::to_string(peer.port), kAsTuple);
    if (resolveError) co_return Fail(IoError(resolveError));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  auto connection = std::make_shared<Connection>(executor, idleTimeout, framing);
  Connection& opening = *connection;
  co_return co_await opening.Connect(std::move(connection), endpoints);
}

}  // namespace

// Marks the connection busy with one exchange, bounded by its deadline, until it ends.
class Connection::Exchange {
 public:
  Exchange(Connection& connection, Clock::time_point deadline) : connection_(connection) {
    connection_.timedOut_ = false;
    connection_.SetDeadline(deadline);
  }
  ~Exchange() {
    connection_.deadline_ = Clock::time_point::max();
    connection_.timedOut_ = false;
    connection_.idleSince_ = Clock::now();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

 private:
  Connection& connection_;
};

Connection::Connection(const asio::any_io_executor& executor, std::chrono::milliseconds idleTimeout,
                       Framing framing)
    : framing_(framing), socket_(executor), watchTimer_(executor), idleTimeout_(idleTimeout) {}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::Dial(
    asio::any_io_executor executor, const HostPort& peer, Clock::time_point deadline,
    std::chrono::milliseconds idleTimeout, Framing framing) {
  asio::steady_timer timer(executor, deadline);
  auto outcome =
      co_await (Open(executor, peer, idleTimeout, framing) || timer.async_wait(kAsTuple));
  if (outcome.index() == 1) {
    const auto [timerError] = std::get<1>(outcome);
    co_return Fail(timerError ? ErrCanceled : ErrConnectTimedOut);
  }
  co_return std::get<0>(std::move(outcome));
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Connection::Connect(
    std::shared_ptr<Connection> self, const std::vector<tcp::endpoint>& endpoints) {
  auto [connectError, endpoint] = co_await asio::async_connect(socket_, endpoints, kAsTuple);
  if (connectError) co_return Fail(IoError(connectError));
  asio::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  // A request written at once (see RoundTrip) must never block the event loop.
  if (socket_.non_blocking(true, ec); ec) co_return Fail(IoError(ec));
  idleSince_ = Clock::now();
  asio::co_spawn(socket_.get_executor(), Watch(self), asio::detached);
  co_return self;
}

void Connection::Close() {
  asio::error_code ignored;
  socket_.close(ignored);
  watchTimer_.cancel();
}

asio::awaitable<Exchanged> Connection::RoundTrip(std::span<const std::uint8_t> frame,
                                                 std::uint16_t transactionId,
                                                 Clock::time_point deadline) {
  const Exchange exchange(*this, deadline);
  current_ = {transactionId, KeyOf(framing_, frame)};
  // Bytes left over on an RTU line that awaits no late answer belong to no request.
  if (framing_ == Framing::kRtu && abandoned_.empty()) held_ = 0;
  asio::error_code writeError;
  const std::size_t written = WriteAtOnce(frame, writeError);
  if (!writeError && written < frame.size()) {
    std::tie(writeError, std::ignore) = co_await asio::async_write(
        socket_, asio::buffer(frame.data() + written, frame.size() - written), kAsTuple);
  }
  if (writeError) co_return WriteFailed(writeError, written);
  bool readAny = false;
  while (true) {
    Exchanged result = co_await ReceiveFrame(readAny);
    if (result.abandoned || result.timedOut) {
      Abandon(transactionId);
      co_return result;
    }
    if (result.response && result.response->transactionId != transactionId &&
        ForgetAbandoned(result.response->transactionId)) {
      continue;
    }
    // Bytes beyond the frame belong to no request: the stream is out of step. (An RTU line drops
    // them before its next request.)
    result.outOfStep = framing_ == Framing::kTcp && held_ > 0;
    co_return result;
  }
}

asio::awaitable<std::vector<Exchanged>> Connection::Pipeline(
    std::span<const std::vector<std::uint8_t>> frames,
    std::span<const std::uint16_t> transactionIds, std::size_t window, Clock::duration timeout) {
  std::vector<Exchanged> results(frames.size());
  // The requests on the wire, oldest first: its index, its deadline.
  std::vector<std::pair<std::size_t, Clock::time_point>> onWire;
  const auto failAll = [&](const Exchanged& failure, std::size_t from) {
    for (const auto& [index, due] : onWire) results[index] = failure;
    for (std::size_t index = from; index < frames.size(); ++index) results[index] = failure;
  };
  const Exchange exchange(*this, Clock::time_point::max());
  bool readAny = false;
  std::size_t sent = 0;
  while (sent < frames.size() || !onWire.empty()) {
    for (; sent < frames.size() && onWire.size() < window; ++sent) {
      const std::span<const std::uint8_t> frame = frames[sent];
      asio::error_code writeError;
      const std::size_t written = WriteAtOnce(frame, writeError);
      if (!writeError && written < frame.size()) {
        std::tie(writeError, std::ignore) = co_await asio::async_write(
            socket_, asio::buffer(frame.data() + written, frame.size() - written), kAsTuple);
      }
      if (writeError) {
        failAll(WriteFailed(writeError, written), sent);
        co_return results;
      }
      onWire.emplace_back(sent, Clock::now() + timeout);
    }
    SetDeadline(onWire.front().second);
    Exchanged got = co_await ReceiveFrame(readAny);
    if (!got.response) {
      failAll(got, sent);
      co_return results;
    }
    const auto answered = std::find_if(onWire.begin(), onWire.end(), [&](const auto& entry) {
      return transactionIds[entry.first] == got.response->transactionId;
    });
    if (answered == onWire.end()) {
      // A frame of no request: the stream is out of step.
      failAll(Exchanged{.response = Fail(ErrTransactionIdMismatch), .outOfStep = true}, sent);
      co_return results;
    }
    results[answered->first] = std::move(got);
    onWire.erase(answered);
  }
  // Bytes beyond the last answer belong to no request.
  results.back().outOfStep = held_ > 0;
  co_return results;
}

asio::awaitable<Exchanged> Connection::AwaitAbandoned(std::uint16_t transactionId,
                                                      Clock::time_point deadline) {
  const Exchange exchange(*this, deadline);
  bool readAny = false;
  while (true) {
    Exchanged result = co_await ReceiveFrame(readAny);
    if (!result.response) co_return result;
    const std::uint16_t answered = result.response->transactionId;
    // A frame of no request: the stream is out of step.
    if (!ForgetAbandoned(answered)) {
      result.outOfStep = true;
      co_return result;
    }
    if (answered == transactionId) {
      result.outOfStep = held_ > 0;
      co_return result;
    }
  }
}

// The next whole frame from the connection. Each read takes whatever is there, up to the largest
// frame, until the frame its header (or, for RTU, its function code and byte count) announces is
// complete. Such a read takes less than it asked for, and after a short read the event loop waits
// for the socket to be readable before it reads again: no read that fails, and no re-arming of the
// wait, per request. A frame completed by a read is the answer even if the deadline passed in the
// same turn; no read starts after it.
asio::awaitable<Exchanged> Connection::ReceiveFrame(bool& readAny) {
  std::optional<std::size_t> frameSize;
  while (true) {
    if (!frameSize) {
      Result<std::optional<std::size_t>> size = FrameSize();
      if (!size) {
        if (framing_ == Framing::kRtu) co_await DiscardUntilQuiet();
        co_return Exchanged{Fail(size.error())};
      }
      frameSize = *size;
    }
    if (frameSize && held_ >= *frameSize) break;
    if (timedOut_) co_return TimedOut();
    auto [readError, size] = co_await socket_.async_read_some(
        asio::buffer(received_.data() + held_, received_.size() - held_), kAsTuple);
    held_ += size;
    readAny = readAny || size > 0;
    if (readError == asio::error::operation_aborted && socket_.is_open()) {
      if (timedOut_) co_return TimedOut();
      co_return Exchanged{.response = Fail(ErrCanceled), .abandoned = true};
    }
    if (readError) {
      co_return Exchanged{Fail(IoError(readError)), !readAny && IsStale(readError)};
    }
  }
  Exchanged result{DecodeFrame(*frameSize)};
  std::copy(received_.begin() + static_cast<std::ptrdiff_t>(*frameSize),
            received_.begin() + static_cast<std::ptrdiff_t>(held_), received_.begin());
  held_ -= *frameSize;
  if (!result.response && framing_ == Framing::kRtu) co_await DiscardUntilQuiet();
  co_return result;
}

// The size of the frame the bytes held begin, once they tell it.
Result<std::optional<std::size_t>> Connection::FrameSize() const {
  if (framing_ == Framing::kRtu) return RtuAnswerSize(std::span(received_.data(), held_));
  if (held_ < kHeaderSize) return std::nullopt;
  const Result<Header> header =
      DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(received_.data(), kHeaderSize));
  if (!header) return Fail(header.error());
  return kHeaderSize + header->PduSize();
}

Result<Adu> Connection::DecodeFrame(std::size_t frameSize) const {
  const std::span<const std::uint8_t> frame(received_.data(), frameSize);
  if (framing_ == Framing::kTcp) return Decode(frame);
  const RequestKey answered{frame[0], static_cast<std::uint8_t>(frame[1] & ~kExceptionFlag)};
  const std::optional<std::uint16_t> transactionId = RtuAnswerOf(answered);
  if (!transactionId) return Fail(ErrUnfitFrame);
  return DecodeRtu(frame, *transactionId);
}

// The request an RTU answer of `answered` unit and function is taken for: an abandoned one of the
// same unit and function first, since a serial line answers in order, then the running one.
std::optional<std::uint16_t> Connection::RtuAnswerOf(const RequestKey& answered) const {
  const auto matches = [&](const Sent& sent) {
    return sent.key.unitId == answered.unitId && sent.key.function == answered.function;
  };
  const auto abandoned = std::find_if(abandoned_.begin(), abandoned_.end(), matches);
  if (abandoned != abandoned_.end()) return abandoned->transactionId;
  if (matches(current_)) return current_.transactionId;
  return std::nullopt;
}

// Reads and drops whatever comes until the line has been quiet for kQuietLine, or the exchange's
// deadline passes: what follows bytes out of step starts afresh.
asio::awaitable<void> Connection::DiscardUntilQuiet() {
  held_ = 0;
  asio::steady_timer quiet(socket_.get_executor());
  std::array<std::uint8_t, 256> dropped{};
  while (!timedOut_ && socket_.is_open()) {
    quiet.expires_after(kQuietLine);
    auto outcome = co_await (socket_.async_read_some(asio::buffer(dropped), kAsTuple) ||
                             quiet.async_wait(kAsTuple));
    if (outcome.index() == 1) co_return;
    if (std::get<0>(std::get<0>(outcome))) co_return;
  }
}

std::size_t Connection::WriteAtOnce(std::span<const std::uint8_t> frame, asio::error_code& error) {
  const std::size_t written = socket_.write_some(asio::buffer(frame.data(), frame.size()), error);
  if (error == asio::error::would_block) error = {};
  return written;
}

Exchanged Connection::WriteFailed(const asio::error_code& error, std::size_t written) const {
  // A request written in part leaves the stream out of step, whatever stopped it.
  if (timedOut_) return Exchanged{Fail(ErrRequestTimedOut), false, true, true};
  return Exchanged{Fail(IoError(error)), IsStale(error), written > 0};
}

// The watch sleeps until its expiry: wake it when this deadline comes sooner.
void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (watchTimer_.expiry() > deadline) watchTimer_.cancel();
}

void Connection::Abandon(std::uint16_t transactionId) {
  if (abandoned_.size() == kMaxAbandoned) abandoned_.erase(abandoned_.begin());
  abandoned_.push_back(current_.transactionId == transactionId ? current_
                                                               : Sent{transactionId, {}});
}

// True when `transactionId` was abandoned, which it no longer is.
bool Connection::ForgetAbandoned(std::uint16_t transactionId) {
  const auto found = std::find_if(abandoned_.begin(), abandoned_.end(), [&](const Sent& sent) {
    return sent.transactionId == transactionId;
  });
  if (found == abandoned_.end()) return false;
  abandoned_.erase(found);
  return true;
}

// Ends an exchange that passes its deadline by stopping its read, which then reports the
// timeout; whether the connection stays is its caller's decision. Closes the connection once no
// exchange has run on it for the idle timeout.
asio::awaitable<void> Connection::Watch(std::shared_ptr<Connection> self) {
  while (self->IsOpen()) {
    const Clock::time_point now = Clock::now();
    Clock::time_point due;
    if (self->deadline_ != Clock::time_point::max()) {
      if (now >= self->deadline_ && !self->timedOut_) {
        self->timedOut_ = true;
        asio::error_code ignored;
        self->socket_.cancel(ignored);
      }
      due = self->timedOut_ ? now + self->idleTimeout_.load()
                            : std::min(self->deadline_, now + self->idleTimeout_.load());
    } else {
      due = self->idleSince_ + self->idleTimeout_.load();
      if (now >= due) {
        self->Close();
        co_return;
      }
    }
    self->watchTimer_.expires_at(due);
    co_await self->watchTimer_.async_wait(kAsTuple);
  }
}

}  // namespace modbus
