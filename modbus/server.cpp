// Accept loop and per-connection coroutines of the Modbus TCP server.
#include "modbus/server.h"

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "modbus/big_endian.h"
#include "modbus/errors.h"
#include "modbus/frame.h"
#include "modbus/rtu.h"

namespace modbus {

using asio::ip::tcp;
using base::Error;
using base::Fail;
using base::Result;

namespace {

// Makes a failed or cancelled operation return its error code instead of throwing, so the
// coroutines below can treat a closed socket or a cancelled timer as ordinary control flow.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
// Pause after a failed accept (typically out of descriptors) so the loop does not spin.
constexpr std::chrono::milliseconds kAcceptRetryPause{100};

// Socket and timer share one executor, a strand in practice, and are touched only there once Serve
// runs. That is why `unanswered` needs no lock. Admit fills in the number and time before Serve is
// spawned.
struct Connection {
  explicit Connection(asio::any_io_executor executor) : socket(executor), delay(executor) {}

  tcp::socket socket;
  asio::steady_timer delay;
  // Requests read and not yet answered.
  std::uint64_t unanswered = 0;
  // Its number among the connections accepted, from 1, and when it was accepted.
  std::uint64_t number = 0;
  std::chrono::steady_clock::time_point accepted;
};

// What a request asks for, as far as its PDU says: function, address and quantity.
RequestRecord Describe(const Connection& connection, std::uint8_t unitId,
                       std::span<const std::uint8_t> pdu) {
  RequestRecord record{.arrived = std::chrono::steady_clock::now(),
                       .connection = connection.number,
                       .connected = connection.accepted,
                       .unitId = unitId,
                       .function = pdu.empty() ? std::uint8_t{0} : pdu[0]};
  // Function code, address and one more 16-bit field: 03 00 10 00 02 gives address 16 and quantity
  // 2. A shorter PDU leaves both fields at their defaults.
  if (pdu.size() >= 5) {
    record.address = GetU16(pdu, 1);
    const bool single =
        record.function == static_cast<std::uint8_t>(FunctionCode::kWriteSingleCoil) ||
        record.function == static_cast<std::uint8_t>(FunctionCode::kWriteSingleRegister);
    // A single write carries its value where other requests carry the quantity, so the field must
    // not be read as a count.
    record.quantity = single ? 1 : GetU16(pdu, 3);
  }
  return record;
}

// What a device speaking another protocol might send instead of a frame.
constexpr std::string_view kGarbage = "HTTP/1.1 400 Bad Request\r\n";

constexpr std::pair<ResponseFault, std::string_view> kResponseFaultNames[] = {
    {ResponseFault::kNone, "none"},
    {ResponseFault::kCloseMidResponse, "close-mid-response"},
    {ResponseFault::kWrongTransaction, "wrong-transaction"},
    {ResponseFault::kTruncated, "truncated"},
    {ResponseFault::kGarbage, "garbage"},
    {ResponseFault::kSilent, "silent"},
    {ResponseFault::kStall, "stall"},
};

// Must name the faults for which Serve parks a connection in Hold, because SetFaults uses it to
// decide whether there are connections to wake.
bool HoldsConnections(ResponseFault fault) {
  return fault == ResponseFault::kSilent || fault == ResponseFault::kStall;
}

// Keeps the connection as it is until the faults change or the server stops.
asio::awaitable<void> Hold(Connection& connection) {
  // This deadline does not arrive, so only a cancel from SetFaults or Close ends the wait. The
  // outcome is ignored: Serve closes the connection either way.
  connection.delay.expires_at(asio::steady_timer::time_point::max());
  co_await connection.delay.async_wait(kAsTuple);
}

// The answer, framed, as the faults spoil it.
std::vector<std::uint8_t> Spoil(Adu response, ResponseFault fault, Framing framing, bool badCrc) {
  // Shows in TCP framing only, as an RTU frame carries no transaction id.
  if (fault == ResponseFault::kWrongTransaction) ++response.transactionId;
  // Shortened before framing, so in RTU the CRC is computed over the shorter PDU and matches it.
  // At least the function code stays.
  if (fault == ResponseFault::kTruncated && response.pdu.size() > 1) response.pdu.pop_back();
  std::vector<std::uint8_t> frame =
      framing == Framing::kRtu ? EncodeRtu(response.unitId, response.pdu) : Encode(response);
  // In RTU the last byte is the CRC's high byte, and inverting it guarantees a mismatch.
  if (badCrc) frame.back() ^= 0xFF;
  if (fault == ResponseFault::kGarbage) {
    // Keeps the length of the real answer and repeats the text to fill it; an 8-byte frame becomes
    // "HTTP/1.1".
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = kGarbage[i % kGarbage.size()];
  }
  // Rounds down, so 9 bytes become 4. Respond then reports the connection as done.
  if (fault == ResponseFault::kCloseMidResponse) frame.resize(frame.size() / 2);
  return frame;
}

// Errors that carry no Modbus exception code are reported to the client as a server device
// failure.
std::uint8_t ExceptionCodeOf(const Error& error) {
  const auto* exception = error.As<ExceptionError>();
  return exception ? exception->code()
                   : static_cast<std::uint8_t>(ExceptionCode::kServerDeviceFailure);
}

}  // namespace

// Shared by the Server and by each coroutine and posted handler that uses it, so it outlives the
// Server until the last of them ends. The acceptor has its own strand and each connection another;
// state that crosses strands is either atomic or guarded by mu_. The lock is taken only in plain
// functions, so it is not held across a co_await.
class Server::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, ServerConfig config)
      : io_(io),
        strand_(asio::make_strand(io)),
        acceptor_(strand_),
        acceptPause_(strand_),
        config_(std::move(config)) {}

  Result<std::uint16_t> Listen(const std::string& host, std::uint16_t port) {
    asio::error_code ec;
    // Accepts a literal IP address only; host names are not resolved.
    const asio::ip::address address = asio::ip::make_address(host, ec);
    if (ec) return Fail(Error::Format("modbus: invalid listen address '{}'", host));
    {
      std::lock_guard lock(mu_);
      if (stopped_) return Fail(Error::New("modbus: server stopped"));
      if (listening_) return Fail(Error::New("modbus: server already listening"));
      // Claimed under the lock before the acceptor is touched, so a second Listen is turned away
      // even while the first is still binding. A failure below gives the claim back, and Listen
      // can be tried again.
      listening_ = true;
    }
    const tcp::endpoint endpoint(address, port);
    // Each step runs only if those before it succeeded, so the first error is the one reported.
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    // Asked from the socket rather than copied from the argument, because with port 0 the system
    // picks the port.
    const std::uint16_t bound = ec ? 0 : acceptor_.local_endpoint(ec).port();
    if (ec) {
      // A separate code, so that closing does not overwrite the error about to be returned.
      asio::error_code ignored;
      acceptor_.close(ignored);
      std::lock_guard lock(mu_);
      listening_ = false;
      return Fail(Error::New(ec.message()));
    }
    asio::co_spawn(strand_, Accept(shared_from_this()), asio::detached);
    return bound;
  }

  // Only the first call acts; later ones, such as the destructor's, return at once. Sockets are
  // closed by posted handlers, so they may still be open when this returns and need the io_context
  // to run.
  void Stop() {
    std::set<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
      open = connections_;  // each leaves the set as its coroutine ends
    }
    // Accept may be waiting for a connection or sitting out its pause. Closing the acceptor ends
    // the first wait, and cancelling the timer leads the second to the loop condition, which finds
    // the acceptor closed.
    asio::post(strand_, [self = shared_from_this()] {
      asio::error_code ignored;
      self->acceptor_.close(ignored);
      self->acceptPause_.cancel();
    });
    Close(open);
  }

  // Leaves the acceptor alone, so clients can connect again straight away.
  void DropConnections() {
    std::set<std::shared_ptr<Connection>> open;
    {
      std::lock_guard lock(mu_);
      open = connections_;
    }
    Close(open);
  }

  void SetFaults(const Faults& faults) {
    std::set<std::shared_ptr<Connection>> held;
    {
      std::lock_guard lock(mu_);
      // Looks at the old faults, so it must come before they are replaced. Held connections are
      // woken to be closed, not to resume serving.
      if (HoldsConnections(faults_.response)) held = connections_;
      faults_ = faults;
      // Restarts the numbering, so a dropEvery of 3 hits the third request after this call.
      requestsUnderFaults_ = 0;
    }
    for (const auto& connection : held) {
      asio::post(connection->socket.get_executor(), [connection] { connection->delay.cancel(); });
    }
  }

  Faults GetFaults() const {
    std::lock_guard lock(mu_);
    return faults_;
  }

  std::size_t ConnectionCount() const {
    std::lock_guard lock(mu_);
    return connections_.size();
  }

  std::uint64_t RequestCount() const { return requests_.load(); }
  std::uint64_t OverlapCount() const { return overlaps_.load(); }
  std::uint64_t MostUnanswered() const { return mostUnanswered_.load(); }

  std::vector<RequestRecord> RecordedRequests() const {
    std::lock_guard lock(mu_);
    return recorded_;
  }

  std::uint64_t AcceptedCount() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  std::uint64_t RefusedCount() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  // Posts to each connection's own strand, since its coroutine may be using the socket on another
  // thread. Both calls are needed: closing the socket ends pending reads and writes, but a
  // coroutine waiting on the timer notices only the cancel.
  static void Close(const std::set<std::shared_ptr<Connection>>& connections) {
    for (const auto& connection : connections) {
      asio::post(connection->socket.get_executor(), [connection] {
        asio::error_code ignored;
        connection->socket.close(ignored);
        connection->delay.cancel();
      });
    }
  }

  static asio::awaitable<void> Accept(std::shared_ptr<Impl> self) {
    while (self->acceptor_.is_open()) {
      // A strand of its own lets connections run in parallel on several threads while the handlers
      // of one never overlap.
      auto connection = std::make_shared<Connection>(asio::make_strand(self->io_));
      auto [ec] = co_await self->acceptor_.async_accept(connection->socket, kAsTuple);
      // The acceptor was closed by Stop. Other errors are treated as passing: the loop pauses and
      // tries again.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        self->acceptPause_.expires_after(kAcceptRetryPause);
        co_await self->acceptPause_.async_wait(kAsTuple);
        continue;
      }
      switch (self->Admit(connection)) {
        case Admission::kServe:
          asio::co_spawn(connection->socket.get_executor(), Serve(self, connection),
                         asio::detached);
          break;
        case Admission::kRefuse: {
          // No coroutine has the socket yet, so it can be closed from here.
          asio::error_code ignored;
          connection->socket.close(ignored);
          break;
        }
        case Admission::kStopped:
          // The socket was never registered or served; it closes when the last pointer to the
          // connection goes.
          co_return;
      }
    }
  }

  // Handles one connection from admission to close. Each turn reads a request, counts it, picks up
  // the faults in force and answers. Every break leads to the same close and Unregister at the
  // end, so a new exit should break rather than return.
  static asio::awaitable<void> Serve(std::shared_ptr<Impl> self,
                                     std::shared_ptr<Connection> connection) {
    tcp::socket& socket = connection->socket;
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    for (;;) {
      // Checked before reading, so a stalled connection leaves the client's bytes unread and
      // uncounted. The silent fault below takes a request in first.
      if (self->GetFaults().response == ResponseFault::kStall) {
        co_await Hold(*connection);
        break;
      }
      std::optional<Adu> request = co_await self->ReadRequest(socket);
      if (!request) break;
      // Counted before any fault applies, so requests that are dropped or left unanswered are
      // included.
      ++self->requests_;
      if (self->config_.recordRequests) {
        self->Record(Describe(*connection, request->unitId, request->pdu));
      }
      // This copy serves for the whole request; faults set while it is being answered take effect
      // from a later one.
      const auto [faults, sequence] = self->NextRequest();
      // With 3, requests 3, 6, 9 and so on close the connection unanswered. Zero turns the fault
      // off, and testing it first avoids a division by zero.
      if (faults.dropEvery != 0 && sequence % faults.dropEvery == 0) break;
      if (faults.response == ResponseFault::kSilent) {
        co_await Hold(*connection);
        break;
      }
      // A serial gateway gets no answer from the unit, and goes on with the next request.
      if (faults.silentUnit != 0 && request->unitId == faults.silentUnit) continue;
      const bool badCrc = faults.badCrcEvery != 0 && sequence % faults.badCrcEvery == 0;
      // The spawned answer runs on the same strand while this loop goes on to read. Otherwise the
      // next request is not read until this one is answered.
      if (self->config_.concurrent) {
        asio::co_spawn(socket.get_executor(),
                       Respond(self, connection, std::move(*request), faults, badCrc),
                       asio::detached);
      } else if (!co_await Respond(self, connection, std::move(*request), faults, badCrc)) {
        break;
      }
    }
    socket.close(ignored);
    self->Unregister(connection);
  }

  // The next request on the connection; nothing when it ended or sent what is no request. An RTU
  // request with a bad CRC is passed over, as a serial device does.
  asio::awaitable<std::optional<Adu>> ReadRequest(tcp::socket& socket) const {
    std::array<std::uint8_t, kMaxAduSize> buffer;
    if (config_.framing == Framing::kTcp) {
      auto [headerError, headerSize] =
          co_await asio::async_read(socket, asio::buffer(buffer.data(), kHeaderSize), kAsTuple);
      if (headerError) co_return std::nullopt;
      Result<Header> header =
          DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(buffer.data(), kHeaderSize));
      // Protocol id 0 is Modbus. The stream has no marker to find the next frame by, so a bad
      // header ends the connection.
      if (!header || header->protocolId != 0) co_return std::nullopt;
      const std::span<std::uint8_t> pdu(buffer.data() + kHeaderSize, header->PduSize());
      auto [pduError, pduSize] =
          co_await asio::async_read(socket, asio::buffer(pdu.data(), pdu.size()), kAsTuple);
      if (pduError) co_return std::nullopt;
      co_return Adu{header->transactionId, 0, header->unitId, {pdu.begin(), pdu.end()}};
    }
    for (;;) {
      // Unit and function, then (for the multiple writes) up to the byte count, then the rest.
      std::size_t held = 0;
      std::optional<std::size_t> size;
      // Reads in steps, never past the end of this request. A register read takes 2 bytes, then
      // the other 6 of its 8; a multiple write with 4 bytes of values takes 2, 5 and 6, making 13.
      while (!size || held < *size) {
        const std::size_t want = size ? *size : held < 2 ? 2 : 7;
        auto [readError, read] = co_await asio::async_read(
            socket, asio::buffer(buffer.data() + held, want - held), kAsTuple);
        if (readError) co_return std::nullopt;
        held = want;
        // The size was known before this read, so the frame is now complete.
        if (size) continue;
        Result<std::optional<std::size_t>> told = RtuRequestSize(std::span(buffer.data(), held));
        if (!told) co_return std::nullopt;
        size = *told;
      }
      Result<Adu> request = DecodeRtu(std::span(buffer.data(), held));
      // On a bad CRC the outer loop starts over with nothing held, at the byte after the refused
      // frame.
      if (request) co_return std::move(*request);
    }
  }

  // Answers `request` after the delay the faults ask for; false when the connection is done.
  static asio::awaitable<bool> Respond(std::shared_ptr<Impl> self,
                                       std::shared_ptr<Connection> connection, Adu request,
                                       Faults faults, bool badCrc) {
    tcp::socket& socket = connection->socket;
    const std::uint64_t unanswered = ++connection->unanswered;
    std::uint64_t most = self->mostUnanswered_.load();
    // Raises the shared maximum without a lock. A failed exchange reloads `most`, so the loop ends
    // once this value is stored or another connection has stored one at least as large.
    while (unanswered > most && !self->mostUnanswered_.compare_exchange_weak(most, unanswered)) {
    }
    // Its destructor lowers the count on each way out, including the early return after a
    // cancelled delay.
    struct Answered {
      Connection& connection;
      ~Answered() { --connection.unanswered; }
    } answered{*connection};
    if (faults.delay.count() > 0) {
      // Answers given concurrently each wait on their own.
      asio::steady_timer own(socket.get_executor());
      // Setting a timer's expiry cancels waits already pending on it, so concurrent answers
      // sharing one would cut each other short. The connection's own timer is the one Close can
      // cancel.
      asio::steady_timer& delay = self->config_.concurrent ? own : connection->delay;
      delay.expires_after(faults.delay);
      auto [delayError] = co_await delay.async_wait(kAsTuple);
      if (delayError) co_return false;
    }
    const Adu response{.transactionId = request.transactionId,
                       .protocolId = 0,
                       .unitId = request.unitId,
                       .pdu = self->Answer(request.unitId, request.pdu, faults.exception)};
    const std::vector<std::uint8_t> frame =
        Spoil(response, faults.response, self->config_.framing, badCrc);
    asio::error_code writeError;
    if (self->config_.concurrent) {
      // Written whole at once, so that answers given concurrently never interleave.
      asio::write(socket, asio::buffer(frame), writeError);
    } else {
      // The client's next request is here before this answer: it did not wait its turn.
      if (socket.available(writeError) > 0) ++self->overlaps_;
      std::tie(writeError, std::ignore) =
          co_await asio::async_write(socket, asio::buffer(frame), kAsTuple);
    }
    // False makes a sequential Serve close the connection, which is what cuts the half-sent answer
    // off.
    co_return !writeError && faults.response != ResponseFault::kCloseMidResponse;
  }

  std::vector<std::uint8_t> Answer(std::uint8_t unit, std::span<const std::uint8_t> pdu,
                                   std::uint8_t exceptionFault) const {
    const std::uint8_t function = pdu[0];
    // Comes before the lookup and decoding, so a forced exception leaves the registers untouched
    // even for a write.
    if (exceptionFault != 0) return EncodeException(function, exceptionFault);
    const auto found = config_.units.find(unit);
    const std::shared_ptr<RegisterMap>& registers =
        found != config_.units.end() ? found->second : config_.anyUnit;
    // Neither the unit nor the fallback is configured: answered as a gateway does when the device
    // behind it stays quiet.
    if (!registers) {
      return EncodeException(
          function, static_cast<std::uint8_t>(ExceptionCode::kGatewayTargetDeviceFailedToRespond));
    }
    Result<Request> request = DecodeRequest(pdu);
    if (!request) return EncodeException(function, ExceptionCodeOf(request.error()));
    Result<std::vector<std::uint8_t>> data = registers->Execute(*request);
    if (!data) return EncodeException(function, ExceptionCodeOf(data.error()));
    return EncodeResponse(*request, *data);
  }

  // The faults in force and the request's number since they were set, so that "every Nth"
  // counts from the switch.
  std::pair<Faults, std::uint64_t> NextRequest() {
    std::lock_guard lock(mu_);
    // Both are taken under one lock, so a number always belongs to the faults returned with it.
    // Counting starts at 1.
    return {faults_, ++requestsUnderFaults_};
  }

  enum class Admission { kServe, kRefuse, kStopped };

  // Decides under the lock that Stop takes, so that the counts are final once Stop returns.
  Admission Admit(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mu_);
    if (stopped_) return Admission::kStopped;
    // Zero means no limit. With a limit of 2, a third connection is refused until one of the two
    // has been unregistered, and it gets no number.
    if (config_.maxConnections != 0 && connections_.size() >= config_.maxConnections) {
      ++refused_;
      return Admission::kRefuse;
    }
    connections_.insert(connection);
    connection->number = ++accepted_;
    connection->accepted = std::chrono::steady_clock::now();
    return Admission::kServe;
  }

  void Record(RequestRecord record) {
    std::lock_guard lock(mu_);
    // Nothing clears the list, so with recording on it grows for as long as the server lives.
    recorded_.push_back(record);
  }

  void Unregister(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mu_);
    connections_.erase(connection);
  }

  // Held by reference: the io_context must outlive this object. strand_ has to stay declared
  // before the acceptor and timer, which are constructed from it.
  asio::io_context& io_;
  asio::strand<asio::io_context::executor_type> strand_;
  tcp::acceptor acceptor_;          // on strand_
  asio::steady_timer acceptPause_;  // on strand_
  // Constant after construction, so coroutines read it without the lock. The register maps it
  // points to do their own locking.
  const ServerConfig config_;
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> overlaps_{0};
  std::atomic<std::uint64_t> mostUnanswered_{0};

  // Guards the members below it.
  mutable std::mutex mu_;
  bool stopped_ = false;
  bool listening_ = false;
  Faults faults_;
  std::uint64_t requestsUnderFaults_ = 0;
  std::uint64_t accepted_ = 0;
  std::uint64_t refused_ = 0;
  std::set<std::shared_ptr<Connection>> connections_;
  std::vector<RequestRecord> recorded_;
};

