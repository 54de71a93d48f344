// The Modbus TCP client of one device: one connection, opened on demand, carrying one request at
// a time; concurrent callers queue. Devices behind one serial gateway may share a connection: each
// has its own handler (ForUnit) for its unit id, and their requests take turns on it. Each request
// is bounded by the response timeout in total, a dial on its way included: ErrRequestTimedOut
// when the unit did not answer on an open connection, ErrRequestDialTimedOut (the same text) when
// no connection could be opened in time. After a response that does not answer its request, or a
// timeout on a connection of its own, the connection is closed so a late answer can never be
// taken for the next request's; on a shared one, late answers are recognised by their transaction
// and dropped. A request whose caller stops waiting once it is sent holds the connection until
// its answer or its timeout: the next request waits for it. An idle connection is closed after
// the idle timeout. A connection may carry RTU frames instead (ClientConfig::framing), as a
// serial device behind a transparent converter takes them; and a handler alone on its MBAP
// connection may put several reads on the wire in one turn (ReadPipelined).
//
//   ClientHandler client(pool.get_executor(), {.address = "192.168.1.20:502", .unitId = 1});
//   // in a coroutine on the pool:
//   Result<std::vector<std::uint8_t>> registers = co_await client.ReadHoldingRegisters(0, 4);
//   // on a thread outside the pool:
//   Error err = client.RunSync(ctx, client.WriteSingleRegister(10, 1234));
//
// Reads return the data bytes as received (packed bits, first item in bit 0 of the first byte;
// or big-endian registers); multiple writes take bytes in the same layout. Every operation may
// be called from any thread or coroutine. The handler's work runs on the executor it is given,
// which must run one handler at a time (an io_context run by one thread, or a strand) and
// outlive the handler.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "modbus/pdu.h"
#include "modbus/rtu.h"

namespace modbus {

struct ClientConfig {
  // "host:port": an IP address or a host name; IPv6 addresses in brackets ("[fe80::1]:502").
  std::string address;
  std::uint8_t unitId = 1;
  // Bounds the dial of Connect and of each request, and each request's answer.
  std::chrono::milliseconds responseTimeout{std::chrono::seconds(10)};
  // An open connection without traffic for this long is closed.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  // The first request on a new connection waits this long after it opened.
  std::chrono::milliseconds pauseAfterConnect{0};
  // The least time between an answer and the next request on the connection.
  std::chrono::milliseconds pauseBetweenRequests{0};
  // How the connection frames requests and answers; the connection's, like the address.
  Framing framing = Framing::kTcp;
};

class ClientHandler {
 public:
  using Bytes = std::vector<std::uint8_t>;

  ClientHandler(asio::any_io_executor executor, ClientConfig config);
  // Closes the connection; requests still running fail, later ones fail with ErrClientClosed.
  ~ClientHandler();
  ClientHandler(const ClientHandler&) = delete;
  ClientHandler& operator=(const ClientHandler&) = delete;

  // The executor the handler's work runs on. A coroutine spawned on it calls the handler without
  // handing each request over, which saves a hop per request.
  asio::any_io_executor Executor() const;

  // Take effect from the next request; the response timeout is this handler's own.
  void SetResponseTimeout(std::chrono::milliseconds timeout);
  void SetIdleTimeout(std::chrono::milliseconds timeout);

  // A handler for `config.unitId` on this handler's connection, with its own response timeout
  // (the address and idle timeout are the connection's). The requests of all the handlers on a
  // connection go one at a time, in the order they come, so that none starves another, and the
  // longest pauses any of them asks for hold for all. A request that times out on a connection
  // that others share leaves it open: its late answer is dropped when it comes. The connection
  // closes when the last of them is gone.
  std::shared_ptr<ClientHandler> ForUnit(const ClientConfig& config) const;

  // Opens the connection unless it is open; ErrConnectTimedOut after the response timeout.
  asio::awaitable<base::Error> Connect();
  // Closes the connection once the running request, if any, is done; the next request reopens.
  // A handler that shares its connection with others leaves it open for them.
  asio::awaitable<base::Error> Close();

  // Quantity 1..2000; returns the packed bits.
  asio::awaitable<base::Result<Bytes>> ReadCoils(std::uint16_t address, std::uint16_t quantity);
  asio::awaitable<base::Result<Bytes>> ReadDiscreteInputs(std::uint16_t address,
                                                          std::uint16_t quantity);
  // Quantity 1..125; returns 2 * quantity register bytes.
  asio::awaitable<base::Result<Bytes>> ReadHoldingRegisters(std::uint16_t address,
                                                            std::uint16_t quantity);
  asio::awaitable<base::Result<Bytes>> ReadInputRegisters(std::uint16_t address,
                                                          std::uint16_t quantity);
  asio::awaitable<base::Error> WriteSingleCoil(std::uint16_t address, bool value);
  asio::awaitable<base::Error> WriteSingleRegister(std::uint16_t address, std::uint16_t value);
  // Quantity 1..1968; `values` holds (quantity + 7) / 8 packed bytes.
  asio::awaitable<base::Error> WriteMultipleCoils(std::uint16_t address, std::uint16_t quantity,
                                                  Bytes values);
  // Quantity 1..123; `values` holds 2 * quantity register bytes.
  asio::awaitable<base::Error> WriteMultipleRegisters(std::uint16_t address, std::uint16_t quantity,
                                                      Bytes values);

  // Sends the read requests `reads` (see ReadRequest), up to `inFlight` of them on the wire at
  // once, in one turn of the connection: no other request goes meanwhile. Each answer is matched
  // by its transaction id, in whatever order they come, and each request is bounded by the
  // response timeout from when it is written. The results in the order of `reads`; once the
  // connection fails, every request not yet answered fails with it; no results at all when the
  // caller cancelled. For a connection of this
  // handler's own in MBAP framing: others on it, or RTU frames, expect one request at a time.
  asio::awaitable<std::vector<base::Result<Bytes>>> ReadPipelined(std::vector<Request> reads,
                                                                  std::size_t inFlight);

  // Reads the holding register and writes it back (function 6) with the bits of `mask` set as
  // in `bits`, both in one turn of the connection: no other request goes between them. Nothing
  // is written when the read fails. Returns the two bytes written.
  asio::awaitable<base::Result<Bytes>> UpdateRegisterBits(std::uint16_t address, std::uint16_t mask,
                                                          std::uint16_t bits);

  // For threads outside the executor's pool (never call them on it): run an operation of this
  // handler and wait for its result. When `ctx` ends first, the operation is cancelled and the
  // result is the context's error.
  base::Result<Bytes> RunSync(const base::Context& ctx,
                              asio::awaitable<base::Result<Bytes>> operation);
  base::Error RunSync(const base::Context& ctx, asio::awaitable<base::Error> operation);

 private:
  class Impl;
  // Held by every handler on a connection; the last one closes it.
  struct Lease;
  ClientHandler(std::shared_ptr<Lease> lease, const ClientConfig& config);

  std::shared_ptr<Lease> lease_;
  std::shared_ptr<Impl> impl_;
  const ClientConfig config_;
  std::atomic<std::chrono::milliseconds> responseTimeout_;
};

}  // namespace modbus
