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

#include "agentkit/utils/fixed_errors.h"
#include "agentkit/values/to_value.h"
#include "base/testing/held_port.h"
#include "device/configuration.h"
#include "device/device_metrics.h"
#include "device/errors.h"
#include "device/io_pool.h"
#include "device/read_plan.h"
#include "device/state_reporter.h"
#include "device/testing/configurations.h"
#include "device/testing/fake_sink.h"
#include "modbus/testing/simulated_device.h"
#include "modbus/testing/test_support.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using base::Error;
using device::testing::Configuration;
using device::testing::FakeSink;
using modbus::SimulatedDevice;
using modbus::Table;
using modbus::WaitUntil;
using ::testing::ElementsAre;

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

Error WriteError(Device& device, const OwnedWrite& write) { return device.Write(write); }

Error Configure(Device& device, const google::protobuf::Struct& config, bool gatewayReady = false) {
  return device.Configure(&config, gatewayReady);
}

// The failure of an action; a refused one as an error with its output.
Error ActionError(const ActionOutcome& outcome) {
  if (outcome.status == ActionStatus::Rejected) return Error::New(outcome.output);
  return outcome.failure;
}
Error Connected(Device& device) { return ActionError(device.Connect()); }
Error Disconnected(Device& device) { return ActionError(device.Disconnect()); }

class DeviceTest : public ::testing::Test {
 protected:
  std::shared_ptr<ModbusDevice> Make(ClientTimeouts timeouts = {}) {
    return NewDevice(7, sink_, base::Context::Background(), pool_.Executor(), timeouts);
  }
  bool HasState(const std::string& status, const std::string& reason) const {
    for (const auto& state : sink_->States()) {
      if (state.status == status && state.reason == reason) return true;
    }
    return false;
  }
  std::vector<std::string> States() const {
    std::vector<std::string> states;
    for (const auto& state : sink_->States()) states.push_back(state.status + ": " + state.reason);
    return states;
  }

  std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
  IoPool pool_;
};

TEST_F(DeviceTest, ARegisteredDeviceIsOffline) {
  Make()->Register();
  EXPECT_THAT(States(), ElementsAre("offline: "));
}

TEST_F(DeviceTest, AConfigurationLackingAKeyIsRefusedAndNothingIsStored) {
  auto device = Make();
  EXPECT_EQ(device->Configure(nullptr, false), ErrAddressNotFound);
  google::protobuf::Struct partial;
  (*partial.mutable_fields())["address"].set_string_value("10.0.0.5:502");
  (*partial.mutable_fields())["endianness"].set_string_value("Big-Endian");
  EXPECT_EQ(Configure(*device, partial), ErrSlaveIdNotFound);
  EXPECT_EQ(Configure(*device, Configuration("10.0.0.5:502", 1, "Middle", 100)),
            ErrInvalidEndianness);
  EXPECT_EQ(Connected(*device).Text(), "configuration not found");
}

// A new configuration reconnects the device only when its connection settings changed, the
// gateway link is ready, its connect action succeeded and none of its properties has an issue.
TEST_F(DeviceTest, ANewConfigurationReconnectsOnlyWhenEverythingAllows) {
  using agentkit::values::DataType;
  struct Row {
    std::string name;
    bool ready, connected, changed, issue;
    bool reconnects;
  };
  const std::vector<Row> rows = {
      {"everything allows", true, true, true, false, true},
      {"link initialising", false, true, true, false, false},
      {"never connected", true, false, true, false, false},
      {"only the rate changed", true, true, false, false, false},
      {"an item has an issue", true, true, true, true, false},
  };
  const std::string applying = "warning: Applying new configuration: reconnecting";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SimulatedDevice plc, moved;
    auto sink = std::make_shared<FakeSink>();
    auto device = NewDevice(7, sink, base::Context::Background(), pool_.Executor());
    ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 1000)));
    ASSERT_FALSE(device->Define(Property("AO:0", DataType::Uint16)));
    if (row.connected) {
      ASSERT_FALSE(Connected(*device));
      ASSERT_TRUE(WaitUntil([&] {
        const auto states = sink->States();
        return !states.empty() && states.back().status == "online";
      }));
    }
    if (row.issue) {
      ASSERT_TRUE(device->Define(Property("AO:1:24", DataType::Uint16)));
    }
    const std::size_t before = sink->States().size();

    const auto next = row.changed ? Configuration(moved.Address(), 1, "Big-Endian", 1000)
                                  : Configuration(plc.Address(), 1, "Big-Endian", 500);
    EXPECT_FALSE(Configure(*device, next, row.ready));
    std::vector<std::string> after;
    for (std::size_t i = before; i < sink->States().size(); ++i) {
      after.push_back(sink->States()[i].status + ": " + sink->States()[i].reason);
    }
    if (row.reconnects) {
      // The old polling task said goodbye before the new connection opened (whose first cycle
      // may already have said "online").
      ASSERT_GE(after.size(), 2u);
      EXPECT_EQ(after[0], applying);
      EXPECT_EQ(after[1], "offline: Inactive poll");
      ASSERT_TRUE(WaitUntil([&] { return moved.Accepted() == 1; }));
      EXPECT_TRUE(device->IsPolling());
    } else {
      EXPECT_THAT(after, ::testing::Not(::testing::Contains(applying)));
      EXPECT_EQ(moved.Accepted(), 0u);
    }
    EXPECT_FALSE(device->Close());
  }
}

