/*
 * Drives the Modbus TCP server over real loopback sockets. The fixture runs a server on background
 * threads with separate maps for units 1 and 2, and the tests send it encoded or deliberately
 * broken frames through blocking connections. A reply comes back as a decoded frame, and a hang-up
 * as an empty optional, so both outcomes can be compared in the same tables. Tests of the
 * connection limit and of listening build their own servers, as they need other configurations.
 */
#include "modbus/server.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "modbus/errors.h"
#include "modbus/testing/test_support.h"

namespace modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed transaction id lets requests and expected answers come from the same helper, so
// comparing whole ADUs also checks that the server echoes the id and the unit.
Adu MakeAdu(std::uint8_t unitId, Bytes pdu) {
  return Adu{.transactionId = 0x4242, .protocolId = 0, .unitId = unitId, .pdu = std::move(pdu)};
}

class ServerTest : public ::testing::Test {
 protected:
  // Holding registers 0..99, a few of each other table; unit 1 and unit 2 have their own maps.
  ServerTest() {
    registers_->Set(Table::kHoldingRegisters, 0, 0x1111);
    otherUnit_->Set(Table::kHoldingRegisters, 0, 0x2222);
    ServerConfig config;
    config.units = {{1, registers_}, {2, otherUnit_}};
    server_ = std::make_unique<Server>(io_.io(), std::move(config));
    // Port 0 takes any free port, so test runs side by side do not collide.
    base::Result<std::uint16_t> port = server_->Listen("127.0.0.1", 0);
    // A gtest fatal assertion cannot be used in a constructor, so a failed bind is thrown instead.
    if (!port) throw std::runtime_error(port.error().Text());
    port_ = *port;
  }

  // The last coil is 15 and the last holding register 99; the out-of-range rows below are built on
  // these edges.
  static RegisterMapSizes SmallSizes() {
    return {.coils = 16, .discreteInputs = 16, .inputRegisters = 16, .holdingRegisters = 100};
  }

  // Declared before the server, and so destroyed after it: the server goes away while its
  // io_context still exists.
  IoThreads io_;
  std::shared_ptr<RegisterMap> registers_ = std::make_shared<RegisterMap>(SmallSizes());
  std::shared_ptr<RegisterMap> otherUnit_ = std::make_shared<RegisterMap>(SmallSizes());
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, AnswersEachUnitFromItsOwnMap) {
  RawConnection connection(port_);
  struct Row {
    std::uint8_t unit;
    Bytes pdu;
  };
  // An answer is the function, a byte count and the register, high byte first. An exception sets
  // the function's top bit, 0x03 | 0x80 = 0x83, and carries one code.
  const std::vector<Row> rows = {
      {1, {0x03, 0x02, 0x11, 0x11}},
      {2, {0x03, 0x02, 0x22, 0x22}},
      {3, {0x83, 0x0B}},  // no map: gateway target device failed to respond
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.unit));
    std::optional<Adu> response =
        connection.RoundTrip(MakeAdu(row.unit, {0x03, 0x00, 0x00, 0x00, 0x01}));
    ASSERT_TRUE(response);
    EXPECT_EQ(*response, MakeAdu(row.unit, row.pdu));
  }
}