std::string ResponseFaultName(ResponseFault fault) {
  for (const auto& [value, name] : kResponseFaultNames) {
    if (value == fault) return std::string(name);
  }
  // Returned for a value missing from the table; ParseResponseFault does not accept it back as a
  // name.
  return "unknown";
}

Result<ResponseFault> ParseResponseFault(const std::string& name) {
  for (const auto& [value, known] : kResponseFaultNames) {
    if (known == name) return value;
  }
  return Fail(Error::Format("unknown response fault '{}'", name));
}

// Has to be made as a shared_ptr, because Listen and Stop call shared_from_this.
Server::Server(asio::io_context& io, ServerConfig config)
    : impl_(std::make_shared<Impl>(io, std::move(config))) {}

// Does not wait for the coroutines: they keep the Impl alive and finish as the io_context runs.
Server::~Server() { impl_->Stop(); }

Result<std::uint16_t> Server::Listen(const std::string& host, std::uint16_t port) {
  return impl_->Listen(host, port);
}

void Server::Stop() { impl_->Stop(); }

void Server::DropConnections() { impl_->DropConnections(); }

void Server::SetFaults(const Faults& faults) { impl_->SetFaults(faults); }

Faults Server::GetFaults() const { return impl_->GetFaults(); }

std::size_t Server::ConnectionCount() const { return impl_->ConnectionCount(); }

std::uint64_t Server::RequestCount() const { return impl_->RequestCount(); }
// Grows only without concurrent answering, when more bytes are already waiting as an answer is
// about to be sent.
std::uint64_t Server::OverlapCount() const { return impl_->OverlapCount(); }
// The highest count on any single connection, not a sum. Without concurrent answering it does not
// pass 1, since each answer is finished before the next read.
std::uint64_t Server::MostUnanswered() const { return impl_->MostUnanswered(); }

std::vector<RequestRecord> Server::RecordedRequests() const { return impl_->RecordedRequests(); }

// Counts admitted connections only, including those since closed; refused ones are counted apart.
std::uint64_t Server::AcceptedCount() const { return impl_->AcceptedCount(); }

std::uint64_t Server::RefusedCount() const { return impl_->RefusedCount(); }

}  // namespace modbus