TEST_F(DeviceTest, AFailedReconnectionIsReportedAndReturned) {
  SimulatedDevice plc;
  base::testing::HeldPort closed;
  auto device = Make({.response = 2s, .idle = 60s});
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  ASSERT_FALSE(Connected(*device));
  const Error err = Configure(
      *device, Configuration("127.0.0.1:" + std::to_string(closed.Port()), 1, "Big-Endian", 1000),
      /*gatewayReady=*/true);
  ASSERT_TRUE(err);
  const auto last = sink_->States().back();
  EXPECT_EQ(last.status, "error");
  EXPECT_EQ(err.Text(),
            "configuration applied but an error occurred while reconnecting; " + last.reason);
  EXPECT_FALSE(device->IsPolling());
  EXPECT_FALSE(device->Close());
}

TEST_F(DeviceTest, PropertyIssuesAreRecordedClearedAndWarnedAboutWhileInactive) {
  using agentkit::values::DataType;
  auto device = Make();
  EXPECT_EQ(device->Define(Property("AO:1:24", DataType::Uint16)), ErrInvalidQuantity);
  EXPECT_EQ(States().back(), "warning: Inactive poll: invalid bits quantity");
  EXPECT_EQ(device->Define(Property("DO:0:20", DataType::Int16)).Text(),
            "item DO:0:20 is not representable as type int16");
  EXPECT_EQ(States().back(),
            "warning: Inactive poll: 2 Errors:\n 1: invalid bits quantity\n 2: item DO:0:20 is "
            "not representable as type int16");

  // Fixed: its issue goes; the other one still warns, with its text unchanged.
  EXPECT_FALSE(device->Define(Property("DO:0:20", DataType::Array)));
  EXPECT_EQ(States().back(), "warning: Inactive poll: invalid bits quantity");
  // Deleted: nothing is left to warn about.
  const std::size_t before = States().size();
  device->Delete("AO:1:24");
  device->Delete("AO:9");  // a property the device does not have
  EXPECT_EQ(States().size(), before);

  // A polling device records an issue without the inactive warning.
  SimulatedDevice plc;
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  ASSERT_FALSE(Connected(*device));
  const std::size_t connected = States().size();
  EXPECT_TRUE(device->Define(Property("ao:1", DataType::Uint16)));
  for (std::size_t i = connected; i < States().size(); ++i) {
    EXPECT_THAT(States()[i], ::testing::Not(::testing::HasSubstr("Inactive poll")));
  }
  EXPECT_FALSE(Disconnected(*device));
}

