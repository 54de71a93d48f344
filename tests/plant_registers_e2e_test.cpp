// The vocabulary of plant registers, end to end: bits of a register by name, scaled values,
// report on change with a deadband, text with its bytes swapped, and write limits.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "modbus/testing/test_support.h"
#include "tests/support/properties_fixture.h"

namespace tests {
namespace {

using gatewaysim::CallReceived;
using gatewaysim::Method;
using modbus::Faults;
using modbus::RequestRecord;
using modbus::Table;

constexpr int kUint16 = 6;
constexpr int kInt16 = 2;
constexpr int kText = 9;
constexpr int kBoolean = 10;

class PlantRegistersEndToEnd : public PropertiesEndToEnd {
 protected:
  // The value updates of `thing` after sequence `after`: the names each one carried.
  std::vector<std::vector<std::string>> UpdatesAfter(std::uint64_t thing, std::uint64_t after) {
    std::vector<std::vector<std::string>> updates;
    bool inUpdate = false;
    for (const Event& event : gateway_->Events(after)) {
      if (const auto* call = event.As<CallReceived>()) {
        inUpdate = call->method == Method::kSendValueUpdate;
        if (inUpdate) updates.emplace_back();
        continue;
      }
      const auto* value = event.As<ValueReceived>();
      if (value == nullptr || !inUpdate || value->thing != thing || value->type != "read") continue;
      updates.back().push_back(value->name);
    }
    std::erase_if(updates, [](const auto& names) { return names.empty(); });
    return updates;
  }
  // Waits until the device has received `more` requests beyond those it has now.
  void WaitForRequests(const SimulatedDevice& device, std::size_t more) {
    const std::size_t until = device.RecordedRequests().size() + more;
    EXPECT_TRUE(
        modbus::WaitUntil([&] { return device.RecordedRequests().size() >= until; }, kWait));
  }
  // The update of `thing` that comes next after `after`; its names, and the sequence it ends at.
  std::pair<std::vector<std::string>, std::uint64_t> NextUpdate(std::uint64_t thing,
                                                                std::uint64_t after) {
    const auto lastPoll = ValueAfter(thing, "last_poll", after);
    if (!lastPoll) return {};
    const std::uint64_t end = gateway_->LastSequence();
    const auto updates = UpdatesAfter(thing, after);
    if (updates.empty()) return {};
    return {updates.front(), end};
  }
};

TEST_F(PlantRegistersEndToEnd, TheBitsOfARegisterAreReadInTheDeviceOrderWithOneRequestPerCycle) {
  SimulatedDevice big;
  SimulatedDevice little;
  big.registers->Set(Table::kHoldingRegisters, 0, 0x8001);
  little.registers->Set(Table::kHoldingRegisters, 0, 0x8001);
  Connect(1, big, {{"AO:0.0", kBoolean}, {"AO:0.1", kBoolean}, {"AO:0.15", kBoolean}});
  Connect(2, little, {{"AO:0.7", kBoolean}, {"AO:0.8", kBoolean}, {"AO:0.0", kBoolean}},
          "Little-Endian");
  EXPECT_TRUE(ValueIs(1, "AO:0.0", true));
  EXPECT_TRUE(ValueIs(1, "AO:0.1", false));
  EXPECT_TRUE(ValueIs(1, "AO:0.15", true));
  EXPECT_TRUE(ValueIs(2, "AO:0.7", true));
  EXPECT_TRUE(ValueIs(2, "AO:0.8", true));
  EXPECT_TRUE(ValueIs(2, "AO:0.0", false));

  // Ten cycles on: every request read register 0 alone, one per cycle.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(ValueAfter(1, "last_poll", gateway_->LastSequence()));
  // The requests first, then the cycles reported: later cycles only add to the count.
  const std::vector<RequestRecord> requests = big.RecordedRequests();
  std::size_t cycles = 0;
  for (const Event& event : gateway_->Events()) {
    const auto* value = event.As<ValueReceived>();
    cycles += value != nullptr && value->thing == 1 && value->name == "last_poll";
  }
  for (const RequestRecord& request : requests) {
    EXPECT_EQ(request.function, 3);
    EXPECT_EQ(request.address, 0);
    EXPECT_EQ(request.quantity, 1);
  }
  // The request of the cycle whose update is on its way may be counted already.
  EXPECT_LE(requests.size(), cycles + 1);
}

TEST_F(PlantRegistersEndToEnd, ABitWriteChangesThatBitAloneInOneReadAndWriteBack) {
  SimulatedDevice big;
  SimulatedDevice little;
  big.registers->Set(Table::kHoldingRegisters, 0, 0x8001);
  little.registers->Set(Table::kHoldingRegisters, 0, 0x8001);
  Connect(1, big, {{"AO:0.1", kBoolean}, {"AO:0.15", kBoolean}});
  Connect(2, little, {{"AO:0.7", kBoolean}}, "Little-Endian");
  ASSERT_TRUE(ValueAfter(1, "AO:0.1", 0));
  ASSERT_TRUE(ValueAfter(2, "AO:0.7", 0));

  std::uint64_t before = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:0.1", true)).status, "SUCCESS");
  EXPECT_EQ(big.registers->Get(Table::kHoldingRegisters, 0), 0x8003);
  const auto wrote = WroteAfter(1, "AO:0.1", before);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->As<ValueReceived>()->value, true);
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:0.15", false)).status, "SUCCESS");
  EXPECT_EQ(big.registers->Get(Table::kHoldingRegisters, 0), 0x0003);
  // In Little-Endian, bit 7 is the top bit of the register as carried.
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(2, "AO:0.7", false)).status, "SUCCESS");
  EXPECT_EQ(little.registers->Get(Table::kHoldingRegisters, 0), 0x0001);

  // Each write is a read of the register followed at once by its write (function 6).
  const std::vector<RequestRecord> requests = big.RecordedRequests();
  int writes = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].function != 6) continue;
    ++writes;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(requests[i - 1].function, 3);
    EXPECT_EQ(requests[i].address, 0);
  }
  EXPECT_EQ(writes, 2);
  // Any other value than a boolean is refused, and nothing is written.
  const auto refused = Execute(gatewaysim::WriteCommand(1, "AO:0.1", 1));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message, "property AO:0.1: invalid value: 1 is not a boolean (true or false)");
  EXPECT_EQ(big.registers->Get(Table::kHoldingRegisters, 0), 0x0003);
}

