// The server side of Modbus TCP, used by the simulator and by tests: serves a register map per
// unit on a listening socket, one coroutine per connection, all on the caller's io_context.
//
//   asio::io_context io;
//   Server server(io, {.anyUnit = std::make_shared<RegisterMap>()});
//   Result<std::uint16_t> port = server.Listen("127.0.0.1", 0);   // 0: any free port
//   io.run();                                   // returns once Stop() has closed everything
//
// A malformed frame (absurd length, protocol id other than 0) closes that connection only; a
// well-framed request the map cannot serve gets an exception response. With RTU framing a request
// with a bad CRC goes unanswered, and one of an unknown function closes the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "modbus/register_map.h"
#include "modbus/rtu.h"

namespace asio {
class io_context;
}

namespace modbus {

struct ServerConfig {
  // Maps of particular units. Requests for any other unit go to `anyUnit`, or are answered with
  // "gateway target device failed to respond" when it is empty.
  std::map<std::uint8_t, std::shared_ptr<RegisterMap>> units;
  std::shared_ptr<RegisterMap> anyUnit;
  // Connections served at once; 0: no limit. One more is accepted and closed at once, as serial
  // gateways with one or two connections do, so its client sees a hang-up rather than a dial
  // that never completes.
  std::size_t maxConnections = 0;
  // Keeps a record of every request (see RecordedRequests); for tests, as it grows without end.
  bool recordRequests = false;
  // RTU frames over TCP, as a serial device behind a transparent converter: a request with a bad
  // CRC goes unanswered, as on a serial line.
  Framing framing = Framing::kTcp;
  // Reads each request as it comes and answers it after its own delay, so that several are
  // unanswered at once; otherwise one request is read, answered, and then the next.
  bool concurrent = false;
};

// One request as it arrived.
struct RequestRecord {
  std::chrono::steady_clock::time_point arrived;
  // The connection it came on: its number among those accepted, from 1, and when it was accepted.
  std::uint64_t connection = 0;
  std::chrono::steady_clock::time_point connected;
  std::uint8_t unitId = 0;
  std::uint8_t function = 0;
  std::uint16_t address = 0;
  // Registers, coils or inputs; 1 for the single writes.
  std::uint16_t quantity = 0;
};

// What goes wrong with every answer (kStall: with every new request, before it is read).
enum class ResponseFault {
  kNone,
  kCloseMidResponse,  // send half the frame, then close the connection
  kWrongTransaction,  // answer with another transaction id
  kTruncated,         // a well-framed answer missing its last byte
  kGarbage,           // bytes that are no Modbus TCP frame
  kSilent,            // read the request, never answer
  kStall,             // keep the connection open, never read from it
};

// The names used on the command line and in fault files ("none", "close-mid-response", ...).
std::string ResponseFaultName(ResponseFault fault);
base::Result<ResponseFault> ParseResponseFault(const std::string& name);

// Misbehaviour on demand, for tests and benchmarks. Zero switches a fault off. Changing the
// faults releases connections held by kSilent or kStall by closing them.
struct Faults {
  std::chrono::milliseconds delay{0};  // answer this late
  std::uint32_t dropEvery = 0;  // close the connection instead of answering every Nth request
  std::uint8_t exception = 0;   // answer every request with this exception code
  // Never answer this unit, as a serial device that is off, and serve the next request; 0: none.
  std::uint8_t silentUnit = 0;
  // With RTU framing: spoil the CRC of every Nth answer.
  std::uint32_t badCrcEvery = 0;
  ResponseFault response = ResponseFault::kNone;

  friend bool operator==(const Faults&, const Faults&) = default;
};

class Server {
 public:
  Server(asio::io_context& io, ServerConfig config);
  // Stops; connections end as the io_context runs their coroutines to completion.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `host` (an IP address) and starts accepting; returns the bound port. Once per server.
  base::Result<std::uint16_t> Listen(const std::string& host, std::uint16_t port);
  // Closes the listener and every connection. Any thread; idempotent.
  void Stop();
  // Closes every open connection and goes on listening: a device restarting, as its clients
  // see it. Any thread.
  void DropConnections();

  // Any thread; applies to the next request on every connection.
  void SetFaults(const Faults& faults);
  Faults GetFaults() const;

  // Connections open now; after Stop, those still closing.
  std::size_t ConnectionCount() const;
  // Requests received on all connections, answered or not.
  std::uint64_t RequestCount() const;
  // Answers sent while the next request on their connection had already arrived: a client that
  // promised one request at a time broke its promise. Any thread.
  std::uint64_t OverlapCount() const;
  // The most requests read on one connection and not yet answered at any moment. Any thread.
  std::uint64_t MostUnanswered() const;
  // Since the start: connections accepted and served, and those closed at once for passing
  // maxConnections. Neither counts connections that arrive after Stop. Any thread.
  // With recordRequests: every request received so far, in order of arrival.
  std::vector<RequestRecord> RecordedRequests() const;
  std::uint64_t AcceptedCount() const;
  std::uint64_t RefusedCount() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace modbus