// The gateway is asked to mark a property read-only when it is new or its type changed; a
// declaration of the same type, whatever its limits or attributes, keeps the item without asking.
TEST_F(DeviceTest, AReadOnlyPropertyIsAnnouncedWhenAddedOrItsTypeChanges) {
  using agentkit::values::DataType;
  auto device = Make();
  google::protobuf::Value zero;
  zero.set_number_value(0);
  google::protobuf::Value hundred;
  hundred.set_number_value(100);
  google::protobuf::Struct scaled;
  (*scaled.mutable_fields())["scale"].set_number_value(0.1);
  struct Row {
    ItemDefinition definition;
    bool announced;
  };
  const std::vector<Row> rows = {
      // The polling status's own name is accepted and never becomes an item.
      {Property("last_poll", DataType::Float64), false},
      {Property("AO:1", DataType::Uint16), false},
      {Property("AI:0x10", DataType::Int16), true},
      {Property("AI:0x10", DataType::Int16), false},  // unchanged
      {{"AI:0x10", DataType::Int16, {.minimum = &zero}}, false},
      {{"AI:0x10", DataType::Int16, {.minimum = &zero, .maximum = &hundred}}, false},
      {{"AI:0x10", DataType::Int16, {.attributes = &scaled}}, false},
      {Property("AI:0x10", DataType::Uint16), true},
      {Property("DI:3", DataType::Boolean), true},
      {{"DI:3", DataType::Boolean, {.maximum = &hundred}}, false},
      {Property("DI:3", DataType::Boolean), false},
      {{"DI:3:8", DataType::Uint8, {.maximum = &hundred}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.definition.name);
    const std::size_t before = sink_->Announcements().size();
    EXPECT_FALSE(device->Define(row.definition));
    const auto announcements = sink_->Announcements();
    ASSERT_EQ(announcements.size(), before + (row.announced ? 1 : 0));
    if (row.announced) {
      EXPECT_EQ(announcements.back(), (FakeSink::Announcement{7, row.definition.name}));
    }
  }
  EXPECT_EQ(device->Define(Property("ao:1", DataType::Uint16)), ErrInvalidItemAddr);
}

// Bounds that exclude every value are refused at definition by a device that enforces them, and
// recorded as the property's issue; a device that does not enforce them takes them as they are.
TEST_F(DeviceTest, AMinimumAboveTheMaximumIsRefusedWhereLimitsAreEnforced) {
  using agentkit::values::DataType;
  google::protobuf::Value ten;
  ten.set_number_value(10);
  google::protobuf::Value five;
  five.set_number_value(5);
  const ItemDefinition inverted{"AO:2", DataType::Uint16, {.minimum = &ten, .maximum = &five}};
  const ItemDefinition ordered{"AO:2", DataType::Uint16, {.minimum = &five, .maximum = &ten}};
  const std::string refusal = "property AO:2: invalid minimum 10: want at most the maximum 5";
  for (const bool enforcing : {true, false}) {
    SCOPED_TRACE(enforcing ? "enforcing" : "trusting");
    auto device = Make();
    auto config = Configuration("127.0.0.1:502", 1, "Big-Endian", 1000);
    (*config.mutable_fields())["enforceLimits"].set_bool_value(enforcing);
    ASSERT_FALSE(Configure(*device, config));
    const std::size_t before = States().size();
    EXPECT_EQ(device->Define(inverted).Text(), enforcing ? refusal : "");
    ASSERT_EQ(States().size(), before + (enforcing ? 1 : 0));
    if (enforcing) {
      EXPECT_EQ(States().back(), "warning: Inactive poll: " + refusal);
    }
    // Fixed, the issue goes: nothing is left to warn about.
    const std::size_t fixed = States().size();
    EXPECT_FALSE(device->Define(ordered));
    EXPECT_EQ(States().size(), fixed);
  }
}

// The gateway is told a state again whenever it differs from what it was told last, also after
// an "online" in between: an issue that comes back is reported again.
TEST_F(DeviceTest, StatesAreComparedWithTheLastReportedOne) {
  StateReporter reporter(7, sink_, std::make_shared<DeviceMetrics>(7));
  EXPECT_FALSE(reporter.ReportChange("offline", ""));  // where every device starts
  EXPECT_TRUE(reporter.ReportChange("warning", "b broken"));
  EXPECT_FALSE(reporter.ReportChange("warning", "b broken"));
  EXPECT_TRUE(reporter.ReportOnline());
  EXPECT_FALSE(reporter.ReportOnline());
  EXPECT_TRUE(reporter.ReportChange("warning", "b broken"));
  reporter.Report("warning", "b broken");  // a command's own reports are always sent
  EXPECT_TRUE(reporter.ReportOnline());
  reporter.RearmOnline();
  EXPECT_TRUE(reporter.ReportOnline());
  EXPECT_THAT(States(),
              ElementsAre("warning: b broken", "online: Active poll", "warning: b broken",
                          "warning: b broken", "online: Active poll", "online: Active poll"));
}

TEST_F(DeviceTest, ConnectAndDisconnectActionsSayWhatHappened) {
  using agentkit::values::DataType;
  SimulatedDevice plc;
  base::testing::HeldPort closed;
  auto device = Make({.response = 2s, .idle = 60s});
  const auto expect = [&](const ActionOutcome& outcome, ActionStatus status,
                          const std::string& output) {
    EXPECT_EQ(outcome.status, status) << outcome.output;
    EXPECT_EQ(outcome.output, output);
    EXPECT_EQ(outcome.failure.Text(), status == ActionStatus::Failure ? output : "");
    if (status == ActionStatus::Failure) {
      EXPECT_EQ(States().back(), "error: " + output);
    }
  };
  expect(device->Disconnect(), ActionStatus::Rejected,
         "Device already disconnected: inactive polling");
  expect(device->Connect(), ActionStatus::Failure, "configuration not found");

  // A dial refused: the device does not poll.
  ASSERT_FALSE(Configure(
      *device, Configuration("127.0.0.1:" + std::to_string(closed.Port()), 1, "Big-Endian", 100)));
  const ActionOutcome refused = device->Connect();
  EXPECT_EQ(refused.status, ActionStatus::Failure);
  EXPECT_FALSE(device->IsPolling());

  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 100)));
  ASSERT_FALSE(device->Define(Property("AO:0", DataType::Uint16)));
  expect(device->Connect(), ActionStatus::Success, "Device connected");
  EXPECT_TRUE(device->IsPolling());
  ASSERT_TRUE(WaitUntil([&] { return plc.Accepted() == 1u; }));
  expect(device->Connect(), ActionStatus::Rejected, "Device already connected: active polling");
  expect(device->Disconnect(), ActionStatus::Success, "Device disconnected");
  EXPECT_FALSE(device->IsPolling());

  // An issue keeps the device from connecting.
  ASSERT_TRUE(device->Define(Property("AO:1:24", DataType::Uint16)));
  expect(device->Connect(), ActionStatus::Failure,
         "unable to connect; please, update or remove the wrong items and try to connect again: "
         "invalid bits quantity");
  EXPECT_EQ(plc.Accepted(), 1u);  // not dialled again
  EXPECT_FALSE(device->Close());
}

TEST_F(DeviceTest, PollsValuesAndReportsOnlineThenOffline) {
  SimulatedDevice plc;
  plc.registers->Set(Table::kHoldingRegisters, 1, 0x1234);
  plc.registers->Set(Table::kCoils, 3, 1);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Little-Endian", 20)));
  ASSERT_FALSE(device->Define(Property("AO:1", DataType::Uint16)));
  ASSERT_FALSE(device->Define(Property("DO:3", DataType::Boolean)));
  ASSERT_FALSE(Connected(*device));
  EXPECT_TRUE(device->IsPolling());

  ASSERT_TRUE(WaitUntil([&] { return sink_->Updates().size() >= 3; }));
  const auto update = sink_->Updates()[0];
  EXPECT_EQ(update.thing, 7u);
  std::map<std::string, google::protobuf::Value> values(update.deltas.begin(), update.deltas.end());
  EXPECT_EQ(values.at("AO:1").number_value(), 0x3412);  // little-endian: the bytes swapped
  EXPECT_TRUE(values.at("DO:3").bool_value());
  EXPECT_EQ(update.deltas.back().first, "last_poll");
  EXPECT_EQ(values.at("last_poll").struct_value().fields().at("actual_rate").number_value(), 20);
  EXPECT_FALSE(values.at("last_poll").struct_value().fields().contains("error"));

  ASSERT_TRUE(WaitUntil([&] { return HasState("online", "Active poll"); }));
  ASSERT_FALSE(Disconnected(*device));
  EXPECT_FALSE(device->IsPolling());
  // Sent before Disconnect returns: afterwards the device no longer uses its sender.
  EXPECT_TRUE(HasState("offline", "Inactive poll"));
  // Reported online once only.
  int online = 0;
  for (const auto& state : sink_->States()) online += state.status == "online";
  EXPECT_EQ(online, 1);
}

