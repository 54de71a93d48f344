#include "modbus/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/scoped_open_file_limit.h"
#include "modbus/errors.h"
#include "modbus/server.h"
#include "modbus/testing/test_support.h"

namespace modbus {
namespace {

using base::Context;
using base::Error;
using base::Result;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto kShortTimeout = 200ms;

std::string Loopback(std::uint16_t port) { return fmt::format("127.0.0.1:{}", port); }

ClientConfig MakeConfig(std::uint16_t port, std::chrono::milliseconds responseTimeout = 10s) {
  ClientConfig config;
  config.address = Loopback(port);
  config.responseTimeout = responseTimeout;
  return config;
}

// A listener that never accepts: the kernel completes connections, nobody ever answers. Without
// a backlog it does not listen at all: the port is held, and a dial to it is refused.
class SilentPeer {
 public:
  explicit SilentPeer(asio::io_context& io,
                      std::optional<int> backlog = int{asio::socket_base::max_listen_connections})
      : acceptor_(io) {
    const asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    if (backlog) acceptor_.listen(*backlog);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
};

// What a RecordingPeer sends back for a request.
struct Reply {
  Bytes bytes;
  bool hangUp = false;    // close the connection after sending the bytes
  bool byteWise = false;  // send the bytes one at a time, each for a read of its own
  // Keep back the bytes from `split` on until the client's next request has arrived, at most for
  // `holdBack`; then send them. A request that arrives meanwhile counts as an overlap.
  std::chrono::milliseconds holdBack{0};
  std::size_t split = 0;
};

// Answers a request from a register map, as a device would.
Reply AnswerFrom(RegisterMap& registers, const Adu& request) {
  Bytes answer;
  Result<Request> decoded = DecodeRequest(request.pdu);
  Result<Bytes> data = decoded ? registers.Execute(*decoded) : Result<Bytes>();
  if (!decoded || !data) {
    const Error error = decoded ? data.error() : decoded.error();
    answer = EncodeException(request.pdu[0], error.As<ExceptionError>()->code());
  } else {
    answer = EncodeResponse(*decoded, *data);
  }
  return {Encode(Adu{.transactionId = request.transactionId,
                     .protocolId = 0,
                     .unitId = request.unitId,
                     .pdu = answer})};
}

// Serves one connection at a time from its own thread and records what it sees: connections
// accepted, transaction ids, and requests that arrived while another was still unanswered.
class RecordingPeer {
 public:
  using Script = std::function<Reply(const Adu& request)>;

  explicit RecordingPeer(std::shared_ptr<RegisterMap> registers)
      : RecordingPeer([registers](const Adu& request) { return AnswerFrom(*registers, request); }) {
  }

  explicit RecordingPeer(Script script)
      : script_(std::move(script)), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("recording peer cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::jthread([this] { Run(); });
  }
  ~RecordingPeer() {
    stopping_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  int overlaps() const { return overlaps_; }
  std::vector<std::uint16_t> transactionIds() const {
    std::lock_guard lock(mu_);
    return transactionIds_;
  }
  // When each request arrived, in the order of transactionIds().
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void Run() {
    while (!stopping_) {
      if (!Ready(listener_, 20ms)) continue;
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) continue;
      ++accepted_;
      Serve(connection);
      ::close(connection);
    }
  }

