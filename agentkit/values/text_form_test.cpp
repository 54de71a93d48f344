/*
 * Pins the exact text that TextForm gives for protocol messages. One test runs a table of messages
 * against expected strings, covering enums, bytes, repeated and nested fields, oneofs and a null
 * message. The other checks the order of map entries. The table holds pointers to local messages,
 * so these are filled in first and stay alive through the loop.
 */
#include "agentkit/values/text_form.h"

#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit::values {
namespace {

TEST(TextForm, MessagesAsLogRecordsShowThem) {
  api::ID id;
  id.set_thingid(7);
  id.set_name("AI:0x10");
  gateway::ComState ready;
  ready.set_status(gateway::ComState::READY);
  api::Ack unnamed;
  // The enum has no name for 9, so the number itself is expected in the text.
  unnamed.set_status(static_cast<api::ResponseStatus>(9));
  unnamed.set_msg("x y");
  api::ActionExecuted executed;
  executed.set_action_id("a-1");
  executed.mutable_output()->set_string_value("ok");
  gateway::Thing thing;
  *thing.mutable_id() = id;
  thing.add_type("plc");
  thing.add_type("pump");
  gateway::Trigger trigger;
  // The second byte has its high bit set and must show as 255, not as a negative number.
  trigger.set_value(std::string("\x01\xff", 2));
  gateway::AgentCommand command;
  *command.mutable_communicationstatus() = ready;
  gateway::AgentCommand empty;

  struct Row {
    // A pointer, so that the null message can be a row as well.
    const google::protobuf::Message* message;
    std::string text;
  };
  const std::vector<Row> rows = {
      {&id, "&ID{ThingId:7,Name:AI:0x10,}"},
      {&ready, "&ComState{Status:READY,Msg:,}"},
      {&unnamed, "&Ack{Status:9,Msg:x y,}"},
      {&executed,
       "&ActionExecuted{ActionId:a-1,Timestamp:0,Status:UNKNOWN,"
       "Output:&Value{Kind:&Value_StringValue{StringValue:ok,},},}"},
      {&thing, "&Thing{Id:&ID{ThingId:7,Name:AI:0x10,},Type:[plc pump],Attributes:nil,}"},
      {&trigger, "&Trigger{Id:nil,Value:[1 255],}"},
      {&command,
       "&AgentCommand{Data:&AgentCommand_CommunicationStatus{CommunicationStatus:"
       "&ComState{Status:READY,Msg:,},},}"},
      {&empty, "&AgentCommand{Data:nil,}"},
      {nullptr, "nil"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(TextForm(row.message), row.text);
  }
}

TEST(TextForm, StructEntriesAreSortedByKey) {
  gateway::Config config;
  auto& fields = *config.mutable_value()->mutable_fields();
  // Inserted before address, yet expected after it. The whole number 1000 is expected without a
  // fraction.
  fields["rate"].set_number_value(1000);
  fields["address"].set_string_value("127.0.0.1:502");
  EXPECT_EQ(TextForm(config.value()),
            "&Struct{Fields:map[string]*Value{"
            "address: &Value{Kind:&Value_StringValue{StringValue:127.0.0.1:502,},},"
            "rate: &Value{Kind:&Value_NumberValue{NumberValue:1000,},},},}");
}

}  // namespace
}  // namespace agentkit::values