TEST_F(ServerTest, AnswersRequestsItCannotServeWithExceptions) {
  struct Row {
    std::string name;
    Bytes pdu;
    ExceptionCode code;
  };
  // Address 0x63 is 99, so two registers from there need 99 and 100, and 100 does not exist; two
  // coils from 15 likewise need 16. 0x7E asks for 126 registers where the protocol allows 125. A
  // single coil takes 0xFF00 or 0x0000, not 0x0001, and two registers need 4 data bytes, not 2.
  const std::vector<Row> rows = {
      {"unsupported function", {0x2B, 0x0E, 0x01, 0x00}, ExceptionCode::kIllegalFunction},
      {"diagnostics", {0x08, 0x00, 0x00, 0x12, 0x34}, ExceptionCode::kIllegalFunction},
      {"past the holding registers",
       {0x03, 0x00, 0x63, 0x00, 0x02},
       ExceptionCode::kIllegalDataAddress},
      {"past the coils",
       {0x0F, 0x00, 0x0F, 0x00, 0x02, 0x01, 0x03},
       ExceptionCode::kIllegalDataAddress},
      {"zero quantity", {0x01, 0x00, 0x00, 0x00, 0x00}, ExceptionCode::kIllegalDataValue},
      {"126 registers", {0x03, 0x00, 0x00, 0x00, 0x7E}, ExceptionCode::kIllegalDataValue},
      {"coil value", {0x05, 0x00, 0x00, 0x00, 0x01}, ExceptionCode::kIllegalDataValue},
      {"byte count",
       {0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01},
       ExceptionCode::kIllegalDataValue},
      {"truncated read", {0x04, 0x00}, ExceptionCode::kIllegalDataValue},
  };
  RawConnection connection(port_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<Adu> response = connection.RoundTrip(MakeAdu(1, row.pdu));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->pdu, EncodeException(row.pdu[0], static_cast<std::uint8_t>(row.code)));
  }
  // Exceptions leave the connection usable and the map untouched.
  std::optional<Adu> response = connection.RoundTrip(MakeAdu(1, {0x01, 0x00, 0x00, 0x00, 0x10}));
  ASSERT_TRUE(response);
  // Sixteen coils come back in two bytes. Had the refused write from coil 15 been carried out in
  // part, the top bit of the second byte would be set.
  EXPECT_EQ(response->pdu, (Bytes{0x01, 0x02, 0x00, 0x00}));
}

TEST_F(ServerTest, MalformedFrameClosesOnlyItsConnection) {
  const Bytes valid = Encode(MakeAdu(1, {0x03, 0x00, 0x00, 0x00, 0x01}));
  // The valid frame with a header field replaced; with `fill`, followed by as many bytes as the
  // length field says.
  const auto tampered = [&](std::size_t offset, std::uint16_t field, bool fill = false) {
    Bytes frame = valid;
    frame[offset] = static_cast<std::uint8_t>(field >> 8);
    frame[offset + 1] = static_cast<std::uint8_t>(field);
    // The length field also counts the unit id, which is already in the header, hence the minus
    // one: length 255 gives 7 + 255 - 1 = 261 bytes, one more than a Modbus TCP frame may have.
    if (fill) frame.resize(kHeaderSize + field - 1, 0x03);
    return frame;
  };
  struct Row {
    std::string name;
    Bytes frame;
  };
  // Offset 2 is the protocol id and offset 4 the length. Lengths 0 and 1 leave no room for a
  // function code after the unit id, and 255 is the first length above the allowed 254.
  const std::vector<Row> rows = {
      {"length 65535", tampered(4, 0xFFFF)},
      {"length 256", tampered(4, 256)},
      {"length 255, with all its bytes", tampered(4, 255, true)},
      {"length 1", tampered(4, 1)},
      {"length 0", tampered(4, 0)},
      {"protocol id 1", tampered(2, 1)},
  };
  RawConnection bystander(port_);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RawConnection offender(port_);
    offender.Send(row.frame);
    // Empty means that the server hung up. Had it kept waiting for more bytes, Receive would throw
    // after its 20 seconds instead.
    EXPECT_FALSE(offender.Receive());
    std::optional<Adu> response = bystander.RoundTrip(MakeAdu(1, {0x03, 0x00, 0x00, 0x00, 0x01}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->pdu, (Bytes{0x03, 0x02, 0x11, 0x11}));
  }
}

