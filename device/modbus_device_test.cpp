#include "device/modbus_device.h"

#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cmath>
#include <map>
#include <random>
#include <thread>

#include "agentkit/testing/fake_service.h"
#include "agentkit/utils/fixed_errors.h"
#include "agentkit/values/to_value.h"
#include "device/configuration.h"
#include "device/defaults.h"
#include "device/device_metrics.h"
#include "device/io_pool.h"
#include "device/read_plan.h"
#include "device/state_reporter.h"
#include "modbus/testing/simulated_device.h"
#include "modbus/testing/test_support.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using agentkit::testing::FakeService;
using base::Error;
using modbus::SimulatedDevice;
using modbus::Table;
using modbus::WaitUntil;
using ::testing::ElementsAre;

google::protobuf::Struct Configuration(const std::string& address, double slaveId,
                                       const std::string& endianness, double rate) {
  google::protobuf::Struct config;
  auto& fields = *config.mutable_fields();
  fields["address"].set_string_value(address);
  fields["slaveId"].set_number_value(slaveId);
  fields["endianness"].set_string_value(endianness);
  fields["rate"].set_number_value(rate);
  return config;
}

ItemDefinition Property(const std::string& name, agentkit::values::DataType type) {
  return {name, type, {}};
}

// A write request with the value it points to.
struct OwnedWrite {
  std::string name;
  google::protobuf::Value value;
  operator WriteRequest() const { return {name, &value}; }
};

OwnedWrite Write(const std::string& name, double number) {
  OwnedWrite write{name, {}};
  write.value.set_number_value(number);
  return write;
}

OwnedWrite TextWrite(const std::string& name, const std::string& text) {
  OwnedWrite write{name, {}};
  write.value.set_string_value(text);
  return write;
}

// The error of a write; empty when it succeeded.
Error WriteError(Device& device, const OwnedWrite& write) {
  const auto stored = device.WriteProperty(write);
  return stored ? Error() : stored.error();
}

class DeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<ModbusDevice> Make(ClientTimeouts timeouts = {}) {
    return NewDevice(7, service_, base::Context::Background(), pool_.Executor(), timeouts);
  }
  bool HasState(const std::string& status, const std::string& reason) const {
    for (const auto& state : service_->States()) {
      if (state.status == status && state.reason == reason) return true;
    }
    return false;
  }

  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  IoPool pool_;
};

TEST_F(DeviceTest, ConfigurationValuesAreCheckedWhenTheConnectionSettingsChange) {
  struct Row {
    std::string address;
    double slaveId;
    std::string endianness;
    Error expected;
  };
  const Error ok;
  const auto invalid = agentkit::utils::ErrInvalidAddress;
  const std::vector<Row> rows = {
      {"10.0.0.5:502", 1, "Big-Endian", ok},
      {"[::1]:502", 247, "Little-Endian", ok},
      {"10.0.0.5:99999", 1.9, "Big-Endian", ok},
      {"10.0.0.5:502", 257, "Big-Endian", ok},
      {"10.0.0.5", 1, "Big-Endian", invalid},
      {"plc.local:502", 1, "Big-Endian", invalid},
      {"", 1, "Big-Endian", invalid},
      {"::1:502", 1, "Big-Endian", invalid},
      {"10.0.0.5:50x", 1, "Big-Endian", invalid},
      {"10.0.0.5:2147483648", 1, "Big-Endian", invalid},  // beyond 32 bits
      {"10.0.0.5:-2147483648", 1, "Big-Endian", ok},      // refused when connecting
      {"10.0.0.5:502", 0, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 248, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 256, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 1e12, "Big-Endian", ErrInvalidSlaveId},
      {"10.0.0.5:502", 1, "big-endian", ErrInvalidEndianness},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address + " " + std::to_string(row.slaveId) + " " + row.endianness);
    auto device = Make();
    const auto saved =
        device->SaveConfiguration(Configuration(row.address, row.slaveId, row.endianness, 100));
    if (row.expected) {
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error(), row.expected);
      EXPECT_EQ(device->ConfigurationValue().error(), agentkit::utils::ErrConfigNotFound);
    } else {
      ASSERT_TRUE(saved) << saved.error().Text();
      EXPECT_TRUE(*saved);
    }
  }
}

TEST_F(DeviceTest, OnlyChangesAreStored) {
  auto device = Make();
  const auto first = Configuration("10.0.0.5:502", 1, "Big-Endian", 1000);
  EXPECT_TRUE(*device->SaveConfiguration(first));
  EXPECT_FALSE(*device->SaveConfiguration(first));

  auto other = first;
  (*other.mutable_fields())["note"].set_string_value("ignored");
  EXPECT_FALSE(*device->SaveConfiguration(other));
  EXPECT_FALSE(device->ConfigurationValue()->fields().contains("note"));

  auto faster = first;
  (*faster.mutable_fields())["rate"].set_number_value(250);
  EXPECT_FALSE(*device->SaveConfiguration(faster));
  EXPECT_EQ(device->ConfigurationValue()->fields().at("rate").number_value(), 250);

  // A refused change leaves the stored configuration as it was.
  auto broken = faster;
  (*broken.mutable_fields())["endianness"].set_string_value("Middle");
  EXPECT_EQ(device->SaveConfiguration(broken).error(), ErrInvalidEndianness);
  EXPECT_EQ(device->ConfigurationValue()->fields().at("endianness").string_value(), "Big-Endian");
}