TEST_F(DeviceTest, ASlaveIdIsReducedToItsLowByte) {
  auto unit44 = std::make_shared<modbus::RegisterMap>();
  unit44->Set(Table::kHoldingRegisters, 0, 44);
  SimulatedDevice plc({{44, unit44}});
  auto device = Make();
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 300, "Big-Endian", 20)));
  ASSERT_FALSE(device->Define(Property("AO:0", agentkit::values::DataType::Uint16)));
  ASSERT_FALSE(Connected(*device));
  ASSERT_TRUE(WaitUntil([&] { return !sink_->Updates().empty(); }));
  EXPECT_EQ(sink_->Updates()[0].deltas[0].second.number_value(), 44);
  EXPECT_FALSE(Disconnected(*device));
}

TEST_F(DeviceTest, AFailingConnectionWarnsOnceThenGivesUpAfterThirtyRetries) {
  SimulatedDevice plc;
  plc.SetFaults({.dropEvery = 1});
  auto device = Make();
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 0)));
  ASSERT_FALSE(device->Define(Property("AO:1", agentkit::values::DataType::Uint16)));
  ASSERT_FALSE(Connected(*device));

  ASSERT_TRUE(WaitUntil([&] { return HasState("offline", "Inactive poll"); }));
  const auto states = sink_->States();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].status, "warning");
  EXPECT_EQ(states[0].reason, "Poll error: modbus: connection closed (trying to reconnect)");
  EXPECT_EQ(states[1].status, "error");
  EXPECT_EQ(states[1].reason, "Poll finished because of modbus: connection closed");
  // 30 failing cycles were reported; the 31st gave up without sending.
  const auto updates = sink_->Updates();
  EXPECT_EQ(updates.size(), 30u);
  EXPECT_TRUE(updates.back().deltas.back().second.struct_value().fields().contains("error"));
  EXPECT_TRUE(device->IsPolling());
  EXPECT_FALSE(Disconnected(*device));
  EXPECT_FALSE(device->IsPolling());
}

TEST_F(DeviceTest, WritesUseTheFunctionOfTheArea) {
  SimulatedDevice plc;
  auto device = Make();
  using agentkit::values::DataType;
  EXPECT_EQ(WriteError(*device, Write("AO:1", 1)), ErrDeviceNotConnected);
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Little-Endian", 1000)));
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, DataType>>{{"AO:1", DataType::Uint16},
                                                     {"AO:2:32", DataType::Uint32},
                                                     {"DO:3", DataType::Boolean},
                                                     {"DO:8:16", DataType::Uint16},
                                                     {"DI:4", DataType::Boolean},
                                                     {"DO:100:1968", DataType::Uint8},
                                                     {"DO:0:2000", DataType::Uint8}}) {
    (void)device->Define(Property(name, type));
  }
  ASSERT_FALSE(Connected(*device));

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

  // One write carries at most 1968 coils: a longer location is read, never written in part.
  // Little-endian puts the value's byte last in the image: coils 2060 to 2067.
  EXPECT_FALSE(WriteError(*device, Write("DO:100:1968", 5)));
  EXPECT_EQ(plc.registers->Get(Table::kCoils, 2060), 1);
  EXPECT_EQ(plc.registers->Get(Table::kCoils, 2062), 1);
  const std::size_t before = plc.RecordedRequests().size();
  EXPECT_EQ(WriteError(*device, Write("DO:0:2000", 5)).Text(),
            "item DO:0:2000 cannot be written: one write carries at most 1968 coils");
  const auto requests = plc.RecordedRequests();
  for (std::size_t i = before; i < requests.size(); ++i) EXPECT_NE(requests[i].function, 15);

  EXPECT_EQ(WriteError(*device, Write("DI:4", 1)).Text(), "item DI:4 is read only");
  EXPECT_EQ(WriteError(*device, Write("AO:99", 1)).Text(), "item AO:99 does not exist");
  EXPECT_EQ(WriteError(*device, Write("DO:3", 1)).Text(),  // a number is no truth value
            "property DO:3: invalid value: 1 is not a boolean (true or false)");
  EXPECT_FALSE(Disconnected(*device));
}

// The "actual_rate" of every cycle's status value, in arrival order.
std::vector<double> ActualRates(const FakeSink& service) {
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
    auto service = std::make_shared<FakeSink>();
    auto device = NewDevice(7, service, base::Context::Background(), pool_.Executor());
    ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 1000)));
    ASSERT_FALSE(device->Define(Property("AO:0", agentkit::values::DataType::Uint16)));
    ASSERT_FALSE(Connected(*device));
    ASSERT_TRUE(WaitUntil([&] { return ActualRates(*service).size() >= 2; }));
    const auto rates = ActualRates(*service);
    EXPECT_EQ(rates[0], 1000);  // the first cycle reports the configured rate
    EXPECT_GE(rates[1], row.minimumRate);
    EXPECT_LE(rates[1], row.maximumRate);
    EXPECT_FALSE(Disconnected(*device));
  }
}

