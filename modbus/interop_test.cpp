// Interoperability with libmodbus, an independent implementation: our client against a libmodbus
// server, and a libmodbus client against our server, for every supported function.
#include <gtest/gtest.h>

#if MODBUS_HAVE_LIBMODBUS

#include <modbus.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "modbus/client.h"
#include "modbus/server.h"
#include "modbus/testing/test_support.h"

namespace modbus {
namespace {

using base::Error;
using base::Result;
using Bytes = std::vector<std::uint8_t>;

// Built on first use and then shared, so each blocking call can pass the same context by
// reference.
const base::Context& Background() {
  static const base::Context background = base::Context::Background();
  return background;
}

// A libmodbus server on its own thread, serving one connection until the client hangs up.
class LibmodbusServer {
 public:
  // Size of all four tables: addresses 0 to 499 exist, and 500 is the first that must be refused.
  static constexpr int kSize = 500;

  // Port 0 lets the system pick a free port, so the test does not depend on a fixed one being
  // available.
  LibmodbusServer()
      : context_(modbus_new_tcp("127.0.0.1", 0)),
        mapping_(modbus_mapping_new(kSize, kSize, kSize, kSize)) {
    if (!context_ || !mapping_) throw std::runtime_error("libmodbus set-up failed");
    // Has to agree with the unit id the client is configured with in the test.
    modbus_set_slave(context_, 1);
    // Listening starts here, before the thread exists, so a client that connects early waits in
    // the backlog until the accept.
    listener_ = modbus_tcp_listen(context_, 1);
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (listener_ < 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("libmodbus cannot listen");
    }
    // The port the system chose, converted from network byte order.
    port_ = ntohs(address.sin_port);
  }

  ~LibmodbusServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes an accept that never got its client
    // The thread uses the context and the mapping until it ends, so it is joined before either is
    // freed. The shutdown above wakes only a pending accept; once a client is connected, this
    // waits until that client hangs up.
    Join();
    ::close(listener_);
    modbus_mapping_free(mapping_);
    modbus_free(context_);
  }

  // The tables may be changed until Start and read again after Join.
  modbus_mapping_t& mapping() { return *mapping_; }
  std::uint16_t port() const { return port_; }

  // Call it once per server: assigning to a std::thread that is still joinable terminates the
  // program.
  void Start() {
    thread_ = std::thread([this] {
      // The accept takes the descriptor by pointer. A local copy keeps this thread from changing
      // listener_, which the destructor reads.
      int listener = listener_;
      if (modbus_tcp_accept(context_, &listener) < 0) return;
      std::uint8_t request[MODBUS_TCP_MAX_ADU_LENGTH];
      for (;;) {
        const int size = modbus_receive(context_, request);
        // A negative size means the client hung up or receiving failed, and is the normal way out
        // of the loop.
        if (size < 0) break;
        // Zero is libmodbus' result for a request it ignores, which gets no reply.
        if (size > 0) modbus_reply(context_, request, size, mapping_);
      }
      // Closes the accepted connection; the context itself lives on until the destructor frees it.
      modbus_close(context_);
    });
  }