TEST_F(DeviceTest, PropertiesSayWhenTheGatewayIsToBeToldTheyOnlyRead) {
  auto device = Make();
  using agentkit::values::DataType;
  // The polling status's own name is accepted and never becomes an item.
  EXPECT_FALSE(*device->SaveProperty(Property("last_poll", DataType::Float64)));
  EXPECT_EQ(device->DeleteProperty("last_poll").Text(), "item last_poll does not exist");

  EXPECT_FALSE(*device->SaveProperty(Property("AO:1", DataType::Uint16)));
  // A read-only item, when added or replaced; not when saved again unchanged.
  EXPECT_TRUE(*device->SaveProperty(Property("AI:0x10", DataType::Int16)));
  EXPECT_FALSE(*device->SaveProperty(Property("AI:0x10", DataType::Int16)));
  EXPECT_TRUE(*device->SaveProperty(Property("AI:0x10", DataType::Uint16)));
  EXPECT_TRUE(service_->Requests().empty());

  EXPECT_EQ(device->SaveProperty(Property("ao:1", DataType::Uint16)).error(), ErrInvalidItemAddr);
  EXPECT_EQ(device->DeleteProperty("AO:9").Text(), "item AO:9 does not exist");
  EXPECT_FALSE(device->DeleteProperty("AO:1"));
}

TEST_F(DeviceTest, IssuesAndState) {
  auto device = Make();
  EXPECT_FALSE(device->AllIssues());
  device->AddIssue("b", Error::New("b broken"));
  EXPECT_EQ(device->AllIssues().Text(), "b broken");
  device->AddIssue("a", Error::New("a broken"));
  EXPECT_EQ(device->AllIssues().Text(), "2 Errors:\n 1: a broken\n 2: b broken");
  device->RemoveIssue("a");
  device->RemoveIssue("a");
  EXPECT_EQ(device->AllIssues().Text(), "b broken");
}

// The gateway is told a state again whenever it differs from what it was told last, also after
// an "online" in between: an issue that comes back is reported again.
TEST_F(DeviceTest, StatesAreComparedWithTheLastReportedOne) {
  StateReporter reporter(7, service_, std::make_shared<DeviceMetrics>(7));
  EXPECT_EQ(reporter.LastReported().status, "offline");
  EXPECT_TRUE(reporter.ReportChange("warning", "b broken"));
  EXPECT_FALSE(reporter.ReportChange("warning", "b broken"));
  EXPECT_TRUE(reporter.ReportOnline());
  EXPECT_FALSE(reporter.ReportOnline());
  EXPECT_TRUE(reporter.ReportChange("warning", "b broken"));
  reporter.Report("warning", "b broken");  // the agent's own reports are always sent
  EXPECT_TRUE(reporter.ReportOnline());
  reporter.RearmOnline();
  EXPECT_TRUE(reporter.ReportOnline());
  std::vector<std::string> sent;
  for (const auto& state : service_->States()) sent.push_back(state.status + " " + state.reason);
  EXPECT_THAT(sent, ElementsAre("warning b broken", "online Active poll", "warning b broken",
                                "warning b broken", "online Active poll", "online Active poll"));
  EXPECT_EQ(reporter.LastReported().status, "online");
}

TEST_F(DeviceTest, ConnectNeedsAUsableConfiguration) {
  auto device = Make({.response = 2s, .idle = 60s});
  EXPECT_EQ(device->Connect(), agentkit::utils::ErrConfigNotFound);

  // Nothing listens on port 1 of loopback: the connection is refused.
  ASSERT_TRUE(*device->SaveConfiguration(Configuration("127.0.0.1:1", 1, "Big-Endian", 100)));
  EXPECT_TRUE(device->Connect());
  EXPECT_FALSE(device->IsPolling());
  EXPECT_FALSE(device->Disconnect());  // never polled: only the (closed) connection
}

TEST_F(DeviceTest, PollsValuesAndReportsOnlineThenOffline) {
  SimulatedDevice plc;
  plc.registers->Set(Table::kHoldingRegisters, 1, 0x1234);
  plc.registers->Set(Table::kCoils, 3, 1);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Little-Endian", 20)));
  ASSERT_FALSE(*device->SaveProperty(Property("AO:1", DataType::Uint16)));
  ASSERT_FALSE(*device->SaveProperty(Property("DO:3", DataType::Boolean)));
  ASSERT_FALSE(device->Connect());
  EXPECT_TRUE(device->IsPolling());

  ASSERT_TRUE(WaitUntil([&] { return service_->Updates().size() >= 3; }));
  const auto update = service_->Updates()[0];
  EXPECT_EQ(update.thing, 7u);
  EXPECT_EQ(update.type, gateway::Delta::READ);
  std::map<std::string, google::protobuf::Value> values(update.deltas.begin(), update.deltas.end());
  EXPECT_EQ(values.at("AO:1").number_value(), 0x3412);  // little-endian: the bytes swapped
  EXPECT_TRUE(values.at("DO:3").bool_value());
  EXPECT_EQ(update.deltas.back().first, "last_poll");
  EXPECT_EQ(values.at("last_poll").struct_value().fields().at("actual_rate").number_value(), 20);
  EXPECT_FALSE(values.at("last_poll").struct_value().fields().contains("error"));

  ASSERT_TRUE(WaitUntil([&] { return HasState("online", "Active poll"); }));
  ASSERT_FALSE(device->Disconnect());
  EXPECT_FALSE(device->IsPolling());
  // Sent before Disconnect returns: afterwards the device no longer uses its sender.
  EXPECT_TRUE(HasState("offline", "Inactive poll"));
  // Reported online once only.
  int online = 0;
  for (const auto& state : service_->States()) online += state.status == "online";
  EXPECT_EQ(online, 1);
}