// A device keeps at most four updates unanswered, and one while the link is congested; beyond
// that its next cycle waits for an answer: a slow gateway makes its cycles late, which their
// actual rate shows, and a stop still ends it.
TEST_F(DeviceTest, UnansweredUpdatesBeyondTheWindowHoldTheNextCycle) {
  using agentkit::values::DataType;
  SimulatedDevice plc;
  auto held = Make();
  auto pacedSink = std::make_shared<FakeSink>();
  auto paced = NewDevice(8, pacedSink, base::Context::Background(), pool_.Executor());
  for (auto* device : {held.get(), paced.get()}) {
    ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 10)));
    ASSERT_FALSE(device->Define(Property("AO:0", DataType::Uint16)));
  }
  sink_->HoldAnswers();
  ASSERT_FALSE(Connected(*held));
  ASSERT_FALSE(Connected(*paced));

  // Ten cycles of the other device are time enough for ten of the held one.
  ASSERT_TRUE(WaitUntil([&] { return pacedSink->Updates().size() >= 10; }));
  EXPECT_EQ(sink_->Updates().size(), 4u);

  sink_->AnswerHeld();
  // The rate an update reports is that of the cycle before it.
  ASSERT_TRUE(WaitUntil([&] { return ActualRates(*sink_).size() >= 6; }));
  EXPECT_GT(ActualRates(*sink_)[5], 10) << "the held cycle overran its rate";

  sink_->SetCongested(true);
  sink_->HoldAnswers();
  const auto before = sink_->Updates().size();
  const auto pacedBefore = pacedSink->Updates().size();
  ASSERT_TRUE(WaitUntil([&] { return pacedSink->Updates().size() >= pacedBefore + 10; }));
  EXPECT_LE(sink_->Updates().size(), before + 1);

  // Held, a stop still ends the device; the answer that comes later finds nothing to wake.
  ASSERT_FALSE(Disconnected(*held));
  EXPECT_TRUE(HasState("offline", "Inactive poll"));
  sink_->AnswerHeld();
  EXPECT_FALSE(Disconnected(*paced));
}

// Item names of each update, in arrival order.
std::vector<std::vector<std::string>> UpdatedNames(const FakeSink& service) {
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
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 0)));
  for (const char* name : {"AO:0", "AO:2", "AO:1", "AO:3"}) {
    ASSERT_FALSE(device->Define(Property(name, agentkit::values::DataType::Uint16)));
  }
  ASSERT_FALSE(Connected(*device));
  // Well past the 31 cycles after which a failing connection gives up.
  ASSERT_TRUE(WaitUntil([&] { return sink_->Updates().size() >= 40; }));
  EXPECT_TRUE(device->IsPolling());
  EXPECT_FALSE(Disconnected(*device));

  for (const auto& names : UpdatedNames(*sink_)) {
    EXPECT_THAT(names, ElementsAre("AO:0", "AO:1", "last_poll"));
  }
  const auto update = sink_->Updates()[0];
  EXPECT_THAT(update.deltas[2].second.struct_value().fields().at("error").string_value(),
              ::testing::HasSubstr("illegal data address"));
  // One warning for the set of failing items, not one per cycle; no give-up.
  const auto states = sink_->States();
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
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 0)));
  ASSERT_FALSE(device->Define(Property("AO:0", agentkit::values::DataType::Uint16)));
  plc.SetFaults({.exception = 2});
  ASSERT_FALSE(Connected(*device));
  ASSERT_TRUE(WaitUntil([&] {
    return HasState("warning",
                    "Read error: AO:0: modbus: exception "
                    "'2' (illegal data address), function "
                    "'3'");
  }));
  plc.SetFaults({});
  ASSERT_TRUE(WaitUntil([&] { return HasState("online", "Active poll"); }));
  EXPECT_FALSE(Disconnected(*device));
}

