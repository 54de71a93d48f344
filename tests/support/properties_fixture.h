// The fixture of end-to-end tests that declare properties with their attributes: a ready agent,
// devices connected with such properties, and the values they read.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/agent_fixture.h"

namespace tests {

class PropertiesEndToEnd : public AgentEndToEnd {
 protected:
  void SetUp() override {
    AgentEndToEnd::SetUp();
    StartReadyAgent();
  }
  struct Property {
    std::string name;
    int type;
    nlohmann::json fields = nlohmann::json::object();  // attributes, minimum, maximum
  };
  // Registers `thing` at `device` with the properties, and connects it. `extra` joins the
  // configuration.
  void Connect(std::uint64_t thing, const SimulatedDevice& device,
               const std::vector<Property>& properties,
               const std::string& endianness = "Big-Endian",
               const nlohmann::json& extra = nlohmann::json::object()) {
    Execute(gatewaysim::ThingCommand(thing));
    nlohmann::json config = Settings(device, endianness, 50);
    config.update(extra);
    ASSERT_EQ(Execute(gatewaysim::ConfigCommand(thing, config)).status, "SUCCESS");
    for (const Property& property : properties) {
      const auto ack = Execute(
          gatewaysim::PropertyCommand(thing, property.name, property.type, property.fields));
      ASSERT_EQ(ack.status, "SUCCESS") << property.name << ": " << ack.message;
    }
    ASSERT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "on")).status, "SUCCESS");
  }
  // Whether `thing` reads `want` for `name` after sequence `after` (a write's confirmation does
  // not count).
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
};

}  // namespace tests
