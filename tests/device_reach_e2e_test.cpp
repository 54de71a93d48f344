// Devices far away and behind converters, end to end with the real binary: several read requests
// on the wire at once, RTU frames over TCP, and property names counted from 1.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "modbus/testing/test_support.h"
#include "tests/support/properties_fixture.h"

namespace tests {

namespace {

using modbus::Faults;
using modbus::Framing;
using modbus::RequestRecord;
using modbus::ServerConfig;
using modbus::Table;

constexpr int kUint16 = 6;
constexpr int kFloat32 = 11;
constexpr int kBoolean = 10;

// Every answer comes this late, each on its own: a device far away that takes several requests.
constexpr std::chrono::milliseconds kFarAway{100};

ServerConfig Concurrent() {
  ServerConfig config;
  config.concurrent = true;
  return config;
}

ServerConfig Rtu() {
  ServerConfig config;
  config.framing = Framing::kRtu;
  return config;
}

class DeviceReachEndToEnd : public PropertiesEndToEnd {
 protected:
  // Twenty holding registers too far apart to merge, register i * 1000 holding 100 + i.
  static std::vector<Property> Scattered(SimulatedDevice& device) {
    std::vector<Property> properties;
    for (int i = 0; i < 20; ++i) {
      const auto address = static_cast<std::uint16_t>(i * 1000);
      device.registers->Set(Table::kHoldingRegisters, address, static_cast<std::uint16_t>(100 + i));
      properties.push_back({fmt::format("AO:{}", address), kUint16});
    }
    return properties;
  }
  // The length of `thing`'s cycles as it reports them: the third cycle's, past the first dial.
  int CycleMs(std::uint64_t thing) {
    std::uint64_t after = 0;
    std::optional<ValueReceived> status;
    for (int cycle = 0; cycle < 3; ++cycle) {
      status = ValueAfter(thing, "last_poll", after);
      if (!status) return -1;
      after = gateway_->LastSequence();
    }
    return status->value["actual_rate"].get<int>();
  }
};

// The same twenty unmergeable properties on two devices that answer each request 100 ms late:
// with four requests in flight at most four are ever unanswered and every value is right, and
// the cycle is far shorter than one request at a time makes it.
TEST_F(DeviceReachEndToEnd, SeveralRequestsInFlightShortenTheCycleOfADeviceFarAway) {
  SimulatedDevice pipelined({}, {}, Concurrent());
  SimulatedDevice oneByOne({}, {}, Concurrent());
  pipelined.SetFaults({.delay = kFarAway});
  oneByOne.SetFaults({.delay = kFarAway});
  Connect(1, pipelined, Scattered(pipelined), "Big-Endian", {{"maxRequestsInFlight", 4}});
  Connect(2, oneByOne, Scattered(oneByOne));
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(ValueIs(1, fmt::format("AO:{}", i * 1000), 100 + i));
    EXPECT_TRUE(ValueIs(2, fmt::format("AO:{}", i * 1000), 100 + i));
  }
  const int pipelinedMs = CycleMs(1);
  const int oneByOneMs = CycleMs(2);
  EXPECT_EQ(pipelined.MostUnanswered(), 4u);
  EXPECT_EQ(oneByOne.MostUnanswered(), 1u);
  EXPECT_EQ(pipelined.Accepted(), 1u);
  // Five round trips against twenty, measured alike by the agent itself.
  EXPECT_LT(pipelinedMs * 2, oneByOneMs) << pipelinedMs << " ms against " << oneByOneMs << " ms";
}

// A shared line carries one request at a time, and RTU frames carry no transaction id: several
// in flight are refused with either, saying why, and nothing is stored.
TEST_F(DeviceReachEndToEnd, SeveralRequestsInFlightAreRefusedOnALineOfOneRequestAtATime) {
  SimulatedDevice device;
  Execute(gatewaysim::ThingCommand(1));
  struct Row {
    nlohmann::json keys;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {{{"maxRequestsInFlight", 4}, {"shareConnection", true}},
       "maxRequestsInFlight 4 cannot go with shareConnection true: a shared line carries one "
       "request at a time"},
      {{{"maxRequestsInFlight", 4}, {"framing", "rtu"}},
       "maxRequestsInFlight 4 cannot go with framing \"rtu\": RTU frames carry no transaction id, "
       "so their line carries one request at a time"},
  };
  for (const Row& row : rows) {
    nlohmann::json config = Settings(device);
    config.update(row.keys);
    const auto refused = Execute(gatewaysim::ConfigCommand(1, config));
    EXPECT_EQ(refused.status, "FAILURE");
    EXPECT_EQ(refused.message, row.refusal);
  }
  const auto noConfig = Execute(gatewaysim::ActionCommand(1, "connect", "on"));
  EXPECT_EQ(noConfig.status, "FAILURE");
}

// A serial device behind a transparent converter: every area read (two registers merged into
// one request) and written in RTU frames, one request at a time on one connection.
TEST_F(DeviceReachEndToEnd, AnRtuDeviceIsReadAndWrittenInEveryArea) {
  SimulatedDevice device({}, {}, Rtu());
  device.registers->Set(Table::kHoldingRegisters, 0, 11);
  device.registers->Set(Table::kHoldingRegisters, 1, 22);
  device.registers->Set(Table::kInputRegisters, 5, 55);
  device.registers->Set(Table::kDiscreteInputs, 3, 1);
  Connect(1, device,
          {{"AO:0", kUint16},
           {"AO:1", kUint16},
           {"AO:10:32", kFloat32},
           {"AI:5", kUint16},
           {"DO:2", kBoolean},
           {"DI:3", kBoolean}},
          "Big-Endian", {{"framing", "rtu"}, {"maxReadGap", 0}});
  EXPECT_TRUE(ValueIs(1, "AO:0", 11));
  EXPECT_TRUE(ValueIs(1, "AO:1", 22));
  EXPECT_TRUE(ValueIs(1, "AI:5", 55));
  EXPECT_TRUE(ValueIs(1, "DO:2", false));
  EXPECT_TRUE(ValueIs(1, "DI:3", true));
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:1", 4242)).status, "SUCCESS");
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:10:32", 2.5)).status, "SUCCESS");
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "DO:2", true)).status, "SUCCESS");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 1), 4242);
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 10), 0x4020);  // 2.5f, high word
  EXPECT_EQ(device.registers->Get(Table::kCoils, 2), 1);
  const std::uint64_t after = gateway_->LastSequence();
  EXPECT_TRUE(ValueIs(1, "AO:1", 4242, after));
  EXPECT_TRUE(ValueIs(1, "AO:10:32", 2.5, after));
  EXPECT_TRUE(ValueIs(1, "DO:2", true, after));
  // The merged pair went as one request of two registers.
  bool merged = false;
  for (const RequestRecord& request : device.RecordedRequests()) {
    merged = merged || (request.function == 3 && request.address == 0 && request.quantity == 2);
  }
  EXPECT_TRUE(merged);
  EXPECT_EQ(device.Overlaps(), 0u);
  EXPECT_EQ(device.Accepted(), 1u);
}