  void Serve(int connection) {
    std::array<std::uint8_t, kMaxAduSize> buffer;
    while (ReadExactly(connection, buffer.data(), kHeaderSize)) {
      Result<Header> header =
          DecodeHeader(std::span<const std::uint8_t, kHeaderSize>(buffer.data(), kHeaderSize));
      if (!header || !ReadExactly(connection, buffer.data() + kHeaderSize, header->PduSize())) {
        return;
      }
      {
        std::lock_guard lock(mu_);
        transactionIds_.push_back(header->transactionId);
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      // A client that sent its next request before this answer would have it waiting by now.
      if (Ready(connection, 10ms)) ++overlaps_;
      Result<Adu> request = Decode(std::span(buffer.data(), kHeaderSize + header->PduSize()));
      if (!request) return;
      const Reply reply = script_(*request);
      if (reply.holdBack.count() > 0) {
        const auto split = static_cast<std::ptrdiff_t>(reply.split);
        if (!Send(connection, {{reply.bytes.begin(), reply.bytes.begin() + split}})) return;
        if (Ready(connection, reply.holdBack)) ++overlaps_;
        if (!Send(connection, {{reply.bytes.begin() + split, reply.bytes.end()}})) return;
        continue;
      }
      if (!Send(connection, reply) || reply.hangUp) return;
    }
  }

  static bool Send(int fd, const Reply& reply) {
    if (!reply.byteWise) {
      return ::send(fd, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL) >= 0;
    }
    const int noDelay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    // Each byte only once the client has read the one before: every read finds one byte.
    for (const std::uint8_t byte : reply.bytes) {
      if (::send(fd, &byte, 1, MSG_NOSIGNAL) < 0) return false;
      if (!WaitUntil([fd] { return OtherEndReadEverything(fd); }, 10s)) return false;
    }
    return true;
  }

  // Whether the other end of this IPv4 connection has read all that arrived for it: its socket's
  // receive queue, as /proc/net/tcp lists it, is empty.
  static bool OtherEndReadEverything(int fd) {
    sockaddr_in ours{};
    sockaddr_in theirs{};
    socklen_t size = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &size) != 0) return false;
    size = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &size) != 0) return false;
    // The table prints the address as the raw 32-bit value and the port in host order.
    const auto entry = [](const sockaddr_in& address) {
      std::array<char, 16> text{};
      std::snprintf(text.data(), text.size(), "%08X:%04X", address.sin_addr.s_addr,
                    ntohs(address.sin_port));
      return std::string(text.data());
    };
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      // The other end's socket: its local address is our remote one.
      if (local != entry(theirs) || remote != entry(ours)) continue;
      const std::size_t colon = queues.find(':');
      return colon != std::string::npos && std::stoul(queues.substr(colon + 1), nullptr, 16) == 0;
    }
    return false;
  }

  bool ReadExactly(int fd, std::uint8_t* into, std::size_t size) {
    while (size > 0) {
      if (stopping_) return false;
      if (!Ready(fd, 20ms)) continue;
      const ssize_t n = ::recv(fd, into, size, 0);
      if (n <= 0) return false;
      into += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  static bool Ready(int fd, std::chrono::milliseconds wait) {
    pollfd ready{fd, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(wait.count())) == 1;
  }

  const Script script_;
  const int listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> overlaps_{0};
  mutable std::mutex mu_;
  std::vector<std::uint16_t> transactionIds_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  std::jthread thread_;
};

class ClientTest : public ::testing::Test {
 protected:
  explicit ClientTest(Framing framing = Framing::kTcp) : framing_(framing) {
    ServerConfig config;
    config.anyUnit = registers_;
    config.framing = framing;
    server_ = std::make_unique<Server>(io_.io(), config);
    Result<std::uint16_t> bound = server_->Listen("127.0.0.1", 0);
    if (!bound) throw std::runtime_error("cannot start the server: " + bound.error().Text());
    port_ = *bound;
  }

  static const Context& Background() {
    static const Context background = Context::Background();
    return background;
  }

  ClientConfig Config(std::chrono::milliseconds responseTimeout = 10s) const {
    ClientConfig config = MakeConfig(port_, responseTimeout);
    config.framing = framing_;
    return config;
  }

  // Writes and reads back with every function, checking what the server holds.
  void ReadAndWriteWithEveryFunction();

  const Framing framing_;
  IoThreads io_;
  std::shared_ptr<RegisterMap> registers_ = std::make_shared<RegisterMap>();
  std::uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

// A device that speaks RTU frames over its TCP port.
class RtuClientTest : public ClientTest {
 protected:
  RtuClientTest() : ClientTest(Framing::kRtu) {}
};

void ClientTest::ReadAndWriteWithEveryFunction() {
  ClientHandler client(io_.executor(), Config());
  registers_->Set(Table::kDiscreteInputs, 3, 1);
  registers_->Set(Table::kDiscreteInputs, 11, 1);
  registers_->Set(Table::kInputRegisters, 40, 0xABCD);
  registers_->Set(Table::kInputRegisters, 41, 0x0102);

  struct Row {
    std::string name;
    std::function<Error(ClientHandler&)> write;  // empty for the read-only tables
    std::function<Result<Bytes>(ClientHandler&)> read;
    Bytes want;
    Table table;
    std::uint16_t address;
    std::vector<std::uint16_t> stored;  // what the server holds from `address` on
  };
  const auto sync = [](auto operation) {
    return [operation](ClientHandler& c) { return c.RunSync(Background(), operation(c)); };
  };
  const std::vector<Row> rows = {
      {"write single coil (5), read coils (1)",
       sync([](ClientHandler& c) { return c.WriteSingleCoil(5, true); }),
       sync([](ClientHandler& c) { return c.ReadCoils(4, 3); }),
       {0x02},
       Table::kCoils,
       4,
       {0, 1, 0}},
      {"write multiple coils (15), read coils (1)",
       sync([](ClientHandler& c) {
         return c.WriteMultipleCoils(20, 10, {0xCD, 0x01});
       }),
       sync([](ClientHandler& c) { return c.ReadCoils(20, 10); }),
       {0xCD, 0x01},
       Table::kCoils,
       20,
       {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
      {"read discrete inputs (2)",
       nullptr,
       sync([](ClientHandler& c) { return c.ReadDiscreteInputs(0, 12); }),
       {0x08, 0x08},
       Table::kDiscreteInputs,
       3,
       {1}},
      {"write single register (6), read holding registers (3)",
       sync([](ClientHandler& c) { return c.WriteSingleRegister(7, 0xBEEF); }),
       sync([](ClientHandler& c) { return c.ReadHoldingRegisters(7, 1); }),
       {0xBE, 0xEF},
       Table::kHoldingRegisters,
       7,
       {0xBEEF}},
      {"write multiple registers (16), read holding registers (3)",
       sync([](ClientHandler& c) {
         return c.WriteMultipleRegisters(100, 3, {0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF});
       }),
       sync([](ClientHandler& c) { return c.ReadHoldingRegisters(100, 3); }),
       {0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF},
       Table::kHoldingRegisters,
       100,
       {0x0001, 0x1234, 0xFFFF}},
      {"read input registers (4)",
       nullptr,
       sync([](ClientHandler& c) { return c.ReadInputRegisters(40, 2); }),
       {0xAB, 0xCD, 0x01, 0x02},
       Table::kInputRegisters,
       40,
       {0xABCD, 0x0102}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.write) {
      const Error err = row.write(client);
      ASSERT_FALSE(err) << err.Text();
    }
    for (std::size_t i = 0; i < row.stored.size(); ++i) {
      EXPECT_EQ(registers_->Get(row.table, static_cast<std::uint16_t>(row.address + i)),
                row.stored[i]);
    }
    Result<Bytes> read = row.read(client);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, row.want);
  }
  EXPECT_EQ(server_->ConnectionCount(), 1u);
}

TEST_F(ClientTest, ReadsAndWritesWithEveryFunction) { ReadAndWriteWithEveryFunction(); }

TEST_F(RtuClientTest, ReadsAndWritesWithEveryFunction) { ReadAndWriteWithEveryFunction(); }

// A spoiled answer fails its request alone: the bytes are dropped until the line is quiet, and
// the next request is answered on the same connection.
TEST_F(RtuClientTest, ABadCrcOrBytesOfNoAnswerFailOneRequestAndKeepTheConnection) {
  registers_->Set(Table::kHoldingRegisters, 3, 0x1234);
  ClientHandler client(io_.executor(), Config());
  struct Row {
    Faults faults;
    Error want;
  };
  for (const Row& row : {Row{{.badCrcEvery = 1}, ErrBadCrc},
                         Row{{.response = ResponseFault::kGarbage}, ErrUnfitFrame}}) {
    SCOPED_TRACE(row.want.Text());
    server_->SetFaults(row.faults);
    Result<Bytes> spoiled = client.RunSync(Background(), client.ReadHoldingRegisters(3, 1));
    ASSERT_FALSE(spoiled);
    EXPECT_EQ(spoiled.error(), row.want);
    EXPECT_TRUE(IsAnswerFailure(spoiled.error()));
    server_->SetFaults({});
    Result<Bytes> next = client.RunSync(Background(), client.ReadHoldingRegisters(3, 1));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, (Bytes{0x12, 0x34}));
  }
  EXPECT_EQ(server_->AcceptedCount(), 1u);
}

// Several reads on the wire at once: no more than asked for, each answer matched to its request.
TEST(PipelinedReads, KeepsUpToTheWindowOnTheWireAndMatchesEachAnswer) {
  auto registers = std::make_shared<RegisterMap>();
  std::vector<Request> reads;
  for (std::uint16_t i = 0; i < 10; ++i) {
    registers->Set(Table::kHoldingRegisters, static_cast<std::uint16_t>(i * 1000), i);
    reads.push_back(
        ReadRequest(FunctionCode::kReadHoldingRegisters, static_cast<std::uint16_t>(i * 1000), 1));
  }
  IoThreads io;
  ServerConfig config;
  config.anyUnit = registers;
  config.concurrent = true;
  Server server(io.io(), config);
  server.SetFaults({.delay = 50ms});
  const std::uint16_t port = server.Listen("127.0.0.1", 0).value();
  ClientHandler client(io.executor(), MakeConfig(port));
  const std::vector<Result<Bytes>> read = io.Run(client.ReadPipelined(reads, 4));
  ASSERT_EQ(read.size(), reads.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    ASSERT_TRUE(read[i]) << i << ": " << read[i].error().Text();
    EXPECT_EQ(*read[i], (Bytes{0, static_cast<std::uint8_t>(i)}));
  }
  EXPECT_EQ(server.MostUnanswered(), 4u);
  EXPECT_EQ(server.AcceptedCount(), 1u);
}

// Answers that come in another order than their requests went each find their own request.
TEST(PipelinedReads, AnswersInAnyOrderFindTheirRequests) {
  asio::io_context peerIo;
  asio::ip::tcp::acceptor acceptor(peerIo, {asio::ip::address_v4::loopback(), 0});
  std::jthread peer([&] {
    asio::ip::tcp::socket socket(peerIo);
    acceptor.accept(socket);
    std::vector<Adu> requests(3);
    for (Adu& request : requests) {
      std::array<std::uint8_t, 12> frame{};
      asio::read(socket, asio::buffer(frame));
      request = Decode(frame).value();
    }
    // The last first: each answer holds the address its request asked for.
    for (auto request = requests.rbegin(); request != requests.rend(); ++request) {
      const auto address = static_cast<std::uint8_t>(request->pdu[2]);
      asio::write(socket, asio::buffer(Encode(Adu{.transactionId = request->transactionId,
                                                  .unitId = request->unitId,
                                                  .pdu = Bytes{0x03, 0x02, 0x00, address}})));
    }
    std::array<std::uint8_t, 1> rest{};
    asio::error_code ignored;
    asio::read(socket, asio::buffer(rest), ignored);  // until the client closes
  });
  IoThreads io;
  {
    ClientHandler client(io.executor(), MakeConfig(acceptor.local_endpoint().port()));
    const std::vector<Request> reads = {ReadRequest(FunctionCode::kReadHoldingRegisters, 7, 1),
                                        ReadRequest(FunctionCode::kReadHoldingRegisters, 8, 1),
                                        ReadRequest(FunctionCode::kReadHoldingRegisters, 9, 1)};
    const std::vector<Result<Bytes>> read = io.Run(client.ReadPipelined(reads, 3));
    ASSERT_EQ(read.size(), 3u);
    for (std::uint8_t i = 0; i < 3; ++i) {
      ASSERT_TRUE(read[i]) << read[i].error().Text();
      EXPECT_EQ(*read[i], (Bytes{0, static_cast<std::uint8_t>(7 + i)}));
    }
  }
}

// Units behind one converter share its RTU line: a unit that is off times out alone, and the
// others are answered on the same connection, their answers told apart by unit and function.
TEST_F(RtuClientTest, AUnitThatIsOffTimesOutAloneOnASharedLine) {
  registers_->Set(Table::kHoldingRegisters, 0, 7);
  auto unitOne = std::make_shared<ClientHandler>(io_.executor(), Config());
  ClientConfig two = Config(kShortTimeout);
  two.unitId = 2;
  auto unitTwo = unitOne->ForUnit(two);
  server_->SetFaults({.silentUnit = 2});
  for (int round = 0; round < 3; ++round) {
    Result<Bytes> off = unitTwo->RunSync(Background(), unitTwo->ReadHoldingRegisters(0, 1));
    EXPECT_EQ(off.error(), ErrRequestTimedOut);
    Result<Bytes> on = unitOne->RunSync(Background(), unitOne->ReadHoldingRegisters(0, 1));
    ASSERT_TRUE(on) << on.error().Text();
    EXPECT_EQ(*on, (Bytes{0x00, 0x07}));
  }
  EXPECT_EQ(server_->AcceptedCount(), 1u);
}

TEST_F(ClientTest, RefusesOutOfRangeRequestsBeforeSending) {
  ClientHandler client(io_.executor(), MakeConfig(port_));
  struct Row {
    std::string name;
    std::function<Error()> run;
    std::string error;
  };
  const auto read = [&](auto operation) {
    return [&client, operation] {
      Result<Bytes> result = client.RunSync(Background(), operation());
      return result ? Error() : result.error();
    };
  };
  const auto write = [&](auto operation) {
    return [&client, operation] { return client.RunSync(Background(), operation()); };
  };
  const std::vector<Row> rows = {
      {"no coils", read([&] { return client.ReadCoils(0, 0); }),
       "modbus: quantity '0' out of range 1..2000, function '1'"},
      {"2001 discrete inputs", read([&] { return client.ReadDiscreteInputs(0, 2001); }),
       "modbus: quantity '2001' out of range 1..2000, function '2'"},
      {"126 holding registers", read([&] { return client.ReadHoldingRegisters(0, 126); }),
       "modbus: quantity '126' out of range 1..125, function '3'"},
      {"no input registers", read([&] { return client.ReadInputRegisters(0, 0); }),
       "modbus: quantity '0' out of range 1..125, function '4'"},
      {"past address 65535", read([&] { return client.ReadHoldingRegisters(65535, 2); }),
       "modbus: address '65535' and quantity '2' pass address 65535, function '3'"},
      {"1969 coils", write([&] { return client.WriteMultipleCoils(0, 1969, Bytes(247)); }),
       "modbus: quantity '1969' out of range 1..1968, function '15'"},
      {"124 registers", write([&] { return client.WriteMultipleRegisters(0, 124, Bytes(248)); }),
       "modbus: quantity '124' out of range 1..123, function '16'"},
      {"register bytes short", write([&] {
         return client.WriteMultipleRegisters(0, 2, {1, 2});
       }),
       "modbus: '2' data bytes for quantity '2', want '4', function '16'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run().Text(), row.error);
  }
  EXPECT_EQ(server_->RequestCount(), 0u);
  EXPECT_EQ(server_->ConnectionCount(), 0u);
}

TEST_F(ClientTest, TimesOutOnASilentPeerAndReconnectsWhenItAnswersAgain) {
  server_->SetFaults({.response = ResponseFault::kSilent});
  ClientHandler client(io_.executor(), MakeConfig(port_));
  client.SetResponseTimeout(kShortTimeout);

  Result<Bytes> first = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), ErrRequestTimedOut);

  server_->SetFaults({});
  client.SetResponseTimeout(10s);
  registers_->Set(Table::kHoldingRegisters, 0, 0x0A0B);
  Result<Bytes> second = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(*second, (Bytes{0x0A, 0x0B}));
}

TEST_F(ClientTest, DialIsBoundedByTheResponseTimeout) {
  // Once the one-place accept queue holds a connection, the kernel drops further handshakes and
  // a dial hangs.
  SilentPeer full(io_.io(), 0);
  RawConnection filler(full.port());
  ClientHandler client(io_.executor(), MakeConfig(full.port(), kShortTimeout));
  EXPECT_EQ(client.RunSync(Background(), client.Connect()), ErrConnectTimedOut);
  Result<Bytes> read = client.RunSync(Background(), client.ReadCoils(0, 1));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ErrRequestDialTimedOut);
}