TEST_F(DeviceTest, AConnectionFailureEndsTheCycle) {
  SimulatedDevice plc;
  plc.SetFaults({.dropEvery = 1});
  auto device = Make();
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  for (const char* name : {"AO:0", "AO:1"}) {
    ASSERT_FALSE(device->Define(Property(name, agentkit::values::DataType::Uint16)));
  }
  ASSERT_FALSE(Connected(*device));
  ASSERT_TRUE(WaitUntil([&] { return !sink_->Updates().empty(); }));
  EXPECT_FALSE(Disconnected(*device));

  // AO:0 failed the connection: AO:1 was not tried in that cycle.
  EXPECT_THAT(UpdatedNames(*sink_)[0], ElementsAre("last_poll"));
  const auto update = sink_->Updates()[0];
  const auto& status = update.deltas[0].second.struct_value().fields();
  ASSERT_TRUE(status.contains("error"));
  EXPECT_EQ(status.at("error").string_value(), "modbus: connection closed");
  EXPECT_EQ(sink_->States()[0].reason,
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
  ASSERT_FALSE(Configure(*device, WithGap(Configuration(plc.Address(), 1, "Big-Endian", 1000), 1)));
  for (const auto& [name, type] : std::vector<std::pair<std::string, DataType>>{
           {"AO:0", DataType::Uint16}, {"AO:1:32", DataType::Uint32}, {"AO:4", DataType::Uint16}}) {
    ASSERT_FALSE(device->Define(Property(name, type)));
  }
  ASSERT_FALSE(Connected(*device));
  ASSERT_TRUE(WaitUntil([&] { return !sink_->Updates().empty(); }));
  // One request: registers 0 to 4, the unused register 3 within the gap.
  EXPECT_EQ(plc.Requests(), 1u);

  // AO:7 is refused: the merged request fails, its items are read one by one.
  ASSERT_FALSE(device->Define(Property("AO:7:32", DataType::Uint32)));
  // A new gap and rate apply from the next cycle, without reconnecting.
  ASSERT_FALSE(Configure(*device, WithGap(Configuration(plc.Address(), 1, "Big-Endian", 0), 10),
                         /*gatewayReady=*/true));
  ASSERT_TRUE(WaitUntil([&] { return sink_->Updates().size() >= 3; }));
  EXPECT_FALSE(Disconnected(*device));
  EXPECT_EQ(plc.Accepted(), 1u);

  const auto first = sink_->Updates()[0];
  std::map<std::string, google::protobuf::Value> values(first.deltas.begin(), first.deltas.end());
  EXPECT_THAT(UpdatedNames(*sink_)[0], ElementsAre("AO:0", "AO:1:32", "AO:4", "last_poll"));
  EXPECT_EQ(values.at("AO:0").number_value(), 100);
  EXPECT_EQ(values.at("AO:1:32").number_value(), (101 << 16) + 102);
  EXPECT_EQ(values.at("AO:4").number_value(), 104);
  EXPECT_THAT(UpdatedNames(*sink_).back(), ElementsAre("AO:0", "AO:1:32", "AO:4", "last_poll"));
  EXPECT_TRUE(HasState("warning",
                       "Read error: AO:7:32: modbus: exception '2' (illegal data "
                       "address), function '3'"));
}

// A merged request reads by address (AO:9 before AO:10); the update still lists values by name.
// Bit properties of one register share its read, and so its failure: a register the device
// refuses costs one request per cycle, with or without merged reads, and fails every bit of it.
TEST_F(DeviceTest, ARefusedRegisterOfSeveralBitsIsReadOncePerCycle) {
  using agentkit::values::DataType;
  for (const std::optional<int> gap : {std::optional<int>(), std::optional<int>(0)}) {
    SCOPED_TRACE(gap ? "merged" : "single reads");
    sink_ = std::make_shared<FakeSink>();
    SimulatedDevice plc;
    plc.SetFaults({.exception = 2});
    auto device = Make();
    auto config = Configuration(plc.Address(), 1, "Big-Endian", 0);
    ASSERT_FALSE(Configure(*device, gap ? WithGap(config, *gap) : config));
    for (const char* bit : {"AO:3.0", "AO:3.5", "AO:3.15"}) {
      ASSERT_FALSE(device->Define(Property(bit, DataType::Boolean)));
    }
    ASSERT_FALSE(Connected(*device));
    ASSERT_TRUE(WaitUntil([&] { return sink_->Updates().size() >= 5; }));
    ASSERT_FALSE(Disconnected(*device));
    const std::size_t cycles = sink_->Updates().size();
    // One request per cycle, and perhaps one of a cycle the disconnect cut short.
    EXPECT_LE(plc.Requests(), cycles + 1);
    EXPECT_TRUE(HasState("warning",
                         "Read errors: AO:3.0: modbus: exception '2' (illegal data address), "
                         "function '3'; AO:3.15: modbus: exception '2' (illegal data address), "
                         "function '3'; AO:3.5: modbus: exception '2' (illegal data address), "
                         "function '3'"))
        << ::testing::PrintToString(States());
  }
}

TEST_F(DeviceTest, MergedValuesAreReportedInTheOrderOfTheirNames) {
  SimulatedDevice plc;
  auto device = Make();
  ASSERT_FALSE(Configure(*device, WithGap(Configuration(plc.Address(), 1, "Big-Endian", 1000), 0)));
  for (const char* name : {"AO:9", "AO:10", "AO:8"}) {
    ASSERT_FALSE(device->Define(Property(name, agentkit::values::DataType::Uint16)));
  }
  ASSERT_FALSE(Connected(*device));
  ASSERT_TRUE(WaitUntil([&] { return !sink_->Updates().empty(); }));
  EXPECT_FALSE(Disconnected(*device));
  EXPECT_EQ(plc.Requests(), 1u);
  EXPECT_THAT(UpdatedNames(*sink_)[0], ElementsAre("AO:10", "AO:8", "AO:9", "last_poll"));
}

TEST_F(DeviceTest, ReadsCoverTheWholeLocation) {
  SimulatedDevice plc;
  plc.registers->Set(Table::kHoldingRegisters, 10, 0x0001);
  plc.registers->Set(Table::kHoldingRegisters, 11, 0x0002);
  for (std::uint16_t input : {0, 9, 11}) plc.registers->Set(Table::kDiscreteInputs, input, 1);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  ASSERT_FALSE(device->Define(Property("AO:10:32", DataType::Uint32)));
  ASSERT_FALSE(device->Define(Property("DI:0:12", DataType::Array)));
  ASSERT_FALSE(Connected(*device));
  ASSERT_TRUE(WaitUntil([&] { return !sink_->Updates().empty(); }));
  EXPECT_FALSE(Disconnected(*device));
  const auto update = sink_->Updates()[0];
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
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 1000)));
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, DataType>>{{"AO:0", DataType::Uint16},
                                                     {"AO:1", DataType::Int16},
                                                     {"AO:2:32", DataType::Float32},
                                                     {"AO:4:64", DataType::String},
                                                     {"DO:0", DataType::String},
                                                     {"DO:0:4", DataType::Uint8},
                                                     {"AO:12:32", DataType::Array},
                                                     {"AO:14", DataType::Array},
                                                     {"DO:8:16", DataType::Array},
                                                     {"AO:8:64", DataType::Uint64},
                                                     {"AO:16.3", DataType::Boolean}}) {
    ASSERT_FALSE(device->Define(Property(name, type)));
  }
  plc.registers->Set(Table::kCoils, 1, 1);
  // A fixed-size type on a coil count that leaves a byte partly filled cannot be written.
  EXPECT_EQ(device->Define(Property("DO:0:20", DataType::Int16)).Text(),
            "item DO:0:20 is not representable as type int16");
  device->Delete("DO:0:20");  // its issue would keep the device from connecting
  ASSERT_FALSE(Connected(*device));

  const auto bytes = [](const std::string& name, int count) {
    OwnedWrite write{name, {}};
    for (int i = 0; i < count; ++i)
      write.value.mutable_list_value()->add_values()->set_number_value(1);
    return write;
  };
  struct Row {
    OwnedWrite write;
    std::string error;
  };
  const std::vector<Row> rows = {
      {bytes("AO:12:32", 3),
       "property AO:12:32: invalid value: the list has 3 bytes, registers take two each"},
      {bytes("AO:14", 1), "property AO:14: invalid value: the list has 1 byte, a register takes 2"},
      {bytes("DO:8:16", 1),
       "property DO:8:16: invalid value: the list has 1 byte, 16 coils take 2"},
      {Write("AO:0", 70000), "property AO:0: invalid value: 70000 is outside uint16 (0..65535)"},
      {Write("AO:0", -1), "property AO:0: invalid value: -1 is outside uint16 (0..65535)"},
      {Write("AO:1", 40000),
       "property AO:1: invalid value: 40000 is outside int16 (-32768..32767)"},
      {Write("AO:1", 1.5),
       "property AO:1: invalid value: 1.5 is not a whole number, as int16 holds"},
      {Write("AO:2:32", 1e39),
       "property AO:2:32: invalid value: 1e+39 is outside float32 (largest magnitude "
       "3.4028235e+38)"},
      {Write("AO:8:64", -1),
       "property AO:8:64: invalid value: -1 is outside uint64 (0..18446744073709551615)"},
      {Write("AO:8:64", 2e19),
       "property AO:8:64: invalid value: 2e+19 is outside uint64 (0..18446744073709551615)"},
      {TextWrite("AO:4:64", "ninebytes"), "value size exceeds the limit"},
      {TextWrite("DO:0", ""), "property DO:0: invalid value: an empty text or list sets no coil"},
      {Write("DO:0:4", 255),
       "property DO:0:4: invalid value: 255 needs more than the location's 4 coils (they hold "
       "0..15)"},
      {TextWrite("DO:0", "A"),
       "property DO:0: invalid value: the text needs more than the location's 1 coil"},
      {Write("AO:0", std::nan("")), "property AO:0: invalid value: nan is not a finite number"},
      {Write("AO:16.3", 1), "property AO:16.3: invalid value: 1 is not a boolean (true or false)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.write.name + " " + row.write.value.ShortDebugString());
    EXPECT_EQ(WriteError(*device, row.write).Text(), row.error);
  }
  for (std::uint16_t r = 0; r < 32; ++r) {
    EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, r), 0x7777) << "register " << r;
  }
  for (std::uint16_t coil = 0; coil < 8; ++coil) {
    EXPECT_EQ(plc.registers->Get(Table::kCoils, coil), coil == 1 ? 1 : 0) << "coil " << coil;
  }
  EXPECT_FALSE(Disconnected(*device));
}