TEST_F(DeviceTest, ASlaveIdIsReducedToItsLowByte) {
  auto unit44 = std::make_shared<modbus::RegisterMap>();
  unit44->Set(Table::kHoldingRegisters, 0, 44);
  SimulatedDevice plc({{44, unit44}});
  auto device = Make();
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 300, "Big-Endian", 20)));
  ASSERT_FALSE(*device->SaveProperty(Property("AO:0", agentkit::values::DataType::Uint16)));
  ASSERT_FALSE(device->Connect());
  ASSERT_TRUE(WaitUntil([&] { return !service_->Updates().empty(); }));
  EXPECT_EQ(service_->Updates()[0].deltas[0].second.number_value(), 44);
  EXPECT_FALSE(device->Disconnect());
}

TEST_F(DeviceTest, AFailingConnectionWarnsOnceThenGivesUpAfterThirtyRetries) {
  SimulatedDevice plc;
  plc.SetFaults({.dropEvery = 1});
  auto device = Make();
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 0)));
  ASSERT_FALSE(*device->SaveProperty(Property("AO:1", agentkit::values::DataType::Uint16)));
  ASSERT_FALSE(device->Connect());

  ASSERT_TRUE(WaitUntil([&] { return HasState("offline", "Inactive poll"); }));
  const auto states = service_->States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].status, "warning");
  EXPECT_EQ(states[0].reason, "Poll error: modbus: connection closed (trying to reconnect)");
  EXPECT_EQ(states[1].status, "error");
  EXPECT_EQ(states[1].reason, "Poll finished because of modbus: connection closed");
  // 30 failing cycles were reported; the 31st gave up without sending.
  const auto updates = service_->Updates();
  EXPECT_EQ(updates.size(), 30u);
  EXPECT_TRUE(updates.back().deltas.back().second.struct_value().fields().contains("error"));
  EXPECT_TRUE(device->IsPolling());
  EXPECT_FALSE(device->Disconnect());
  EXPECT_FALSE(device->IsPolling());
}

TEST_F(DeviceTest, WritesUseTheFunctionOfTheArea) {
  SimulatedDevice plc;
  auto device = Make();
  using agentkit::values::DataType;
  EXPECT_EQ(WriteError(*device, Write("AO:1", 1)), agentkit::utils::ErrDeviceNotConnected);
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Little-Endian", 1000)));
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, DataType>>{{"AO:1", DataType::Uint16},
                                                     {"AO:2:32", DataType::Uint32},
                                                     {"DO:3", DataType::Boolean},
                                                     {"DO:8:16", DataType::Uint16},
                                                     {"DI:4", DataType::Boolean}}) {
    (void)device->SaveProperty(Property(name, type));
  }
  ASSERT_FALSE(device->Connect());

  EXPECT_FALSE(WriteError(*device, Write("AO:1", 4660)));
  EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, 1), 0x3412);
  EXPECT_FALSE(WriteError(*device, Write("AO:2:32", 0x11223344)));
  EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, 2), 0x4433);
  EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, 3), 0x2211);
  // Several coils are written whole: 256 little-endian is the image 00 01.
  plc.registers->Set(Table::kCoils, 8, 1);
  EXPECT_FALSE(WriteError(*device, Write("DO:8:16", 256)));
  for (std::uint16_t coil = 8; coil < 24; ++coil) {
    EXPECT_EQ(plc.registers->Get(Table::kCoils, coil), coil == 16 ? 1 : 0) << coil;
  }

  OwnedWrite on{"DO:3", {}};
  on.value.set_bool_value(true);
  EXPECT_FALSE(WriteError(*device, on));
  EXPECT_EQ(plc.registers->Get(Table::kCoils, 3), 1);

  EXPECT_EQ(WriteError(*device, Write("DI:4", 1)).Text(), "item DI:4 is read only");
  EXPECT_EQ(WriteError(*device, Write("AO:99", 1)).Text(), "item AO:99 does not exist");
  EXPECT_EQ(WriteError(*device, Write("DO:3", 1)),  // a number is no truth value
            agentkit::utils::ErrInvalidValue);
  EXPECT_FALSE(device->Disconnect());
}

