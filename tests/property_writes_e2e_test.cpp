// Properties and writes, end to end: what a location can hold is written and confirmed as stored,
// anything else is refused before a request leaves the agent.
#include <string>
#include <vector>

#include "modbus/testing/test_support.h"
#include "tests/support/agent_fixture.h"

namespace tests {
namespace {

using modbus::RequestRecord;
using modbus::Table;

constexpr int kUint8 = 5;

class PropertyWritesEndToEnd : public AgentEndToEnd {
 protected:
  void SetUp() override {
    AgentEndToEnd::SetUp();
    StartReadyAgent();
  }
  struct Property {
    std::string name;
    int type;
    nlohmann::json fields = nlohmann::json::object();
  };
  // Registers `thing` at `device` with the properties and connects it; `extra` joins the
  // configuration.
  void Connect(std::uint64_t thing, const SimulatedDevice& device,
               const std::vector<Property>& properties,
               const nlohmann::json& extra = nlohmann::json::object()) {
    Execute(gatewaysim::ThingCommand(thing));
    nlohmann::json config = Settings(device, "Big-Endian", 50);
    config.update(extra);
    ASSERT_EQ(Execute(gatewaysim::ConfigCommand(thing, config)).status, "SUCCESS");
    for (const Property& property : properties) {
      const auto ack = Execute(
          gatewaysim::PropertyCommand(thing, property.name, property.type, property.fields));
      ASSERT_EQ(ack.status, "SUCCESS") << property.name << ": " << ack.message;
    }
    ASSERT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "on")).status, "SUCCESS");
  }
  // Whether `thing` reports `want` for `name` after sequence `after`.
  bool ValueIs(std::uint64_t thing, const std::string& name, const nlohmann::json& want,
               std::uint64_t after = 0) {
    return gateway_
        ->WaitFor(
            [&](const Event& e) {
              const auto* v = e.As<ValueReceived>();
              return v != nullptr && v->thing == thing && v->name == name && v->type == "read" &&
                     v->value == want;
            },
            kWait, after)
        .has_value();
  }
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
            "invalid value: 255 needs more than the location's 4 coils (they hold 0..15)");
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

}  // namespace
}  // namespace tests