TEST_F(PlantRegistersEndToEnd, ScaledPropertiesReadAndWriteEngineeringValues) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 0, 2653);
  Connect(1, device, {{"AO:0", kInt16, {{"attributes", {{"scale", 0.01}, {"unit", "degC"}}}}}});
  EXPECT_TRUE(ValueIs(1, "AO:0", 26.53));

  const std::uint64_t before = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:0", 26.54)).status, "SUCCESS");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 0), 2654);
  const auto wrote = WroteAfter(1, "AO:0", before);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->As<ValueReceived>()->value, 26.54);
  EXPECT_TRUE(ValueIs(1, "AO:0", 26.54, before));

  // Beyond what an int16 holds once unscaled: refused, nothing written.
  const std::size_t requestsBefore = device.RecordedRequests().size();
  const auto refused = Execute(gatewaysim::WriteCommand(1, "AO:0", 400));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message,
            "property AO:0: invalid value: 40000 is outside int16 (-32768..32767)");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 0), 2654);
  const auto requests = device.RecordedRequests();
  for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].function, 3) << "request " << i;
  }

  // A scale that cannot work is refused naming it; the property keeps its scale.
  const auto zero =
      Execute(gatewaysim::PropertyCommand(1, "AO:0", kInt16, {{"attributes", {{"scale", 0}}}}));
  EXPECT_EQ(zero.status, "FAILURE");
  EXPECT_EQ(zero.message, "property AO:0: invalid scale 0: want a number other than 0");
  EXPECT_TRUE(ValueIs(1, "AO:0", 26.54, gateway_->LastSequence()));
  // A new scale replaces the old one.
  ASSERT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:0", kInt16,
                                                {{"attributes", {{"scale", 0.1}, {"offset", 1}}}}))
                .status,
            "SUCCESS");
  EXPECT_TRUE(ValueIs(1, "AO:0", 266.4, gateway_->LastSequence()));
}