// The "actual_rate" of every cycle's status value, in arrival order.
std::vector<double> ActualRates(const FakeService& service) {
  std::vector<double> rates;
  for (const auto& update : service.Updates()) {
    for (const auto& [name, value] : update.deltas) {
      if (name == "last_poll") {
        rates.push_back(value.struct_value().fields().at("actual_rate").number_value());
      }
    }
  }
  return rates;
}

TEST_F(DeviceTest, CyclesArePacedFromTheirStart) {
  struct Row {
    std::chrono::milliseconds answerDelay;
    double minimumRate, maximumRate;  // of the second cycle's "actual_rate"
  };
  // One item read per cycle: a 300 ms answer leaves a pause, a 1500 ms answer overruns.
  const std::vector<Row> rows = {{300ms, 1000, 1000}, {1500ms, 1500, 4000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answerDelay.count());
    SimulatedDevice plc;
    plc.SetFaults({.delay = row.answerDelay});
    auto service = std::make_shared<FakeService>();
    auto device = NewDevice(7, service, base::Context::Background(), pool_.Executor());
    ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 1000)));
    ASSERT_FALSE(*device->SaveProperty(Property("AO:0", agentkit::values::DataType::Uint16)));
    ASSERT_FALSE(device->Connect());
    ASSERT_TRUE(WaitUntil([&] { return ActualRates(*service).size() >= 2; }));
    const auto rates = ActualRates(*service);
    EXPECT_EQ(rates[0], 1000);  // the first cycle reports the configured rate
    EXPECT_GE(rates[1], row.minimumRate);
    EXPECT_LE(rates[1], row.maximumRate);
    EXPECT_FALSE(device->Disconnect());
  }
}

// Item names of each update, in arrival order.
std::vector<std::vector<std::string>> UpdatedNames(const FakeService& service) {
  std::vector<std::vector<std::string>> all;
  for (const auto& update : service.Updates()) {
    std::vector<std::string> names;
    for (const auto& [name, value] : update.deltas) names.push_back(name);
    all.push_back(names);
  }
  return all;
}

TEST_F(DeviceTest, AnItemTheDeviceRefusesCostsOnlyThatItem) {
  // Two holding registers only: the device refuses AO:2 and AO:3.
  SimulatedDevice plc({}, {.holdingRegisters = 2});
  plc.registers->Set(Table::kHoldingRegisters, 0, 10);
  plc.registers->Set(Table::kHoldingRegisters, 1, 11);
  auto device = Make();
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 0)));
  for (const char* name : {"AO:0", "AO:2", "AO:1", "AO:3"}) {
    ASSERT_FALSE(*device->SaveProperty(Property(name, agentkit::values::DataType::Uint16)));
  }
  ASSERT_FALSE(device->Connect());
  // Well past the 31 cycles after which a failing connection gives up.
  ASSERT_TRUE(WaitUntil([&] { return service_->Updates().size() >= 40; }));
  EXPECT_TRUE(device->IsPolling());
  EXPECT_FALSE(device->Disconnect());

  for (const auto& names : UpdatedNames(*service_)) {
    EXPECT_THAT(names, ElementsAre("AO:0", "AO:1", "last_poll"));
  }
  const auto update = service_->Updates()[0];
  EXPECT_THAT(update.deltas[2].second.struct_value().fields().at("error").string_value(),
              ::testing::HasSubstr("illegal data address"));
  // One warning for the set of failing items, not one per cycle; no give-up.
  const auto states = service_->States();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0].status, "warning");
  EXPECT_EQ(states[0].reason,
            "Read errors: AO:2: modbus: exception '2' (illegal data address), function '3'; "
            "AO:3: modbus: exception '2' (illegal data address), function '3'");
  EXPECT_EQ(states[1].status, "offline");
}

TEST_F(DeviceTest, AnItemThatReadsAgainBringsTheDeviceOnline) {
  SimulatedDevice plc;
  auto device = Make();
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 0)));
  ASSERT_FALSE(*device->SaveProperty(Property("AO:0", agentkit::values::DataType::Uint16)));
  plc.SetFaults({.exception = 2});
  ASSERT_FALSE(device->Connect());
  ASSERT_TRUE(WaitUntil([&] {
    return HasState("warning",
                    "Read error: AO:0: modbus: exception "
                    "'2' (illegal data address), function "
                    "'3'");
  }));
  plc.SetFaults({});
  ASSERT_TRUE(WaitUntil([&] { return HasState("online", "Active poll"); }));
  EXPECT_FALSE(device->Disconnect());
}

TEST_F(DeviceTest, AConnectionFailureEndsTheCycle) {
  SimulatedDevice plc;
  plc.SetFaults({.dropEvery = 1});
  auto device = Make();
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  for (const char* name : {"AO:0", "AO:1"}) {
    ASSERT_FALSE(*device->SaveProperty(Property(name, agentkit::values::DataType::Uint16)));
  }
  ASSERT_FALSE(device->Connect());
  ASSERT_TRUE(WaitUntil([&] { return !service_->Updates().empty(); }));
  EXPECT_FALSE(device->Disconnect());

  // AO:0 failed the connection: AO:1 was not tried in that cycle.
  EXPECT_THAT(UpdatedNames(*service_)[0], ElementsAre("last_poll"));
  const auto update = service_->Updates()[0];
  const auto& status = update.deltas[0].second.struct_value().fields();
  ASSERT_TRUE(status.contains("error"));
  EXPECT_EQ(status.at("error").string_value(), "modbus: connection closed");
  EXPECT_EQ(service_->States()[0].reason,
            "Poll error: modbus: connection closed (trying to reconnect)");
}