TEST_F(ClientTest, LateAnswerIsNeverTakenForTheNextRequest) {
  registers_->Set(Table::kHoldingRegisters, 0, 1111);
  registers_->Set(Table::kHoldingRegisters, 1, 2222);
  ClientHandler client(io_.executor(), MakeConfig(port_));
  // The late request dials its own connection, or finds one open (a deadline of another kind).
  for (const bool openFirst : {false, true}) {
    SCOPED_TRACE(openFirst ? "on an open connection" : "on a new connection");
    ASSERT_FALSE(client.RunSync(Background(), client.Close()));
    if (openFirst) {
      ASSERT_TRUE(client.RunSync(Background(), client.ReadHoldingRegisters(0, 1)));
    }
    server_->SetFaults({.delay = 10s, .dropEvery = 0, .exception = 0});

    client.SetResponseTimeout(kShortTimeout);
    Result<Bytes> late = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), ErrRequestTimedOut);

    server_->SetFaults({});
    client.SetResponseTimeout(10s);
    Result<Bytes> next = client.RunSync(Background(), client.ReadHoldingRegisters(1, 1));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, (Bytes{2222 >> 8, 2222 & 0xFF}));
  }
}

// Whatever the server does wrong costs that one request; the next one, on the same handler,
// succeeds once the server behaves again.
TEST_F(ClientTest, RecoversFromEveryMisbehaviourOfTheServer) {
  registers_->Set(Table::kHoldingRegisters, 0, 0x0102);
  ClientHandler client(io_.executor(), MakeConfig(port_));
  for (const ResponseFault fault :
       {ResponseFault::kCloseMidResponse, ResponseFault::kWrongTransaction,
        ResponseFault::kTruncated, ResponseFault::kGarbage, ResponseFault::kSilent,
        ResponseFault::kStall}) {
    SCOPED_TRACE(ResponseFaultName(fault));
    // A new connection each time, so that a stall meets it before its first request.
    ASSERT_FALSE(client.RunSync(Background(), client.Close()));
    server_->SetFaults({.response = fault});
    client.SetResponseTimeout(kShortTimeout);
    Result<Bytes> spoiled = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
    EXPECT_FALSE(spoiled);
    server_->SetFaults({});
    client.SetResponseTimeout(10s);
    Result<Bytes> next = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
    ASSERT_TRUE(next) << next.error().Text();
    EXPECT_EQ(*next, (Bytes{0x01, 0x02}));
  }
}