TEST_F(DeviceTest, AWriteReturnsTheValueAsStoredAndTextFillsItsLocation) {
  SimulatedDevice plc;
  // An older, longer text in the location.
  for (std::uint16_t r = 4; r < 8; ++r) plc.registers->Set(Table::kHoldingRegisters, r, 0x4141);
  auto device = Make();
  using agentkit::values::DataType;
  ASSERT_FALSE(Configure(*device, Configuration(plc.Address(), 1, "Big-Endian", 20)));
  for (const auto& [name, type] :
       std::vector<std::pair<std::string, DataType>>{{"AO:0", DataType::Uint16},
                                                     {"AO:2:32", DataType::Float32},
                                                     {"AO:4:64", DataType::String},
                                                     {"AO:8:64", DataType::Int64},
                                                     {"AO:12:64", DataType::Uint64},
                                                     {"DO:0:4", DataType::Uint8}}) {
    ASSERT_FALSE(device->Define(Property(name, type)));
  }
  ASSERT_FALSE(Connected(*device));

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
      {Write("DO:0:4", 9), NativeValue(std::uint8_t{9})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.write.name + " " + row.write.value.ShortDebugString());
    ASSERT_FALSE(device->Write(row.write));
    // Confirmed as the device now holds it.
    const auto confirmed = sink_->Confirmations().back();
    ASSERT_EQ(confirmed.deltas.size(), 1u);
    EXPECT_EQ(confirmed.deltas[0].first, row.write.name);
    EXPECT_EQ(confirmed.deltas[0].second.ShortDebugString(),
              agentkit::values::ToValue(row.stored)->ShortDebugString());
  }
  EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, 4), 0x6869);
  for (std::uint16_t r = 5; r < 8; ++r)
    EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, r), 0);
  for (std::uint16_t r = 8; r < 12; ++r) {
    EXPECT_EQ(plc.registers->Get(Table::kHoldingRegisters, r), r < 11 ? 0xFFFF : 0xFFFE);
  }
  for (std::uint16_t coil = 0; coil < 4; ++coil) {
    EXPECT_EQ(plc.registers->Get(Table::kCoils, coil), coil == 0 || coil == 3 ? 1 : 0) << coil;
  }

  // The polling task reads them back as written.
  const auto after = sink_->Updates().size();
  ASSERT_TRUE(WaitUntil([&] { return sink_->Updates().size() > after; }));
  EXPECT_FALSE(Disconnected(*device));
  const auto update = sink_->Updates().back();
  std::map<std::string, google::protobuf::Value> values(update.deltas.begin(), update.deltas.end());
  EXPECT_EQ(values.at("AO:4:64").string_value(), "hi");
  EXPECT_EQ(values.at("AO:8:64").number_value(), -2);
  EXPECT_EQ(values.at("AO:12:64").number_value(), 9007199254740992.0);
  EXPECT_EQ(values.at("DO:0:4").number_value(), 9);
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
        NewDevice(thing, sink_, base::Context::Background(), pool_.Executor(), {}, connections);
    const auto config = Configuration(gateway.Address(), unit, "Big-Endian", 20);
    EXPECT_FALSE(Configure(*device, share ? Sharing(config) : config));
    EXPECT_FALSE(device->Define(Property("AO:1", agentkit::values::DataType::Uint16)));
    return device;
  };
  // The last value each thing reported for AO:1.
  const auto reported = [&](std::uint64_t thing) {
    double value = -1;
    for (const auto& update : sink_->Updates()) {
      for (const auto& [name, delta] : update.deltas) {
        if (update.thing == thing && name == "AO:1") value = delta.number_value();
      }
    }
    return value;
  };

  auto first = make(1, 1, true);
  auto second = make(2, 2, true);
  ASSERT_FALSE(Connected(*first));
  ASSERT_FALSE(Connected(*second));
  ASSERT_TRUE(WaitUntil([&] { return reported(1) == 1 && reported(2) == 2; }));
  EXPECT_EQ(gateway.Connections(), 1u);

  // One leaves; the other goes on polling on the same connection.
  ASSERT_FALSE(Disconnected(*first));
  const auto requests = gateway.Requests();
  ASSERT_TRUE(WaitUntil([&] { return gateway.Requests() > requests + 2; }));
  EXPECT_EQ(gateway.Accepted(), 1u);
  // The last one closes it.
  ASSERT_FALSE(Disconnected(*second));
  ASSERT_TRUE(WaitUntil([&] { return gateway.Connections() == 0; }));

  // Without the key, a connection per device.
  auto own = make(3, 1, false);
  auto other = make(4, 2, false);
  ASSERT_FALSE(Connected(*own));
  ASSERT_FALSE(Connected(*other));
  ASSERT_TRUE(WaitUntil([&] { return reported(3) == 1 && reported(4) == 2; }));
  EXPECT_EQ(gateway.Connections(), 2u);
  EXPECT_EQ(gateway.Accepted(), 3u);
  EXPECT_FALSE(Disconnected(*own));
  EXPECT_FALSE(Disconnected(*other));
}