google::protobuf::Struct WithGap(google::protobuf::Struct config, double gap) {
  (*config.mutable_fields())["maxReadGap"].set_number_value(gap);
  return config;
}

// Neighbouring items share one request, and their values are reported as single reads report
// them; a merged request the device refuses is read again item by item.
TEST_F(DeviceTest, MergedReadsReportWhatSingleReadsReport) {
  SimulatedDevice plc({}, {.holdingRegisters = 8});
  for (std::uint16_t r = 0; r < 8; ++r) plc.registers->Set(Table::kHoldingRegisters, r, 100 + r);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_TRUE(
      *device->SaveConfiguration(WithGap(Configuration(plc.Address(), 1, "Big-Endian", 1000), 1)));
  for (const auto& [name, type] : std::vector<std::pair<std::string, DataType>>{
           {"AO:0", DataType::Uint16}, {"AO:1:32", DataType::Uint32}, {"AO:4", DataType::Uint16}}) {
    ASSERT_FALSE(*device->SaveProperty(Property(name, type)));
  }
  ASSERT_FALSE(device->Connect());
  ASSERT_TRUE(WaitUntil([&] { return !service_->Updates().empty(); }));
  // One request: registers 0 to 4, the unused register 3 within the gap.
  EXPECT_EQ(plc.Requests(), 1u);

  // AO:7 is refused: the merged request fails, its items are read one by one.
  ASSERT_FALSE(*device->SaveProperty(Property("AO:7:32", DataType::Uint32)));
  // A new gap and rate apply from the next cycle, without reconnecting.
  const auto saved =
      device->SaveConfiguration(WithGap(Configuration(plc.Address(), 1, "Big-Endian", 0), 10));
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
  ASSERT_TRUE(WaitUntil([&] { return service_->Updates().size() >= 3; }));
  EXPECT_FALSE(device->Disconnect());

  const auto first = service_->Updates()[0];
  std::map<std::string, google::protobuf::Value> values(first.deltas.begin(), first.deltas.end());
  EXPECT_THAT(UpdatedNames(*service_)[0], ElementsAre("AO:0", "AO:1:32", "AO:4", "last_poll"));
  EXPECT_EQ(values.at("AO:0").number_value(), 100);
  EXPECT_EQ(values.at("AO:1:32").number_value(), (101 << 16) + 102);
  EXPECT_EQ(values.at("AO:4").number_value(), 104);
  EXPECT_THAT(UpdatedNames(*service_).back(), ElementsAre("AO:0", "AO:1:32", "AO:4", "last_poll"));
  EXPECT_TRUE(HasState("warning",
                       "Read error: AO:7:32: modbus: exception '2' (illegal data "
                       "address), function '3'"));
}

// A merged request reads by address (AO:9 before AO:10); the update still lists values by name.
TEST_F(DeviceTest, MergedValuesAreReportedInTheOrderOfTheirNames) {
  SimulatedDevice plc;
  auto device = Make();
  ASSERT_TRUE(
      *device->SaveConfiguration(WithGap(Configuration(plc.Address(), 1, "Big-Endian", 1000), 0)));
  for (const char* name : {"AO:9", "AO:10", "AO:8"}) {
    ASSERT_FALSE(*device->SaveProperty(Property(name, agentkit::values::DataType::Uint16)));
  }
  ASSERT_FALSE(device->Connect());
  ASSERT_TRUE(WaitUntil([&] { return !service_->Updates().empty(); }));
  EXPECT_FALSE(device->Disconnect());
  EXPECT_EQ(plc.Requests(), 1u);
  EXPECT_THAT(UpdatedNames(*service_)[0], ElementsAre("AO:10", "AO:8", "AO:9", "last_poll"));
}

TEST_F(DeviceTest, ReadsCoverTheWholeLocation) {
  SimulatedDevice plc;
  plc.registers->Set(Table::kHoldingRegisters, 10, 0x0001);
  plc.registers->Set(Table::kHoldingRegisters, 11, 0x0002);
  for (std::uint16_t input : {0, 9, 11}) plc.registers->Set(Table::kDiscreteInputs, input, 1);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  ASSERT_FALSE(*device->SaveProperty(Property("AO:10:32", DataType::Uint32)));
  ASSERT_TRUE(*device->SaveProperty(Property("DI:0:12", DataType::Array)));
  ASSERT_FALSE(device->Connect());
  ASSERT_TRUE(WaitUntil([&] { return !service_->Updates().empty(); }));
  EXPECT_FALSE(device->Disconnect());
  const auto update = service_->Updates()[0];
  std::map<std::string, google::protobuf::Value> values(update.deltas.begin(), update.deltas.end());
  EXPECT_EQ(values.at("AO:10:32").number_value(), 0x00010002);
  // Twelve inputs in two packed bytes, the first input in the low bit of the first byte.
  const auto& bytes = values.at("DI:0:12").list_value();
  ASSERT_EQ(bytes.values_size(), 2);
  EXPECT_EQ(bytes.values(0).number_value(), 0x01);
  EXPECT_EQ(bytes.values(1).number_value(), 0x0A);
}