TEST_F(ClientTest, ReconnectsAfterTheServerRestarts) {
  ClientHandler client(io_.executor(), MakeConfig(port_));
  ASSERT_TRUE(client.RunSync(Background(), client.ReadCoils(0, 1)));
  server_->DropConnections();
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));

  registers_->Set(Table::kCoils, 0, 1);
  Result<Bytes> read = client.RunSync(Background(), client.ReadCoils(0, 1));
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, Bytes{0x01});
}

TEST_F(ClientTest, ClosesAnIdleConnectionAndReopensOnDemand) {
  ClientHandler client(io_.executor(), MakeConfig(port_));
  client.SetIdleTimeout(kShortTimeout);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.RunSync(Background(), client.ReadHoldingRegisters(0, 1)));
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));
  }
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(ClientTest, ConnectAndCloseOpenAndReleaseTheConnection) {
  ClientHandler client(io_.executor(), MakeConfig(port_));
  ASSERT_FALSE(client.RunSync(Background(), client.Connect()));
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 1; }));
  ASSERT_FALSE(client.RunSync(Background(), client.Connect()));  // already open
  ASSERT_FALSE(client.RunSync(Background(), client.Close()));
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));
  EXPECT_EQ(server_->RequestCount(), 0u);
}

TEST_F(ClientTest, ReportsDialFailures) {
  const SilentPeer closed(io_.io(), std::nullopt);
  struct Row {
    std::string address;
    std::string error;
  };
  const std::vector<Row> rows = {
      {Loopback(closed.port()), "Connection refused"},
      {"no-port", "modbus: invalid address 'no-port', want host:port"},
      {"127.0.0.1:", "modbus: invalid address '127.0.0.1:', want host:port"},
      {":502", "modbus: invalid address ':502', want host:port"},
      {"127.0.0.1:0", "modbus: invalid address '127.0.0.1:0', want host:port"},
      {"127.0.0.1:65536", "modbus: invalid address '127.0.0.1:65536', want host:port"},
      {"127.0.0.1:50x", "modbus: invalid address '127.0.0.1:50x', want host:port"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    ClientConfig config = MakeConfig(port_);
    config.address = row.address;
    ClientHandler client(io_.executor(), config);
    EXPECT_EQ(client.RunSync(Background(), client.Connect()).Text(), row.error);
    Result<Bytes> read = client.RunSync(Background(), client.ReadCoils(0, 1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), row.error);
  }
}

TEST_F(ClientTest, ResolvesHostNames) {
  ClientConfig config = MakeConfig(port_);
  config.address = fmt::format("localhost:{}", port_);
  ClientHandler client(io_.executor(), config);
  Result<Bytes> read = client.RunSync(Background(), client.ReadCoils(0, 1));
  EXPECT_TRUE(read) << read.error().Text();
}

TEST_F(ClientTest, ExceptionResponseKeepsTheConnection) {
  auto small = std::make_shared<RegisterMap>(RegisterMapSizes{
      .coils = 8, .discreteInputs = 8, .inputRegisters = 8, .holdingRegisters = 8});
  RecordingPeer peer(small);
  ClientHandler client(io_.executor(), MakeConfig(peer.port()));

  Result<Bytes> refused = client.RunSync(Background(), client.ReadHoldingRegisters(7, 2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "modbus: exception '2' (illegal data address), function '3'");
  ASSERT_NE(refused.error().As<ExceptionError>(), nullptr);
  EXPECT_EQ(refused.error().As<ExceptionError>()->code(), 2);

  EXPECT_TRUE(client.RunSync(Background(), client.ReadHoldingRegisters(7, 1)));
  EXPECT_EQ(peer.accepted(), 1);
}

TEST_F(ClientTest, RefusesAnswersThatDoNotFit) {
  // Each row is one request to a peer that answers with the row's bytes.
  struct Row {
    std::string name;
    std::function<Reply(Adu)> reply;  // from a proper answer to the request
    Error error;                      // empty: the request succeeds
    bool keepsConnection = false;     // the answer is the request's own: the stream is in step
  };
  // A header field replaced; with `fill`, followed by as many bytes as the length field says.
  const auto withHeader = [](std::size_t offset, std::uint16_t field, bool fill = false) {
    return [=](Adu answer) {
      Bytes bytes = Encode(answer);
      bytes[offset] = static_cast<std::uint8_t>(field >> 8);
      bytes[offset + 1] = static_cast<std::uint8_t>(field);
      if (fill) bytes.resize(kHeaderSize + field - 1, 0x03);
      return Reply{bytes};
    };
  };
  const auto changed = [](std::function<void(Adu&)> change) {
    return [=](Adu answer) {
      change(answer);
      return Reply{Encode(answer)};
    };
  };
  const std::vector<Row> rows = {
      {"length 65535", withHeader(4, 0xFFFF), ErrInvalidLength},
      {"length 255 with all its bytes", withHeader(4, 255, true), ErrInvalidLength},
      {"length 1", withHeader(4, 1), ErrInvalidLength},
      {"protocol id 1", withHeader(2, 1), ErrProtocolIdMismatch},
      {"other transaction", changed([](Adu& a) { ++a.transactionId; }), ErrTransactionIdMismatch},
      {"other unit", changed([](Adu& a) { ++a.unitId; }), ErrUnitIdMismatch},
      {"byte count", changed([](Adu& a) { a.pdu = {0x03, 0x04, 0, 1, 0, 2}; }),
       ErrByteCountMismatch, true},
      {"data shorter than its byte count", changed([](Adu& a) {
         a.pdu = {0x03, 0x02, 0x12};
       }),
       ErrResponseTooShort, true},
      {"data beyond its byte count", changed([](Adu& a) { a.pdu = {0x03, 0x02, 0, 1, 0, 2}; }),
       ErrResponseTooLong, true},
      {"hang-up inside the header",
       [](Adu answer) {
         const Bytes frame = Encode(answer);
         return Reply{Bytes(frame.begin(), frame.begin() + 3), true};
       },
       ErrConnectionClosed},
      {"hang-up without an answer",
       [](Adu) {
         return Reply{{}, true};
       },
       ErrConnectionClosed},
      {"proper answer", [](Adu answer) { return Reply{Encode(answer)}; }, Error()},
  };
  std::atomic<std::size_t> row{0};
  RecordingPeer peer([&](const Adu& request) {
    const Adu proper{.transactionId = request.transactionId,
                     .protocolId = 0,
                     .unitId = request.unitId,
                     .pdu = {0x03, 0x02, 0x12, 0x34}};
    return rows[row].reply(proper);
  });
  ClientHandler client(io_.executor(), MakeConfig(peer.port()));
  int connections = 0;
  for (; row < rows.size(); ++row) {
    SCOPED_TRACE(rows[row].name);
    connections += row == 0 || !rows[row - 1].keepsConnection;
    Result<Bytes> read = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
    if (rows[row].error) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), rows[row].error) << read.error().Text();
    } else {
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, (Bytes{0x12, 0x34}));
    }
  }
  // Every other refusal closed the connection, so the row after it had a fresh one.
  EXPECT_EQ(peer.accepted(), connections);
}