  // The check allows a call without Start and a second call, as when a test joins and the
  // destructor does so again.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  modbus_t* context_;
  modbus_mapping_t* mapping_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(Interop, OurClientWithALibmodbusServer) {
  IoThreads io;
  LibmodbusServer server;
  // Modbus packs bits from the lowest upwards: input 3 is bit 3 of the first byte and input 11 is
  // bit 3 of the second, hence the expected 0x08, 0x08 below.
  server.mapping().tab_input_bits[3] = 1;
  server.mapping().tab_input_bits[11] = 1;
  server.mapping().tab_input_registers[40] = 0xABCD;
  server.mapping().tab_input_registers[41] = 0x0102;
  server.Start();

  ClientConfig config;
  config.address = fmt::format("127.0.0.1:{}", server.port());
  config.unitId = 1;
  // Declared after the server so that a failed ASSERT destroys the client first; otherwise the
  // server's destructor would wait for a connection that is still open.
  auto client = std::make_unique<ClientHandler>(io.executor(), config);

  struct Row {
    std::string name;
    std::function<Error(ClientHandler&)> write;  // empty for the read-only tables
    std::function<Result<Bytes>(ClientHandler&)> read;
    Bytes want;
  };
  // Turns an asynchronous operation into a function that starts it and blocks for the outcome. The
  // deduced return type lets it fill both the write and the read column.
  const auto sync = [](auto operation) {
    return [operation](ClientHandler& c) { return c.RunSync(Background(), operation(c)); };
  };
  // Reads start beside the written item where that shows the bit order: coil 5 in a read of 4 to 6
  // is bit 1, so 0x02. The last row reads registers 300 to 424, which no row writes, so 250 zero
  // bytes are expected.
  const std::vector<Row> rows = {
      {"write single coil (5), read coils (1)",
       sync([](ClientHandler& c) { return c.WriteSingleCoil(5, true); }),
       sync([](ClientHandler& c) { return c.ReadCoils(4, 3); }),
       {0x02}},
      {"write multiple coils (15), read coils (1)",
       sync([](ClientHandler& c) {
         // Ten coils take two bytes. 0xCD sets coils 20, 22, 23, 26 and 27, and 0x01 sets coil 28.
         return c.WriteMultipleCoils(20, 10, {0xCD, 0x01});
       }),
       sync([](ClientHandler& c) { return c.ReadCoils(20, 10); }),
       {0xCD, 0x01}},
      {"read discrete inputs (2)",
       nullptr,
       sync([](ClientHandler& c) { return c.ReadDiscreteInputs(0, 12); }),
       {0x08, 0x08}},
      {"write single register (6), read holding registers (3)",
       sync([](ClientHandler& c) { return c.WriteSingleRegister(7, 0xBEEF); }),
       sync([](ClientHandler& c) { return c.ReadHoldingRegisters(7, 1); }),
       {0xBE, 0xEF}},
      {"write multiple registers (16), read holding registers (3)",
       sync([](ClientHandler& c) {
         // Register values are passed as big-endian byte pairs, so register 101 receives 0x1234.
         return c.WriteMultipleRegisters(100, 3, {0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF});
       }),
       sync([](ClientHandler& c) { return c.ReadHoldingRegisters(100, 3); }),
       {0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF}},
      {"read input registers (4)",
       nullptr,
       sync([](ClientHandler& c) { return c.ReadInputRegisters(40, 2); }),
       {0xAB, 0xCD, 0x01, 0x02}},
      {"read the largest block of registers (3)", nullptr,
       sync([](ClientHandler& c) { return c.ReadHoldingRegisters(300, 125); }), Bytes(250)},
  };
  // The rows share one client and one server, so what a row writes stays in the tables for the
  // checks at the end.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.write) {
      const Error err = row.write(*client);
      ASSERT_FALSE(err) << err.Text();
    }
    Result<Bytes> read = row.read(*client);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, row.want);
  }

  // The first address past the table. The request is well formed, so the refusal comes from the
  // server and has to reach the caller as an exception.
  Result<Bytes> refused =
      client->RunSync(Background(), client->ReadHoldingRegisters(LibmodbusServer::kSize, 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "modbus: exception '2' (illegal data address), function '3'");

  client.reset();  // hangs up; the server thread ends
  // The mapping belongs to the server thread while it runs; joining first makes the reads below
  // free of a data race.
  server.Join();
  // Looks into the server's own tables, which would expose a client whose writes and reads were
  // wrong in the same way and so agreed with each other.
  EXPECT_EQ(server.mapping().tab_bits[5], 1);
  EXPECT_EQ(server.mapping().tab_bits[20], 1);
  EXPECT_EQ(server.mapping().tab_bits[21], 0);
  EXPECT_EQ(server.mapping().tab_registers[7], 0xBEEF);
  EXPECT_EQ(server.mapping().tab_registers[101], 0x1234);
}

// Connects a libmodbus client to our server for each test. The test holds the same register map as
// the server, so it can prepare and inspect the tables without going through the protocol.
class LibmodbusClientTest : public ::testing::Test {
 protected:
  LibmodbusClientTest() {
    ServerConfig config;
    config.units = {{1, registers_}};
    server_ = std::make_unique<Server>(io_.io(), config);
    Result<std::uint16_t> port = server_->Listen("127.0.0.1", 0);
    if (!port) throw std::runtime_error(port.error().Text());
    client_ = modbus_new_tcp("127.0.0.1", *port);
    // Selects unit 1, the only unit the server is configured with.
    if (!client_ || modbus_set_slave(client_, 1) != 0 || modbus_connect(client_) != 0) {
      throw std::runtime_error("libmodbus client cannot connect");
    }
  }
  // Runs before the members are destroyed, so the client hangs up while the server still exists.
  ~LibmodbusClientTest() override {
    modbus_close(client_);
    modbus_free(client_);
  }

  // Members are destroyed in reverse order, so the I/O threads, declared first, outlive the server
  // that runs on them.
  IoThreads io_;
  // The tables differ in size; the last holding register is 199, which the exception test relies
  // on.
  std::shared_ptr<RegisterMap> registers_ = std::make_shared<RegisterMap>(RegisterMapSizes{
      .coils = 100, .discreteInputs = 100, .inputRegisters = 100, .holdingRegisters = 200});
  std::unique_ptr<Server> server_;
  modbus_t* client_ = nullptr;
};