TEST_F(DeviceTest, WhatCannotBeStoredAsGivenIsRefusedBeforeAnythingIsSent) {
  SimulatedDevice plc;
  for (std::uint16_t r = 0; r < 32; ++r) plc.registers->Set(Table::kHoldingRegisters, r, 0x7777);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, DataType>>{{"AO:0", DataType::Uint16},
                                                     {"AO:1", DataType::Int16},
                                                     {"AO:2:32", DataType::Float32},
                                                     {"AO:4:64", DataType::String},
                                                     {"DO:0", DataType::String},
                                                     {"AO:8:64", DataType::Uint64}}) {
    ASSERT_FALSE(*device->SaveProperty(Property(name, type)));
  }
  // A fixed-size type on a coil count that leaves a byte partly filled cannot be written.
  EXPECT_EQ(device->SaveProperty(Property("DO:0:20", DataType::Int16)).error().Text(),
            "item DO:0:20 is not representable as type int16");
  ASSERT_FALSE(device->Connect());

  struct Row {
    OwnedWrite write;
    std::string error;
  };
  const std::vector<Row> rows = {
      {Write("AO:0", 70000), "invalid value: 70000 is outside uint16 (0..65535)"},
      {Write("AO:0", -1), "invalid value: -1 is outside uint16 (0..65535)"},
      {Write("AO:1", 40000), "invalid value: 40000 is outside int16 (-32768..32767)"},
      {Write("AO:1", 1.5), "invalid value: 1.5 is not a whole number, as int16 holds"},
      {Write("AO:2:32", 1e39),
       "invalid value: 1e+39 is outside float32 (largest magnitude 3.4028235e+38)"},
      {Write("AO:8:64", -1), "invalid value: -1 is outside uint64 (0..18446744073709551615)"},
      {Write("AO:8:64", 2e19), "invalid value: 2e+19 is outside uint64 (0..18446744073709551615)"},
      {TextWrite("AO:4:64", "ninebytes"), "value size exceeds the limit"},
      {TextWrite("DO:0", ""), "invalid value: an empty text or list sets no coil"},
      {Write("AO:0", std::nan("")), "invalid value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.write.name + " " + row.write.value.ShortDebugString());
    EXPECT_EQ(WriteError(*device, row.write).Text(), row.error);
  }
  for (std::uint16_t r = 0; r < 32; ++r) {
    EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, r), 0x7777) << "register " << r;
  }
  EXPECT_FALSE(device->Disconnect());
}

TEST_F(DeviceTest, AWriteReturnsTheValueAsStoredAndTextFillsItsLocation) {
  SimulatedDevice plc;
  // An older, longer text in the location.
  for (std::uint16_t r = 4; r < 8; ++r) plc.registers->Set(Table::kHoldingRegisters, r, 0x4141);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_TRUE(*device->SaveConfiguration(Configuration(plc.Address(), 1, "Big-Endian", 20)));
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, DataType>>{{"AO:0", DataType::Uint16},
                                                     {"AO:2:32", DataType::Float32},
                                                     {"AO:4:64", DataType::String},
                                                     {"AO:8:64", DataType::Int64},
                                                     {"AO:12:64", DataType::Uint64}}) {
    ASSERT_FALSE(*device->SaveProperty(Property(name, type)));
  }
  ASSERT_FALSE(device->Connect());

  using agentkit::values::NativeValue;
  struct Row {
    OwnedWrite write;
    NativeValue stored;
  };
  const std::vector<Row> rows = {
      {Write("AO:0", 65535), NativeValue(std::uint16_t{65535})},
      {Write("AO:2:32", 1.1), NativeValue(static_cast<float>(1.1))},
      {TextWrite("AO:4:64", "hi"), NativeValue(std::string("hi"))},
      {Write("AO:8:64", -2), NativeValue(std::int64_t{-2})},
      {Write("AO:12:64", 9007199254740992.0), NativeValue(std::uint64_t{9007199254740992})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.write.name + " " + row.write.value.ShortDebugString());
    const auto stored = device->WriteProperty(row.write);
    ASSERT_TRUE(stored) << stored.error().Text();
    // Of the item's own kind, and the same value once it travels as a protocol value.
    EXPECT_EQ(stored->kind.index(), row.stored.kind.index());
    EXPECT_EQ(agentkit::values::ToValue(*stored)->ShortDebugString(),
              agentkit::values::ToValue(row.stored)->ShortDebugString());
  }
  EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, 4), 0x6869);
  for (std::uint16_t r = 5; r < 8; ++r)
    EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, r), 0);
  for (std::uint16_t r = 8; r < 12; ++r) {
    EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, r), r < 11 ? 0xFFFF : 0xFFFE);
  }

  // The polling task reads them back as written.
  const auto after = service_->Updates().size();
  ASSERT_TRUE(WaitUntil([&] { return service_->Updates().size() > after; }));
  EXPECT_FALSE(device->Disconnect());
  const auto update = service_->Updates().back();
  std::map<std::string, google::protobuf::Value> values(update.deltas.begin(), update.deltas.end());
  EXPECT_EQ(values.at("AO:4:64").string_value(), "hi");
  EXPECT_EQ(values.at("AO:8:64").number_value(), -2);
  EXPECT_EQ(values.at("AO:12:64").number_value(), 9007199254740992.0);
}