TEST_F(ClientTest, ConcurrentRequestsTakeTurnsOnOneConnection) {
  constexpr int kRequests = 24;
  for (int i = 0; i < kRequests; ++i) registers_->Set(Table::kHoldingRegisters, i, 1000 + i);
  RecordingPeer peer(registers_);
  ClientHandler client(io_.executor(), MakeConfig(peer.port()));

  std::vector<std::future<Result<Bytes>>> results;
  for (int i = 0; i < kRequests; ++i) {
    results.push_back(
        asio::co_spawn(io_.io(), client.ReadHoldingRegisters(i, 1), asio::use_future));
  }
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    Result<Bytes> read = results[i].get();
    ASSERT_TRUE(read) << read.error().Text();
    const int value = 1000 + i;
    EXPECT_EQ(*read,
              (Bytes{static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)}));
  }
  EXPECT_EQ(peer.overlaps(), 0);
  EXPECT_EQ(peer.accepted(), 1);
  const std::vector<std::uint16_t> ids = peer.transactionIds();
  ASSERT_EQ(ids.size(), static_cast<std::size_t>(kRequests));
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1) << i;
}

TEST_F(ClientTest, BytesBeyondAnAnswerReplaceTheConnection) {
  registers_->Set(Table::kHoldingRegisters, 0, 0x0102);
  RecordingPeer peer([&](const Adu& request) {
    Reply reply = AnswerFrom(*registers_, request);
    reply.bytes.insert(reply.bytes.end(), {0xde, 0xad});  // nobody asked for these
    return reply;
  });
  ClientHandler client(io_.executor(), MakeConfig(peer.port()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Result<Bytes> read = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, (Bytes{0x01, 0x02}));
  }
  // The stray bytes never reach the second request: it went on a new connection.
  EXPECT_EQ(peer.accepted(), 2);
}