// A device whose connect failed is not on the shared line until it connects: the pauses it
// asks for hold no other device's requests.
TEST_F(DeviceTest, ADeviceThatDidNotConnectLeavesTheSharedLine) {
  for (const char* pause : {"pauseAfterConnect", "pauseBetweenRequests"}) {
    SCOPED_TRACE(pause);
    auto tables = std::make_shared<modbus::RegisterMap>();
    SimulatedDevice gateway({{1, tables}, {2, tables}});
    auto connections = std::make_shared<SharedConnections>();
    // Its context has ended, so its connect fails.
    auto [ended, end] = base::WithCancel(base::Context::Background());
    end();
    auto failed = NewDevice(1, sink_, ended, pool_.Executor(), {}, connections);
    auto longPauses = Sharing(Configuration(gateway.Address(), 2, "Big-Endian", 20));
    (*longPauses.mutable_fields())[pause].set_number_value(2147483647);
    ASSERT_FALSE(Configure(*failed, longPauses));
    ASSERT_TRUE(Connected(*failed));

    auto working =
        NewDevice(2, sink_, base::Context::Background(), pool_.Executor(), {}, connections);
    ASSERT_FALSE(
        Configure(*working, Sharing(Configuration(gateway.Address(), 1, "Big-Endian", 20))));
    ASSERT_FALSE(working->Define(Property("AO:1", agentkit::values::DataType::Uint16)));
    const auto reads = [&] {
      std::size_t count = 0;
      for (const auto& update : sink_->Updates()) {
        for (const auto& [name, delta] : update.deltas)
          count += update.thing == 2 && name == "AO:1";
      }
      return count;
    };
    const std::size_t before = reads();
    ASSERT_FALSE(Connected(*working));
    // Two cycles' reads, the first on the new connection: neither pause held them.
    EXPECT_TRUE(WaitUntil([&] { return reads() >= before + 2; }));
    EXPECT_FALSE(Disconnected(*working));
  }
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
    auto device =
        NewDevice(thing, sink_, base::Context::Background(), pool_.Executor(), quick, connections);
    EXPECT_FALSE(
        Configure(*device, Sharing(Configuration(gateway.Address(), unit, "Big-Endian", 20))));
    EXPECT_FALSE(device->Define(Property("AO:1", agentkit::values::DataType::Uint16)));
    EXPECT_FALSE(Connected(*device));
    return device;
  };
  const auto updatesOf = [&](std::uint64_t thing) {
    std::size_t count = 0;
    for (const auto& update : sink_->Updates()) count += update.thing == thing;
    return count;
  };
  const auto statesOf = [&](std::uint64_t thing) {
    std::vector<std::string> reasons;
    for (const auto& state : sink_->States()) {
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
  for (auto* device : {&answering, &silent, &refused}) EXPECT_FALSE(Disconnected(**device));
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
    for (const auto& update : sink_->Updates()) {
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
      auto device = NewDevice(++thing, sink_, base::Context::Background(), pool_.Executor());
      auto config = Configuration(plc.Address(), 1, order, 1000);
      if (merged) (*config.mutable_fields())["maxReadGap"].set_number_value(10);
      ASSERT_FALSE(Configure(*device, config));
      for (const auto& [name, type] : properties) {
        ASSERT_FALSE(device->Define(Property(name, type))) << name;
      }
      ASSERT_FALSE(Connected(*device));
      devices.push_back(device);
    }
    ASSERT_TRUE(WaitUntil([&] {
      return firstValues(thing - 1).size() == properties.size() &&
             firstValues(thing).size() == properties.size();
    }));
    EXPECT_EQ(firstValues(thing - 1), firstValues(thing));
    for (const auto& device : devices) EXPECT_FALSE(Disconnected(*device));
  }
  // A gap of 10 merges these properties into far fewer requests than one each.
  ItemMap items;
  for (const auto& [name, type] : properties) items.emplace(name, *NewItem(name, type));
  EXPECT_LE(PlanReads(items, 10).size(), properties.size() / 2);
}

}  // namespace
}  // namespace device