google::protobuf::Struct Sharing(google::protobuf::Struct config) {
  (*config.mutable_fields())["shareConnection"].set_bool_value(true);
  return config;
}

// Devices behind one serial gateway: with sharing on, each polls its own unit over the one
// connection, which stays while any of them is connected; without it, each opens its own.
TEST_F(DeviceTest, DevicesAtOneAddressShareAConnectionWhenTheirConfigurationsSaySo) {
  auto unitOne = std::make_shared<modbus::RegisterMap>();
  auto unitTwo = std::make_shared<modbus::RegisterMap>();
  unitOne->Set(Table::kHoldingRegisters, 1, 1);
  unitTwo->Set(Table::kHoldingRegisters, 1, 2);
  SimulatedDevice gateway({{1, unitOne}, {2, unitTwo}});
  auto connections = std::make_shared<SharedConnections>();
  const auto make = [&](std::uint64_t thing, double unit, bool share) {
    auto device =
        NewDevice(thing, service_, base::Context::Background(), pool_.Executor(), {}, connections);
    const auto config = Configuration(gateway.Address(), unit, "Big-Endian", 20);
    EXPECT_TRUE(*device->SaveConfiguration(share ? Sharing(config) : config));
    EXPECT_FALSE(*device->SaveProperty(Property("AO:1", agentkit::values::DataType::Uint16)));
    return device;
  };
  // The last value each thing reported for AO:1.
  const auto reported = [&](std::uint64_t thing) {
    double value = -1;
    for (const auto& update : service_->Updates()) {
      for (const auto& [name, delta] : update.deltas) {
        if (update.thing == thing && name == "AO:1") value = delta.number_value();
      }
    }
    return value;
  };

  auto first = make(1, 1, true);
  auto second = make(2, 2, true);
  ASSERT_FALSE(first->Connect());
  ASSERT_FALSE(second->Connect());
  ASSERT_TRUE(WaitUntil([&] { return reported(1) == 1 && reported(2) == 2; }));
  EXPECT_EQ(gateway.Connections(), 1u);

  // One leaves; the other goes on polling on the same connection.
  ASSERT_FALSE(first->Disconnect());
  const auto requests = gateway.Requests();
  ASSERT_TRUE(WaitUntil([&] { return gateway.Requests() > requests + 2; }));
  EXPECT_EQ(gateway.Accepted(), 1u);
  // The last one closes it.
  ASSERT_FALSE(second->Disconnect());
  ASSERT_TRUE(WaitUntil([&] { return gateway.Connections() == 0; }));

  // Without the key, a connection per device.
  auto own = make(3, 1, false);
  auto other = make(4, 2, false);
  ASSERT_FALSE(own->Connect());
  ASSERT_FALSE(other->Connect());
  ASSERT_TRUE(WaitUntil([&] { return reported(3) == 1 && reported(4) == 2; }));
  EXPECT_EQ(gateway.Connections(), 2u);
  EXPECT_EQ(gateway.Accepted(), 3u);
  EXPECT_FALSE(own->Disconnect());
  EXPECT_FALSE(other->Disconnect());
}