TEST_F(ServerTest, SurvivesGarbage) {
  // A fixed seed, so that a failing run can be repeated with the same bytes.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < 50; ++i) {
    // From 1 byte, too short for a header, up to 1 + 49 * 7 = 344, longer than a whole frame.
    Bytes garbage(1 + i * 7);
    for (auto& b : garbage) b = static_cast<std::uint8_t>(byte(random));
    RawConnection connection(port_);
    connection.Send(garbage);
  }
  RawConnection connection(port_);
  std::optional<Adu> response = connection.RoundTrip(MakeAdu(2, {0x03, 0x00, 0x00, 0x00, 0x01}));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->pdu, (Bytes{0x03, 0x02, 0x22, 0x22}));
}

TEST_F(ServerTest, FaultsMisbehaveOnDemand) {
  const Adu read = MakeAdu(1, {0x03, 0x00, 0x00, 0x00, 0x01});
  const Bytes answer = {0x03, 0x02, 0x11, 0x11};
  struct Row {
    std::string name;
    Faults faults;
    // Per request on one connection: the answer's PDU, or empty when the server hangs up.
    std::vector<std::optional<Bytes>> outcomes;
  };
  // The rows before "drop every 2nd" send three requests, so its first one is answered only if
  // requests are not counted over the server's whole life. A truncated answer still decodes, as
  // its length field matches the shorter PDU; half a frame followed by a close does not, and reads
  // as a hang-up.
  const std::vector<Row> rows = {
      {"no faults", Faults{}, {answer, answer}},
      {"exception", Faults{.delay = {}, .dropEvery = 0, .exception = 6}, {Bytes{0x83, 0x06}}},
      {"drop every 2nd",
       Faults{.delay = {}, .dropEvery = 2, .exception = 0},
       {answer, std::nullopt}},
      {"delay",
       Faults{.delay = std::chrono::milliseconds(50), .dropEvery = 0, .exception = 0},
       {answer}},
      {"truncated", Faults{.response = ResponseFault::kTruncated}, {Bytes{0x03, 0x02, 0x11}}},
      {"close mid-response", Faults{.response = ResponseFault::kCloseMidResponse}, {std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    server_->SetFaults(row.faults);
    // A new connection for each row, as the row before may have ended with the server closing its
    // own.
    RawConnection connection(port_);
    for (const std::optional<Bytes>& outcome : row.outcomes) {
      std::optional<Adu> response = connection.RoundTrip(read);
      ASSERT_EQ(response.has_value(), outcome.has_value());
      if (outcome) {
        EXPECT_EQ(response->pdu, *outcome);
      }
    }
    server_->SetFaults({});
  }
}

TEST(ResponseFault, NamesRoundTripAndUnknownNamesAreRefused) {
  // Lists every enumerator by hand; a new fault has to be added here to be covered.
  for (const ResponseFault fault :
       {ResponseFault::kNone, ResponseFault::kCloseMidResponse, ResponseFault::kWrongTransaction,
        ResponseFault::kTruncated, ResponseFault::kGarbage, ResponseFault::kSilent,
        ResponseFault::kStall}) {
    EXPECT_EQ(ParseResponseFault(ResponseFaultName(fault)), fault);
  }
  EXPECT_EQ(ResponseFaultName(ResponseFault::kCloseMidResponse), "close-mid-response");
  const auto unknown = ParseResponseFault("loud");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "unknown response fault 'loud'");
}

TEST_F(ServerTest, StopClosesTheListenerAndEveryConnection) {
  std::vector<std::unique_ptr<RawConnection>> connections;
  for (int i = 0; i < 3; ++i) connections.push_back(std::make_unique<RawConnection>(port_));
  // A client's connect can return before the server has accepted it, so the count is awaited
  // rather than read once.
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 3; }));
  const std::uint64_t before = server_->RequestCount();
  ASSERT_TRUE(connections[0]->RoundTrip(MakeAdu(1, {0x03, 0x00, 0x00, 0x00, 0x01})));
  EXPECT_EQ(server_->RequestCount(), before + 1);

  server_->Stop();
  for (auto& connection : connections) EXPECT_FALSE(connection->Receive());
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectionCount() == 0; }));
  // The listener closes on the server's strand right after Stop returns.
  EXPECT_TRUE(WaitUntil([&] {
    // Connecting is the probe: the constructor throws once nothing listens on the port, and a
    // success means polling again.
    try {
      RawConnection probe{port_};
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  // Stop does not make the server fresh again; Listen works once per server.
  EXPECT_FALSE(server_->Listen("127.0.0.1", 0));
}

TEST(Server, RefusesConnectionsBeyondItsLimitWithoutDisturbingTheServedOnes) {
  struct Row {
    std::size_t maxConnections;
    std::size_t clients;
    std::size_t served;  // the first ones; the others are refused
  };
  const std::vector<Row> rows = {
      {0, 3, 3},  // no limit
      {1, 3, 1},
      {2, 3, 2},
  };
  const Adu read = MakeAdu(1, {0x03, 0x00, 0x00, 0x00, 0x01});
  const Bytes answer = {0x03, 0x02, 0x00, 0x07};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.maxConnections);
    IoThreads io;
    auto registers = std::make_shared<RegisterMap>();
    registers->Set(Table::kHoldingRegisters, 0, 7);
    Server server(io.io(),
                  {.units = {}, .anyUnit = registers, .maxConnections = row.maxConnections});
    base::Result<std::uint16_t> port = server.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().Text();

    // One client after the other, each once the server has decided on the one before.
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (std::size_t i = 0; i < row.clients; ++i) {
      SCOPED_TRACE(i);
      clients.push_back(std::make_unique<RawConnection>(*port));
      // A refused client still connects, because the server accepts it before hanging up. The
      // refusal shows as a missing answer.
      std::optional<Adu> response = clients.back()->RoundTrip(read);
      ASSERT_EQ(response.has_value(), i < row.served);
      if (response) {
        EXPECT_EQ(response->pdu, answer);
      }
    }
    EXPECT_EQ(server.ConnectionCount(), row.served);
    EXPECT_EQ(server.AcceptedCount(), row.served);
    EXPECT_EQ(server.RefusedCount(), row.clients - row.served);
    // The served clients are asked again after the refusals, which must not have cost them their
    // connections.
    for (std::size_t i = 0; i < row.served; ++i) {
      std::optional<Adu> response = clients[i]->RoundTrip(read);
      ASSERT_TRUE(response) << i;
      EXPECT_EQ(response->pdu, answer);
    }

    // A served client leaving frees its place for a new one.
    clients.front().reset();
    // The server notices the closed socket some time later. With a limit of 1, a client dialling
    // before the count drops to 0 would be refused.
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == row.served - 1; }));
    RawConnection next(*port);
    std::optional<Adu> response = next.RoundTrip(read);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->pdu, answer);
    // With a limit of 1 and three clients, accepted goes from 1 to 2 while refused stays at 2.
    EXPECT_EQ(server.AcceptedCount(), row.served + 1);
    EXPECT_EQ(server.RefusedCount(), row.clients - row.served);
  }
}

TEST(Server, ListenReportsBadAddressesBusyPortsAndASecondCall) {
  IoThreads io;
  ServerConfig config;
  config.anyUnit = std::make_shared<RegisterMap>();
  Server first(io.io(), config);
  base::Result<std::uint16_t> port = first.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port) << port.error().Text();

  Server second(io.io(), config);
  // The first server still holds this port, so the bind fails with the system's own error text.
  base::Result<std::uint16_t> busy = second.Listen("127.0.0.1", *port);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "Address already in use");

  base::Result<std::uint16_t> again = first.Listen("127.0.0.1", 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "modbus: server already listening");

  // A fresh server, so that the address is what gets refused and not a second call. Listen takes
  // an IP address, not a name with a port.
  Server third(io.io(), config);
  base::Result<std::uint16_t> invalid = third.Listen("localhost:1", 0);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "modbus: invalid listen address 'localhost:1'");
}

}  // namespace
}  // namespace modbus