// An answer whose CRC is spoiled fails its request in that cycle alone; the next cycle reads
// again on the same connection.
TEST_F(DeviceReachEndToEnd, ABadCrcFailsOneCyclesRequestAndTheNextReadsOnTheSameConnection) {
  SimulatedDevice device({}, {}, Rtu());
  device.registers->Set(Table::kHoldingRegisters, 7, 77);
  Connect(1, device, {{"AO:7", kUint16}}, "Big-Endian", {{"framing", "rtu"}});
  ASSERT_TRUE(ValueIs(1, "AO:7", 77));
  device.SetFaults({.badCrcEvery = 4});
  const auto warning = gateway_->WaitFor(gatewaysim::IsState(1, "warning"), kWait);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->As<StateReceived>()->reason,
            "Read error: AO:7: modbus: answer CRC does not match");
  EXPECT_TRUE(ValueIs(1, "AO:7", 77, warning->sequence));
  EXPECT_TRUE(StateAfter(1, "online", warning->sequence));
  EXPECT_EQ(device.Accepted(), 1u);
}

// Register numbers as the manual prints them: AO:1 is the register at address 0, reads and writes
// go to address 0 on the wire, and AO:0 is refused.
TEST_F(DeviceReachEndToEnd, NamesCountedFromOneReachTheAddressBelow) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 0, 1234);
  device.registers->Set(Table::kHoldingRegisters, 1, 5678);
  Connect(1, device, {{"AO:1", kUint16}}, "Big-Endian", {{"addressBase", 1}});
  EXPECT_TRUE(ValueIs(1, "AO:1", 1234));
  const auto refused = Execute(gatewaysim::PropertyCommand(1, "AO:0", kUint16));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message, "item AO:0 starts at 0, but the device counts from 1 (addressBase 1)");
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:1", 777)).status, "SUCCESS");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 0), 777);
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 1), 5678);
  for (const RequestRecord& request : device.RecordedRequests()) {
    EXPECT_EQ(request.address, 0) << "function " << int(request.function);
  }
}

}  // namespace
}  // namespace tests