// On a shared connection, a unit that answers with exceptions, or not at all, is its own
// device's failure: the other device stays online and goes on reporting.
TEST_F(DeviceTest, AFailingUnitOnASharedConnectionCostsOnlyItsOwnDevice) {
  auto served = std::make_shared<modbus::RegisterMap>();
  served->Set(Table::kHoldingRegisters, 1, 1);
  SimulatedDevice gateway({{1, served}, {2, std::make_shared<modbus::RegisterMap>()}});
  gateway.SetFaults({.silentUnit = 2});
  auto connections = std::make_shared<SharedConnections>();
  const ClientTimeouts quick{.response = 300ms};
  const auto make = [&](std::uint64_t thing, double unit) {
    auto device = NewDevice(thing, service_, base::Context::Background(), pool_.Executor(), quick,
                            connections);
    EXPECT_TRUE(*device->SaveConfiguration(
        Sharing(Configuration(gateway.Address(), unit, "Big-Endian", 20))));
    EXPECT_FALSE(*device->SaveProperty(Property("AO:1", agentkit::values::DataType::Uint16)));
    EXPECT_FALSE(device->Connect());
    return device;
  };
  const auto updatesOf = [&](std::uint64_t thing) {
    std::size_t count = 0;
    for (const auto& update : service_->Updates()) count += update.thing == thing;
    return count;
  };
  const auto statesOf = [&](std::uint64_t thing) {
    std::vector<std::string> reasons;
    for (const auto& state : service_->States()) {
      if (state.thing == thing) reasons.push_back(state.status + ": " + state.reason);
    }
    return reasons;
  };

  auto answering = make(1, 1);
  auto silent = make(2, 2);   // its requests time out
  auto refused = make(3, 9);  // no such unit: exception 11
  ASSERT_TRUE(WaitUntil(
      [&] { return statesOf(2).size() >= 1 && statesOf(3).size() >= 1 && updatesOf(2) >= 1; }));
  const std::size_t before = updatesOf(1);
  ASSERT_TRUE(WaitUntil([&] { return updatesOf(1) >= before + 5; }));

  EXPECT_THAT(statesOf(1), ElementsAre("online: Active poll"));
  // The silent unit is asked again only every 30 s, and its timeout left the connection open.
  EXPECT_EQ(statesOf(2)[0],
            "warning: Poll error: modbus: request timed out (not answering: asked again every "
            "30 s)");
  EXPECT_EQ(updatesOf(2), 1u);
  EXPECT_EQ(gateway.Accepted(), 1u);
  EXPECT_THAT(statesOf(3)[0],
              ::testing::HasSubstr("warning: Read error: AO:1: modbus: exception '11'"));
  for (auto* device : {&answering, &silent, &refused}) EXPECT_FALSE((*device)->Disconnect());
}

// Merged reads cut each property out of one answer: whatever the registers hold and whatever the
// byte order, a device that merges (a gap of 10) reports exactly what one reading each property
// alone reports.
TEST_F(DeviceTest, MergedAndSingleReadsReportTheSameValues) {
  using agentkit::values::DataType;
  SimulatedDevice plc;
  std::mt19937 random(20261216);
  for (std::uint16_t address = 0; address < 100; ++address) {
    plc.registers->Set(Table::kCoils, address, random() % 2);
    plc.registers->Set(Table::kDiscreteInputs, address, random() % 2);
    plc.registers->Set(Table::kInputRegisters, address, static_cast<std::uint16_t>(random()));
    plc.registers->Set(Table::kHoldingRegisters, address, static_cast<std::uint16_t>(random()));
  }
  const std::vector<std::pair<std::string, DataType>> properties = {
      {"DO:3", DataType::Boolean},    {"DO:5:8", DataType::Uint8},
      {"DO:16:16", DataType::Int16},  {"DO:40:64", DataType::Int64},
      {"DI:0:32", DataType::Int32},   {"DI:33:24", DataType::Array},
      {"AI:0", DataType::Int16},      {"AI:1:32", DataType::Float32},
      {"AI:3:64", DataType::Float64}, {"AI:9:64", DataType::Int64},
      {"AI:20:64", DataType::String}, {"AI:30.7", DataType::Boolean},
      {"AO:0", DataType::Uint16},     {"AO:2:32", DataType::Uint32},
      {"AO:4:64", DataType::Uint64},  {"AO:9:48", DataType::String},
      {"AO:12.3", DataType::Boolean}, {"AO:12.15", DataType::Boolean},
      {"AO:14", DataType::Int8},      {"AO:25:32", DataType::Float32},
      {"AO:40:48", DataType::Array},
  };
  // The values of the first update of `thing`, each as its text, without the polling status.
  const auto firstValues = [&](std::uint64_t thing) {
    std::map<std::string, std::string> values;
    for (const auto& update : service_->Updates()) {
      if (update.thing != thing) continue;
      for (const auto& [name, value] : update.deltas) {
        if (name != "last_poll") values[name] = value.ShortDebugString();
      }
      break;
    }
    return values;
  };
  std::uint64_t thing = 0;
  for (const std::string order : {"Big-Endian", "Little-Endian", "BADC", "CDAB"}) {
    SCOPED_TRACE(order);
    std::vector<std::shared_ptr<ModbusDevice>> devices;
    for (const bool merged : {false, true}) {
      auto device = NewDevice(++thing, service_, base::Context::Background(), pool_.Executor());
      auto config = Configuration(plc.Address(), 1, order, 1000);
      if (merged) (*config.mutable_fields())["maxReadGap"].set_number_value(10);
      ASSERT_TRUE(device->SaveConfiguration(config));
      for (const auto& [name, type] : properties) {
        ASSERT_TRUE(device->SaveProperty(Property(name, type))) << name;
      }
      ASSERT_FALSE(device->Connect());
      devices.push_back(device);
    }
    ASSERT_TRUE(WaitUntil([&] {
      return firstValues(thing - 1).size() == properties.size() &&
             firstValues(thing).size() == properties.size();
    }));
    EXPECT_EQ(firstValues(thing - 1), firstValues(thing));
    for (const auto& device : devices) EXPECT_FALSE(device->Disconnect());
  }
  // A gap of 10 merges these properties into far fewer requests than one each.
  ItemMap items;
  for (const auto& [name, type] : properties) items.emplace(name, *NewItem(name, type));
  EXPECT_LE(PlanReads(items, 10).size(), properties.size() / 2);
}

}  // namespace
}  // namespace device