TEST_F(LibmodbusClientTest, ReadsAndWritesOurServer) {
  // Set directly because Modbus has no function that writes discrete inputs or input registers.
  registers_->Set(Table::kDiscreteInputs, 2, 1);
  registers_->Set(Table::kInputRegisters, 9, 0x4242);
  using Values = std::vector<std::uint16_t>;
  struct Row {
    std::string name;
    std::function<int(modbus_t*)> write;  // libmodbus' return; empty for read-only tables
    std::function<int(modbus_t*, Values&)> read;
    Values want;
    Table table;
    std::uint16_t address;
  };
  // libmodbus stores one bit per byte, so the bits are widened to 16 bits to share a row type with
  // registers. Captures are by value because the returned function outlives this call.
  const auto readBits = [](auto function, int address, int count) {
    return [=](modbus_t* ctx, Values& out) {
      std::vector<std::uint8_t> bits(count);
      const int rc = function(ctx, address, count, bits.data());
      out.assign(bits.begin(), bits.end());
      return rc;
    };
  };
  // Registers already have the element type of Values, so libmodbus writes straight into the
  // result.
  const auto readRegisters = [](auto function, int address, int count) {
    return [=](modbus_t* ctx, Values& out) {
      out.resize(count);
      return function(ctx, address, count, out.data());
    };
  };
  const std::vector<Row> rows = {
      {"write bit (5), read bits (1)",
       [](modbus_t* ctx) { return modbus_write_bit(ctx, 3, 1); },
       readBits(modbus_read_bits, 2, 3),
       {0, 1, 0},
       Table::kCoils,
       2},
      {"write bits (15), read bits (1)",
       [](modbus_t* ctx) {
         // One array element per bit. Nine bits go past a byte boundary and travel as 0xCD, 0x01,
         // so the server has to unpack a partly filled second byte.
         const std::uint8_t bits[] = {1, 0, 1, 1, 0, 0, 1, 1, 1};
         return modbus_write_bits(ctx, 40, 9, bits);
       },
       readBits(modbus_read_bits, 40, 9),
       {1, 0, 1, 1, 0, 0, 1, 1, 1},
       Table::kCoils,
       40},
      {"read input bits (2)",
       nullptr,
       readBits(modbus_read_input_bits, 1, 3),
       {0, 1, 0},
       Table::kDiscreteInputs,
       1},
      {"write register (6), read registers (3)",
       [](modbus_t* ctx) { return modbus_write_register(ctx, 150, 0xBEEF); },
       readRegisters(modbus_read_registers, 150, 1),
       {0xBEEF},
       Table::kHoldingRegisters,
       150},
      {"write registers (16), read registers (3)",
       [](modbus_t* ctx) {
         // Values are in host order here; libmodbus converts them to big-endian for the wire.
         const std::uint16_t values[] = {1, 0x1234, 0xFFFF};
         return modbus_write_registers(ctx, 10, 3, values);
       },
       readRegisters(modbus_read_registers, 10, 3),
       {1, 0x1234, 0xFFFF},
       Table::kHoldingRegisters,
       10},
      {"read input registers (4)",
       nullptr,
       readRegisters(modbus_read_input_registers, 9, 1),
       {0x4242},
       Table::kInputRegisters,
       9},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.write) {
      // libmodbus returns the number of items written, here 1, 9 or 3, and -1 on failure with the
      // reason in errno.
      ASSERT_GE(row.write(client_), 1) << modbus_strerror(errno);
    }
    Values values;
    ASSERT_EQ(row.read(client_, values), static_cast<int>(row.want.size()))
        << modbus_strerror(errno);
    EXPECT_EQ(values, row.want);
    // Compares the map itself with the expected values from the row's first address on, so data
    // stored at a shifted address is caught even if reads were shifted alike.
    for (std::size_t i = 0; i < row.want.size(); ++i) {
      EXPECT_EQ(registers_->Get(row.table, static_cast<std::uint16_t>(row.address + i)),
                row.want[i]);
    }
  }
}

TEST_F(LibmodbusClientTest, SeesOurExceptions) {
  std::uint16_t values[2];
  // Register 199 exists but 200 does not, so a range that is only partly valid must be refused as
  // a whole. libmodbus reports exception 2 as EMBXILADD.
  EXPECT_EQ(modbus_read_registers(client_, 199, 2, values), -1);
  EXPECT_EQ(errno, EMBXILADD);
  // From here on the server is set to answer with exception 4. Address 0 is valid, so the failure
  // below can only stem from this setting.
  server_->SetFaults({.delay = {}, .dropEvery = 0, .exception = 4});
  EXPECT_EQ(modbus_read_registers(client_, 0, 1, values), -1);
  EXPECT_EQ(errno, EMBXSFAIL);
}

}  // namespace
}  // namespace modbus

#else

// Stands in for the tests above when the library is absent, so the run reports a skip instead of
// silently holding no interoperability test.
TEST(Interop, RequiresLibmodbus) {
  GTEST_SKIP() << "libmodbus was not found when the build was configured (pkg-config libmodbus); "
                  "install libmodbus-dev to run the interoperability tests";
}

#endif