// An answer may arrive in any number of pieces: the client puts the frame together and keeps the
// connection.
TEST_F(ClientTest, AnswerInPiecesIsPutTogether) {
  for (std::uint16_t address = 0; address < 125; ++address) {
    registers_->Set(Table::kHoldingRegisters, address, static_cast<std::uint16_t>(address * 3));
  }
  RecordingPeer peer([&](const Adu& request) {
    Reply reply = AnswerFrom(*registers_, request);
    reply.byteWise = true;
    return reply;
  });
  ClientHandler client(io_.executor(), MakeConfig(peer.port()));
  for (const std::uint16_t quantity : {1, 2, 125}) {
    SCOPED_TRACE(quantity);
    Result<Bytes> read = client.RunSync(Background(), client.ReadHoldingRegisters(0, quantity));
    ASSERT_TRUE(read) << read.error().Text();
    ASSERT_EQ(read->size(), 2u * quantity);
    EXPECT_EQ((*read)[2 * quantity - 1], static_cast<std::uint8_t>((quantity - 1) * 3));
  }
  EXPECT_EQ(peer.accepted(), 1);
}

// A coroutine on the client's own strand takes the path without a hand-over.
TEST_F(ClientTest, CallerOnTheClientsStrandReadsAndCancels) {
  using namespace asio::experimental::awaitable_operators;
  registers_->Set(Table::kHoldingRegisters, 0, 0x0304);
  ClientHandler client(io_.executor(), MakeConfig(port_));
  Result<Bytes> read =
      asio::co_spawn(client.Executor(), client.ReadHoldingRegisters(0, 1), asio::use_future).get();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, (Bytes{0x03, 0x04}));

  SilentPeer silent(io_.io());
  ClientHandler stuck(io_.executor(), MakeConfig(silent.port()));
  const auto raceGiveUp = [&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer giveUp(co_await asio::this_coro::executor, kShortTimeout);
    auto outcome = co_await (stuck.ReadHoldingRegisters(0, 1) ||
                             giveUp.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    co_return outcome.index();
  };
  EXPECT_EQ(asio::co_spawn(stuck.Executor(), raceGiveUp(), asio::use_future).get(), 1u);
  // The cancelled request gave its turn back.
  EXPECT_FALSE(stuck.RunSync(Background(), stuck.Close()));
}

TEST_F(ClientTest, ContextEndsAWaitingRequest) {
  server_->SetFaults({.response = ResponseFault::kSilent});
  // A response timeout far beyond anything this test waits for, so only the contexts end it.
  ClientHandler client(io_.executor(), MakeConfig(port_, std::chrono::minutes(10)));

  // The first request hangs on the peer; the second queues behind it.
  auto [running, cancelRunning] = base::WithCancel(Background());
  std::future<Result<Bytes>> first = std::async(std::launch::async, [&, ctx = running] {
    return client.RunSync(ctx, client.ReadHoldingRegisters(0, 1));
  });
  // Once the first holds the connection, the second waits for its turn; its context has ended,
  // and that ends the wait (the operation starts, queues, and is cancelled on the strand).
  ASSERT_TRUE(WaitUntil([&] { return server_->RequestCount() == 1; }));
  auto [queued, cancelQueued] = base::WithCancel(Background());
  cancelQueued();
  const Error second = client.RunSync(queued, client.WriteSingleRegister(0, 1));
  EXPECT_EQ(second, base::ErrCanceled);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);

  cancelRunning();
  Result<Bytes> cancelled = first.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), base::ErrCanceled);

  // Both gave the connection back: the peer, answering again, serves the next request.
  server_->SetFaults({});
  EXPECT_TRUE(client.RunSync(Background(), client.ReadHoldingRegisters(0, 1)));
}