TEST_F(PlantRegistersEndToEnd, OnChangeADeviceReportsWhatMovedBeyondItsDeadband) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 0, 100);
  device.registers->Set(Table::kHoldingRegisters, 1, 7);
  Connect(1, device, {{"AO:0", kUint16, {{"attributes", {{"deadband", 5}}}}}, {"AO:1", kUint16}},
          "Big-Endian", {{"reportOnChange", true}, {"reportEvery", 8000}});
  const auto [first, afterFirst] = NextUpdate(1, 0);
  EXPECT_EQ(first, (std::vector<std::string>{"AO:0", "AO:1", "last_poll"}));

  // A constant device: twenty cycles (two reads each), and no update.
  WaitForRequests(device, 40);
  EXPECT_TRUE(UpdatesAfter(1, afterFirst).empty());

  // Beyond the deadband: one update, with that property and the status alone.
  device.registers->Set(Table::kHoldingRegisters, 0, 110);
  const auto [moved, afterMoved] = NextUpdate(1, afterFirst);
  EXPECT_EQ(moved, (std::vector<std::string>{"AO:0", "last_poll"}));
  // Within it: nothing.
  device.registers->Set(Table::kHoldingRegisters, 0, 114);
  WaitForRequests(device, 40);
  EXPECT_TRUE(UpdatesAfter(1, afterMoved).empty());

  // Reads that fail, then succeed: the properties are reported again, unchanged as they are.
  device.SetFaults({.exception = 4});
  const auto failing = ValueAfter(1, "last_poll", afterMoved);
  ASSERT_TRUE(failing);
  EXPECT_TRUE(failing->value.contains("error")) << failing->value.dump();
  const std::uint64_t failed = gateway_->LastSequence();
  device.SetFaults({});
  // The cycle that meets the change may read one property before it and one after: each comes
  // back in an update of its own time, so the test awaits each.
  EXPECT_TRUE(ValueIs(1, "AO:0", 114, failed));
  EXPECT_TRUE(ValueIs(1, "AO:1", 7, failed));
}

TEST_F(PlantRegistersEndToEnd, LowFirstTextSwapsTheBytesOfEachRegisterBothWays) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 10, 0x4241);  // "BA"
  device.registers->Set(Table::kHoldingRegisters, 11, 0x4443);  // "DC"
  Connect(
      1, device,
      {{"AO:10:32", kText, {{"attributes", {{"textOrder", "low-first"}}}}}, {"AO:20:32", kText}});
  EXPECT_TRUE(ValueIs(1, "AO:10:32", "ABCD"));
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:10:32", "WXY")).status, "SUCCESS");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 10), 0x5857);  // "XW"
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 11), 0x0059);  // "\0Y"
  // Text without the attribute keeps the first character in the first byte.
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:20:32", "WXY")).status, "SUCCESS");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 20), 0x5758);
}

TEST_F(PlantRegistersEndToEnd, WritesOutsideTheLimitsAreRefusedWhenTheDeviceEnforcesThem) {
  SimulatedDevice enforcing;
  SimulatedDevice trusting;
  const Property limited{"AO:0", kUint16, {{"minimum", 0}, {"maximum", 100}}};
  Connect(1, enforcing, {limited}, "Big-Endian", {{"enforceLimits", true}});
  Connect(2, trusting, {limited});
  const auto refused = Execute(gatewaysim::WriteCommand(1, "AO:0", 120));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message,
            "property AO:0: invalid value: 120 is outside the property's limits 0..100");
  EXPECT_EQ(enforcing.registers->Get(Table::kHoldingRegisters, 0), 0);
  for (const RequestRecord& request : enforcing.RecordedRequests()) {
    EXPECT_EQ(request.function, 3);
  }
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:0", 100)).status, "SUCCESS");
  EXPECT_EQ(enforcing.registers->Get(Table::kHoldingRegisters, 0), 100);
  // Without enforceLimits the bounds are the gateway's: the write goes through.
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(2, "AO:0", 120)).status, "SUCCESS");
  EXPECT_EQ(trusting.registers->Get(Table::kHoldingRegisters, 0), 120);
}

}  // namespace
}  // namespace tests
