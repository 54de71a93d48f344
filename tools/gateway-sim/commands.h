// Commands the stand-in gateway sends, and their one-line descriptions for logs and records.
//
//   server.Execute(ConfigCommand(1, {{"address", "127.0.0.1:5020"}, {"slaveId", 1}}), 10s);
//   DescribeCommand(WriteCommand(1, "AO:1", 42));   // "write thing 1 AO:1 = 42"
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "gateway/gateway.pb.h"

namespace gatewaysim {

gateway::AgentCommand ThingCommand(std::uint64_t thing);
// `config` is a JSON object; its members become the configuration struct.
gateway::AgentCommand ConfigCommand(std::uint64_t thing, const nlohmann::json& config);
// `type` is the data type code, 0..14 (11 = float32, 6 = uint16, ...). `fields` may carry the
// property's "attributes" (an object), "minimum" and "maximum".
gateway::AgentCommand PropertyCommand(std::uint64_t thing, const std::string& name,
                                      std::int32_t type,
                                      const nlohmann::json& fields = nlohmann::json::object());
gateway::AgentCommand ActionCommand(std::uint64_t thing, const std::string& name,
                                    const std::string& action_id);
gateway::Write NewWrite(std::uint64_t thing, const std::string& name, const nlohmann::json& value);
gateway::AgentCommand WriteCommand(std::uint64_t thing, const std::string& name,
                                   const nlohmann::json& value);
gateway::AgentCommand WritesCommand(const std::vector<gateway::Write>& writes);
// An empty name deletes the whole thing.
gateway::AgentCommand DeleteCommand(std::uint64_t thing, const std::string& name = "");
gateway::AgentCommand StateCommand(gateway::ComState::ComStatus status,
                                   const std::string& msg = "");

// "uint16", "float32", ... for a data type code; "type 99" for an unknown one.
std::string DataTypeName(std::int32_t code);
// The member set: "thing", "config", "communicationStatus", ..., or "empty" for none.
std::string CommandKind(const gateway::AgentCommand& command);
// One line such as "property thing 1 AO:0 uint16" or "state READY".
std::string DescribeCommand(const gateway::AgentCommand& command);

}  // namespace gatewaysim