TEST_F(ClientTest, CoroutineCallerCanCancelARequest) {
  using namespace asio::experimental::awaitable_operators;
  server_.reset();
  SilentPeer silent(io_.io());
  ClientHandler client(io_.executor(), MakeConfig(silent.port()));
  const std::size_t winner = io_.Run([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer giveUp(co_await asio::this_coro::executor, kShortTimeout);
    auto outcome = co_await (client.ReadHoldingRegisters(0, 1) ||
                             giveUp.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    co_return outcome.index();
  }());
  EXPECT_EQ(winner, 1u);
}

TEST(ClientScale, HoldsTwoThousandConnectionsToOneServer) {
  constexpr int kClients = 2000;
  const rlim_t needed = 2 * kClients + 100;  // both ends of every connection live here
  base::testing::ScopedOpenFileLimit raised(RLIM_INFINITY);
  ASSERT_TRUE(raised.Applied());
  if (raised.Saved().rlim_max < needed) {
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << raised.Saved().rlim_max << " is below "
                 << needed;
  }

  IoThreads io;
  auto registers = std::make_shared<RegisterMap>();
  for (int i = 0; i < kClients; ++i) registers->Set(Table::kHoldingRegisters, i, i);
  ServerConfig config;
  config.anyUnit = registers;
  Server server(io.io(), config);
  Result<std::uint16_t> port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();

  std::vector<std::unique_ptr<ClientHandler>> clients;
  std::vector<std::future<Error>> connected;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<ClientHandler>(io.executor(), MakeConfig(*port)));
    connected.push_back(asio::co_spawn(io.io(), clients.back()->Connect(), asio::use_future));
  }
  for (auto& result : connected) {
    const Error err = result.get();
    ASSERT_FALSE(err) << err.Text();
  }
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == kClients; }));
  const int spare = ::dup(0);
  EXPECT_GT(spare, 1023) << "descriptors above 1023 are in use";
  ::close(spare);

  std::vector<std::future<Result<Bytes>>> reads;
  for (int i = 0; i < kClients; ++i) {
    reads.push_back(
        asio::co_spawn(io.io(), clients[i]->ReadHoldingRegisters(i, 1), asio::use_future));
  }
  for (int i = 0; i < kClients; ++i) {
    Result<Bytes> read = reads[i].get();
    ASSERT_TRUE(read) << i << ": " << read.error().Text();
    ASSERT_EQ(*read, (Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)})) << i;
  }
  EXPECT_EQ(server.ConnectionCount(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(server.RequestCount(), static_cast<std::uint64_t>(kClients));
}

// Two units behind one serial gateway: each handler's requests carry its own unit id, all go
// over one connection, and only the last handler's end closes it.
TEST(SharedConnection, UnitsTakeTurnsOnOneConnectionThatTheLastHandlerCloses) {
  auto unitOneTables = std::make_shared<RegisterMap>();
  auto unitTwoTables = std::make_shared<RegisterMap>();
  unitOneTables->Set(Table::kHoldingRegisters, 0, 111);
  unitTwoTables->Set(Table::kHoldingRegisters, 0, 222);
  IoThreads io;
  ServerConfig config;
  config.units = {{1, unitOneTables}, {2, unitTwoTables}};
  Server gateway(io.io(), config);
  const std::uint16_t port = gateway.Listen("127.0.0.1", 0).value();
  const Context background = Context::Background();

  auto unitOne = std::make_shared<ClientHandler>(io.executor(), MakeConfig(port));
  auto unitTwo = unitOne->ForUnit({.unitId = 2});
  const auto readFirstRegister = [&](ClientHandler& client) -> int {
    const Result<Bytes> read = client.RunSync(background, client.ReadHoldingRegisters(0, 1));
    return read ? ((*read)[0] << 8) | (*read)[1] : -1;
  };
  // Both at once, from two threads: their requests take turns and each gets its own unit's value.
  auto two = std::async(std::launch::async, [&] {
    int wrong = 0;
    for (int i = 0; i < 50; ++i) wrong += readFirstRegister(*unitTwo) != 222;
    return wrong;
  });
  int wrong = 0;
  for (int i = 0; i < 50; ++i) wrong += readFirstRegister(*unitOne) != 111;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(two.get(), 0);
  EXPECT_EQ(gateway.ConnectionCount(), 1u);
  EXPECT_EQ(gateway.RequestCount(), 100u);

  // Closing one handler leaves the connection to the other: no second connection is accepted.
  ASSERT_FALSE(unitTwo->RunSync(background, unitTwo->Close()));
  unitTwo.reset();
  EXPECT_EQ(readFirstRegister(*unitOne), 111);
  EXPECT_EQ(gateway.AcceptedCount(), 1u);
  // The last one closes it.
  unitOne.reset();
  EXPECT_TRUE(WaitUntil([&] { return gateway.ConnectionCount() == 0; }));
}

// Reads holding register 0 on `handler`, whose caller leaves once `peer` has the request: it is
// on the wire when its caller leaves. The read's result.
Result<Bytes> ReadAndLeaveOnTheWire(ClientHandler& handler, const RecordingPeer& peer) {
  const std::size_t before = peer.transactionIds().size();
  auto [waiting, stopWaiting] = base::WithCancel(Context::Background());
  auto abandoned = std::async(std::launch::async, [&, ctx = waiting] {
    return handler.RunSync(ctx, handler.ReadHoldingRegisters(0, 1));
  });
  EXPECT_TRUE(WaitUntil([&] { return peer.transactionIds().size() == before + 1; }));
  stopWaiting();
  return abandoned.get();
}

// A unit whose caller stops waiting for an answer does not cost the others their connection:
// its late answer is read and dropped, and the next request gets its own.
TEST(SharedConnection, AnAbandonedRequestsLateAnswerIsDropped) {
  std::atomic<bool> gaveUp{false};
  RecordingPeer peer([&](const Adu& request) {
    auto registers = std::make_shared<RegisterMap>();
    registers->Set(Table::kHoldingRegisters, 0, request.unitId * 111);
    // The first answer comes once its caller has given up, so it arrives late.
    if (request.unitId == 2) EXPECT_TRUE(WaitUntil([&] { return gaveUp.load(); }));
    return AnswerFrom(*registers, request);
  });
  IoThreads io;
  auto unitOne = std::make_shared<ClientHandler>(io.executor(), MakeConfig(peer.port()));
  auto unitTwo = unitOne->ForUnit({.unitId = 2});

  const Result<Bytes> stopped = ReadAndLeaveOnTheWire(*unitTwo, peer);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), base::ErrCanceled);
  gaveUp = true;

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const Result<Bytes> read =
        unitOne->RunSync(Context::Background(), unitOne->ReadHoldingRegisters(0, 1));
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, (Bytes{0, 111}));
  }
  EXPECT_EQ(peer.accepted(), 1);
}

// A unit that never answers times out on its own deadline, again and again, and the others keep
// the connection all along.
TEST(SharedConnection, ASilentUnitTimesOutAloneAndKeepsTheConnection) {
  RecordingPeer peer([](const Adu& request) {
    if (request.unitId == 2) return Reply{};  // no answer at all
    auto registers = std::make_shared<RegisterMap>();
    registers->Set(Table::kHoldingRegisters, 0, 111);
    return AnswerFrom(*registers, request);
  });
  IoThreads io;
  auto unitOne = std::make_shared<ClientHandler>(io.executor(), MakeConfig(peer.port()));
  auto unitTwo = unitOne->ForUnit({.unitId = 2, .responseTimeout = 50ms});
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const Result<Bytes> silent =
        unitTwo->RunSync(Context::Background(), unitTwo->ReadHoldingRegisters(0, 1));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), ErrRequestTimedOut);
    const Result<Bytes> read =
        unitOne->RunSync(Context::Background(), unitOne->ReadHoldingRegisters(0, 1));
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, (Bytes{0, 111}));
  }
  EXPECT_EQ(peer.accepted(), 1);
}

// A register update reads and writes back in one turn: the other unit's requests, sent all the
// while, never come between its read and its write, and the bits outside the mask stay.
TEST(SharedConnection, RegisterUpdateKeepsOtherBitsAndLetsNothingBetweenReadAndWrite) {
  auto unitOneTables = std::make_shared<RegisterMap>();
  auto unitTwoTables = std::make_shared<RegisterMap>();
  IoThreads io;
  ServerConfig config;
  config.units = {{1, unitOneTables}, {2, unitTwoTables}};
  config.recordRequests = true;
  Server gateway(io.io(), config);
  const std::uint16_t port = gateway.Listen("127.0.0.1", 0).value();
  auto unitOne = std::make_shared<ClientHandler>(io.executor(), MakeConfig(port));
  auto unitTwo = unitOne->ForUnit({.unitId = 2});
  std::atomic<bool> updating{true};
  auto reads = std::async(std::launch::async, [&] {
    while (updating) (void)unitTwo->RunSync(Context::Background(), unitTwo->ReadCoils(0, 8));
  });
  unitOneTables->Set(Table::kHoldingRegisters, 7, 0x8001);
  for (std::uint16_t bit = 1; bit < 15; ++bit) {
    const Result<Bytes> written = unitOne->RunSync(
        Context::Background(), unitOne->UpdateRegisterBits(7, std::uint16_t(1u << bit), 0xFFFF));
    ASSERT_TRUE(written) << written.error().Text();
  }
  updating = false;
  reads.get();
  EXPECT_EQ(unitOneTables->Get(Table::kHoldingRegisters, 7), 0xFFFF);

  const std::vector<RequestRecord> requests = gateway.RecordedRequests();
  int updates = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].unitId != 1) continue;
    ASSERT_EQ(requests[i].function, 3) << i;
    ASSERT_LT(i + 1, requests.size());
    EXPECT_EQ(requests[i + 1].unitId, 1) << "another request between read and write at " << i;
    EXPECT_EQ(requests[i + 1].function, 6);
    EXPECT_EQ(requests[i + 1].address, 7);
    ++updates;
    ++i;
  }
  EXPECT_EQ(updates, 14);
}

