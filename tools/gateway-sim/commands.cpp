// Building and describing gateway commands.
#include "tools/gateway-sim/commands.h"

#include <fmt/format.h>

#include "agentkit/values/data_type.h"
#include "tools/gateway-sim/json_values.h"

namespace gatewaysim {
namespace {

// Builds gateway command messages from plain arguments and turns such messages back into short
// text. Each builder fills one member of the command's oneof through its mutable accessor, which
// also selects that member, and CommandKind and DescribeCommand later switch on the selection.
// JSON goes in through ToProtoStruct and ToProtoValue and comes out through ToJson. Id addresses
// either a property or action by name or, with the name left empty, a thing as a whole.
api::ID Id(std::uint64_t thing, const std::string& name = "") {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

// Shared by single and grouped writes so that both read alike. dump() writes compact JSON, so text
// keeps its quotes: a number reads thing 1 AO:1 = 42, a string reads thing 2 label = "on duty".
std::string DescribeWrite(const gateway::Write& write) {
  return fmt::format("thing {} {} = {}", write.id().thingid(), write.id().name(),
                     ToJson(write.value()).dump());
}

}  // namespace

// The code is tested before its name is looked up, so a number outside the known types still gives
// readable text: 6 becomes "uint16", 99 becomes "type 99".
std::string DataTypeName(std::int32_t code) {
  const agentkit::values::DataType type{code};
  if (agentkit::values::IsValid(type)) return std::string(agentkit::values::String(type));
  return fmt::format("type {}", code);
}

gateway::AgentCommand ThingCommand(std::uint64_t thing) {
  gateway::AgentCommand command;
  *command.mutable_thing()->mutable_id() = Id(thing);
  return command;
}

// The first mutable_config() call selects the member and the second returns the same one, so id
// and value end up in one message.
gateway::AgentCommand ConfigCommand(std::uint64_t thing, const nlohmann::json& config) {
  gateway::AgentCommand command;
  *command.mutable_config()->mutable_id() = Id(thing);
  *command.mutable_config()->mutable_value() = ToProtoStruct(config);
  return command;
}

// The type code is passed on unchecked; DescribeCommand prints an unknown one as "type N".
gateway::AgentCommand PropertyCommand(std::uint64_t thing, const std::string& name,
                                      std::int32_t type, const nlohmann::json& fields) {
  gateway::AgentCommand command;
  // Taking the reference already selects the property member, and the lines below fill it in
  // place.
  auto& property = *command.mutable_property();
  *property.mutable_id() = Id(thing, name);
  property.set_type(type);
  // A const JSON object must not be indexed with a key it lacks, so each optional field is looked
  // for first. With the default empty object all three stay unset.
  if (fields.contains("attributes")) {
    *property.mutable_attributes() = ToProtoStruct(fields["attributes"]);
  }
  // The test is for presence, not value, so a minimum of 0 is still sent.
  if (fields.contains("minimum")) *property.mutable_minimum() = ToProtoValue(fields["minimum"]);
  if (fields.contains("maximum")) *property.mutable_maximum() = ToProtoValue(fields["maximum"]);
  return command;
}

// The caller chooses action_id and needs it again to recognise the response: Console passes the
// same id to IsActionResponse.
gateway::AgentCommand ActionCommand(std::uint64_t thing, const std::string& name,
                                    const std::string& action_id) {
  gateway::AgentCommand command;
  *command.mutable_action()->mutable_id() = Id(thing, name);
  command.mutable_action()->mutable_request()->set_action_id(action_id);
  return command;
}

// A bare write, not yet a command: WriteCommand wraps one, WritesCommand takes a list of them.
gateway::Write NewWrite(std::uint64_t thing, const std::string& name, const nlohmann::json& value) {
  gateway::Write write;
  *write.mutable_id() = Id(thing, name);
  *write.mutable_value() = ToProtoValue(value);
  return write;
}

gateway::AgentCommand WriteCommand(std::uint64_t thing, const std::string& name,
                                   const nlohmann::json& value) {
  gateway::AgentCommand command;
  *command.mutable_write() = NewWrite(thing, name, value);
  return command;
}

gateway::AgentCommand WritesCommand(const std::vector<gateway::Write>& writes) {
  gateway::AgentCommand command;
  auto& members = *command.mutable_writes();  // set even without writes: "writes []" is valid
  // Copies the writes in the order given and keeps duplicates.
  for (const auto& write : writes) *members.add_writes() = write;
  return command;
}

// The accessor is spelled delete_ because delete is a C++ keyword and protobuf appends an
// underscore to such names.
gateway::AgentCommand DeleteCommand(std::uint64_t thing, const std::string& name) {
  gateway::AgentCommand command;
  *command.mutable_delete_()->mutable_id() = Id(thing, name);
  return command;
}

// The status name and, if there is one, the quoted message are what DescribeCommand shows.
gateway::AgentCommand StateCommand(gateway::ComState::ComStatus status, const std::string& msg) {
  gateway::AgentCommand command;
  command.mutable_communicationstatus()->set_status(status);
  command.mutable_communicationstatus()->set_msg(msg);
  return command;
}

// There is no default label, so a compiler that warns about unhandled enum values can point here,
// and to DescribeCommand, when the oneof gains a member. A command with no member set leaves the
// switch and gives "empty".
std::string CommandKind(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      return "thing";
    case gateway::AgentCommand::kProperty:
      return "property";
    case gateway::AgentCommand::kDelete:
      return "delete";
    case gateway::AgentCommand::kWrite:
      return "write";
    case gateway::AgentCommand::kWrites:
      return "writes";
    case gateway::AgentCommand::kAction:
      return "action";
    case gateway::AgentCommand::kConfig:
      return "config";
    case gateway::AgentCommand::kCommunicationStatus:
      return "communicationStatus";
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return "empty";
}

std::string DescribeCommand(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      return fmt::format("thing {}", command.thing().id().thingid());
    case gateway::AgentCommand::kProperty:
      return fmt::format("property thing {} {} {}", command.property().id().thingid(),
                         command.property().id().name(), DataTypeName(command.property().type()));
    case gateway::AgentCommand::kDelete: {
      const auto& id = command.delete_().id();
      // The empty name marks a delete of the whole thing: "delete thing 1" as against "delete
      // thing 1 AO:1".
      if (id.name().empty()) return fmt::format("delete thing {}", id.thingid());
      return fmt::format("delete thing {} {}", id.thingid(), id.name());
    }
    case gateway::AgentCommand::kWrite:
      return "write " + DescribeWrite(command.write());
    case gateway::AgentCommand::kWrites: {
      // Each write is described first and then joined with commas, so a command without writes
      // reads "writes []".
      std::vector<std::string> writes;
      for (const auto& write : command.writes().writes()) writes.push_back(DescribeWrite(write));
      return fmt::format("writes [{}]", fmt::join(writes, ", "));
    }
    case gateway::AgentCommand::kAction:
      return fmt::format("action thing {} {} [{}]", command.action().id().thingid(),
                         command.action().id().name(), command.action().request().action_id());
    case gateway::AgentCommand::kConfig:
      return fmt::format("config thing {} {}", command.config().id().thingid(),
                         ToJson(command.config().value()).dump());
    case gateway::AgentCommand::kCommunicationStatus: {
      const auto& state = command.communicationstatus();
      const auto name = gateway::ComState::ComStatus_Name(state.status());
      // Without a message the quotes are left out as well, giving "state READY" rather than a
      // trailing pair of empty quotes.
      if (state.msg().empty()) return "state " + name;
      return fmt::format("state {} \"{}\"", name, state.msg());
    }
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return "empty command";
}

}  // namespace gatewaysim
