// Properties and writes, end to end: what a location can hold is written and confirmed as stored,
// anything else is refused before a request leaves the agent.
#include <sstream>
#include <string>
#include <vector>

#include "modbus/testing/test_support.h"
#include "tests/support/properties_fixture.h"

namespace tests {
namespace {

using modbus::RequestRecord;
using modbus::Table;

constexpr int kInt16 = 2;
constexpr int kUint8 = 5;

class PropertyWritesEndToEnd : public PropertiesEndToEnd {
 protected:
  // The functions of the requests `device` received from the `from`th on.
  static std::vector<int> FunctionsFrom(const SimulatedDevice& device, std::size_t from) {
    std::vector<int> functions;
    const std::vector<RequestRecord> requests = device.RecordedRequests();
    for (std::size_t i = from; i < requests.size(); ++i) functions.push_back(requests[i].function);
    return functions;
  }
};

// Four coils hold 0 to 15: a byte that sets a fifth is refused and nothing is written; what fits
// is written, confirmed as stored and read back the same.
TEST_F(PropertyWritesEndToEnd, CoilsTakeOnlyTheValuesTheyHold) {
  SimulatedDevice device;
  device.registers->Set(Table::kCoils, 1, 1);
  Connect(1, device, {{"DO:0:4", kUint8}});
  ASSERT_TRUE(ValueIs(1, "DO:0:4", 2));

  const std::size_t before = device.RecordedRequests().size();
  const auto refused = Execute(gatewaysim::WriteCommand(1, "DO:0:4", 255));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message,
            "property DO:0:4: invalid value: 255 needs more than the location's 4 coils (they hold "
            "0..15)");
  EXPECT_THAT(FunctionsFrom(device, before), ::testing::Each(1));
  for (std::uint16_t coil = 0; coil < 8; ++coil) {
    EXPECT_EQ(device.registers->Get(Table::kCoils, coil), coil == 1 ? 1 : 0) << "coil " << coil;
  }

  const std::uint64_t accepted = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "DO:0:4", 9)).status, "SUCCESS");
  const auto wrote = WroteAfter(1, "DO:0:4", accepted);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->As<ValueReceived>()->value, 9);
  for (std::uint16_t coil = 0; coil < 8; ++coil) {
    EXPECT_EQ(device.registers->Get(Table::kCoils, coil), coil == 0 || coil == 3 ? 1 : 0)
        << "coil " << coil;
  }
  EXPECT_TRUE(ValueIs(1, "DO:0:4", 9, accepted));
}

// A scaled integer reads and confirms the decimals its scale and offset carry, not the noise of
// binary arithmetic (25.400000000000006).
TEST_F(PropertyWritesEndToEnd, ScaledValuesCarryTheDecimalsOfScaleAndOffset) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 0, 653);
  Connect(1, device, {{"AO:0", kInt16, {{"attributes", {{"scale", 0.1}, {"offset", -40}}}}}});
  EXPECT_TRUE(ValueIs(1, "AO:0", 25.3));

  const std::uint64_t before = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:0", 25.35)).status, "SUCCESS");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 0), 654);
  const auto wrote = WroteAfter(1, "AO:0", before);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->As<ValueReceived>()->value.dump(), "25.4");
  EXPECT_TRUE(ValueIs(1, "AO:0", 25.4, before));
}

// The lines of the agent's log that hold `text`.
std::vector<std::string> LogLines(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A minimum above the maximum is refused where limits are enforced; an attribute key a letter or
// two from one of the agent's is named in one warn record, and the gateway's own keys in none.
TEST_F(PropertyWritesEndToEnd, MistakesInAPropertyAreRefusedOrWarnedAbout) {
  SimulatedDevice device;
  Connect(1, device, {{"AO:0", kInt16}}, "Big-Endian", {{"enforceLimits", true}});
  const auto inverted =
      Execute(gatewaysim::PropertyCommand(1, "AO:2", kInt16, {{"minimum", 10}, {"maximum", 5}}));
  EXPECT_EQ(inverted.status, "FAILURE");
  EXPECT_EQ(inverted.message, "property AO:2: invalid minimum 10: want at most the maximum 5");

  const auto misspelt = Execute(gatewaysim::PropertyCommand(
      1, "AO:3", kInt16, {{"attributes", {{"dedband", 2}, {"unit", "degC"}}}}));
  EXPECT_EQ(misspelt.status, "SUCCESS");
  const std::string warning = "Property attribute key not known";
  ASSERT_TRUE(modbus::WaitUntil([&] { return !LogLines(agent_->Out(), warning).empty(); }, kWait));
  // A later command's ack comes after anything the misspelt one logged.
  ASSERT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:4", kInt16)).status, "SUCCESS");
  const auto lines = LogLines(agent_->Out(), warning);
  ASSERT_EQ(lines.size(), 1u) << agent_->Out();
  EXPECT_THAT(lines[0], ::testing::EndsWith("\twarn\tProperty attribute key not known\t"
                                            "{\"thing-id\": 1, \"property\": \"AO:3\", "
                                            "\"key\": \"dedband\", \"meant\": \"deadband\"}"));
}

}  // namespace
}  // namespace tests