// A read that fails writes nothing, and the update fails with the read's error.
TEST(SharedConnection, RegisterUpdateWritesNothingWhenTheReadFails) {
  auto tables = std::make_shared<RegisterMap>(RegisterMapSizes{.holdingRegisters = 10});
  IoThreads io;
  ServerConfig config;
  config.anyUnit = tables;
  config.recordRequests = true;
  Server device(io.io(), config);
  ClientHandler client(io.executor(), MakeConfig(device.Listen("127.0.0.1", 0).value()));
  const Result<Bytes> written =
      client.RunSync(Context::Background(), client.UpdateRegisterBits(10, 1, 1));
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().As<ExceptionError>()) << written.error().Text();
  const std::vector<RequestRecord> requests = device.RecordedRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].function, 3);
}

// Answers unit 1 with 111 in holding register 0, and unit 2 as `unitTwo` says.
RecordingPeer::Script UnitOneAnswersAndUnitTwo(std::function<Reply(Reply answer)> unitTwo) {
  return [unitTwo = std::move(unitTwo)](const Adu& request) {
    auto registers = std::make_shared<RegisterMap>();
    registers->Set(Table::kHoldingRegisters, 0, 111);
    Reply answer = AnswerFrom(*registers, request);
    return request.unitId == 2 ? unitTwo(std::move(answer)) : answer;
  };
}

// A request whose caller leaves while it is on a shared line holds the line until its answer
// comes or its deadline passes: the next request goes only then, and gets its own answer.
TEST(SharedConnection, AnAbandonedRequestHoldsTheLineUntilItsAnswerOrItsDeadline) {
  struct Row {
    const char* name;
    std::chrono::milliseconds timeout;
    bool answers;
  };
  const Row rows[] = {{"its answer comes", 10s, true}, {"no answer comes", 200ms, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingPeer peer(UnitOneAnswersAndUnitTwo([&](Reply answer) {
      // Kept back until the next request arrives, or for a second: an overlap if it does.
      answer.holdBack = 1s;
      return row.answers ? answer : Reply{};
    }));
    IoThreads io;
    auto unitOne = std::make_shared<ClientHandler>(io.executor(), MakeConfig(peer.port()));
    auto unitTwo = unitOne->ForUnit({.unitId = 2, .responseTimeout = row.timeout});

    const Result<Bytes> stopped = ReadAndLeaveOnTheWire(*unitTwo, peer);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), base::ErrCanceled);

    const Result<Bytes> read =
        unitOne->RunSync(Context::Background(), unitOne->ReadHoldingRegisters(0, 1));
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, (Bytes{0, 111}));
    EXPECT_EQ(peer.overlaps(), 0);
    EXPECT_EQ(peer.accepted(), 1);
    // Without an answer the line was held for the deadline, which began before the request
    // arrived: most of it lies between the two arrivals.
    const auto arrivals = peer.arrivals();
    ASSERT_EQ(arrivals.size(), 2u);
    if (!row.answers) {
      EXPECT_GE(arrivals[1] - arrivals[0], row.timeout / 2);
    }
  }
}

// Whose silence a timeout is: a unit that does not answer on a working connection times out with
// ErrRequestTimedOut; an address that does not answer the dial with another error of the same
// text, on a connection of its own or a shared one.
TEST(ClientTimeouts, ATimeoutSaysWhetherTheUnitOrTheAddressWasSilent) {
  IoThreads io;
  RecordingPeer silentUnit([](const Adu&) { return Reply{}; });
  // Once the one-place accept queue holds a connection, the kernel drops further handshakes.
  SilentPeer full(io.io(), 0);
  RawConnection filler(full.port());
  struct Row {
    const char* name;
    std::uint16_t port;
    bool shared;
    Error expected;
  };
  const Row rows[] = {
      {"silent unit", silentUnit.port(), false, ErrRequestTimedOut},
      {"silent unit, shared", silentUnit.port(), true, ErrRequestTimedOut},
      {"silent address", full.port(), false, ErrRequestDialTimedOut},
      {"silent address, shared", full.port(), true, ErrRequestDialTimedOut},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto first = std::make_shared<ClientHandler>(io.executor(), MakeConfig(row.port, 100ms));
    auto other = row.shared ? first->ForUnit({.unitId = 2}) : nullptr;
    const Result<Bytes> read =
        first->RunSync(Context::Background(), first->ReadHoldingRegisters(0, 1));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), row.expected);
    EXPECT_EQ(read.error().Text(), "modbus: request timed out");
  }
}

// An answer whose rest comes after the deadline: the request times out, the rest is read with
// the next request's deadline and dropped, and the shared connection stays.
TEST(SharedConnection, AnAnswerCutByTheDeadlineIsDroppedAndTheLineStays) {
  struct Row {
    const char* name;
    std::size_t split;
  };
  const Row rows[] = {{"within the header", 3}, {"after the header", kHeaderSize + 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingPeer peer(UnitOneAnswersAndUnitTwo([&](Reply answer) {
      answer.holdBack = 10s;
      answer.split = row.split;
      return answer;
    }));
    IoThreads io;
    auto unitOne = std::make_shared<ClientHandler>(io.executor(), MakeConfig(peer.port()));
    auto unitTwo = unitOne->ForUnit({.unitId = 2, .responseTimeout = 100ms});
    const Result<Bytes> cut =
        unitTwo->RunSync(Context::Background(), unitTwo->ReadHoldingRegisters(0, 1));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error(), ErrRequestTimedOut);
    for (int round = 0; round < 2; ++round) {
      const Result<Bytes> read =
          unitOne->RunSync(Context::Background(), unitOne->ReadHoldingRegisters(0, 1));
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, (Bytes{0, 111}));
    }
    EXPECT_EQ(peer.accepted(), 1);
  }
}

}  // namespace
}  // namespace modbus
