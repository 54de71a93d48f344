// The wire encoding of the protocol messages where the gateway relies on exact bytes.
#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace {

TEST(Messages, AckSuccessIsTwoBytes) {
  api::Ack ack;
  ack.set_status(api::SUCCESS);
  // 0x08 is the tag of field 1 as a varint and 0x01 its value. The explicit length makes the
  // comparison cover exactly these two bytes.
  EXPECT_EQ(ack.SerializeAsString(), std::string("\x08\x01", 2));
}

TEST(Messages, EmptyIdEncodesToNothingAndBack) {
  api::ID id;
  EXPECT_EQ(id.SerializeAsString(), "");
  api::ID decoded;
  // Set beforehand to show that parsing clears the message first, even when the input is empty.
  decoded.set_thingid(3);
  ASSERT_TRUE(decoded.ParseFromString(""));
  EXPECT_EQ(decoded.thingid(), 0u);
  EXPECT_EQ(decoded.name(), "");
}

TEST(Messages, UnknownFieldsAreDroppedOnReencoding) {
  // thingId 7, then field 9 as a varint 1
  const std::string bytes("\x08\x07\x48\x01", 4);
  api::ID id;
  ASSERT_TRUE(id.ParseFromString(bytes));
  // Parsing keeps unknown fields and would write them back; this call is what removes field 9.
  id.DiscardUnknownFields();
  EXPECT_EQ(id.SerializeAsString(), std::string("\x08\x07", 2));
}

TEST(Messages, UnnamedEnumNumbersSurvive) {
  api::Ack ack;
  ASSERT_TRUE(ack.ParseFromString(std::string("\x08\x09", 2)));
  // The number has no enumerator but is kept as it is, so a status added by a newer peer is not
  // lost on re-encoding.
  EXPECT_EQ(ack.status(), 9);
  EXPECT_EQ(ack.SerializeAsString(), std::string("\x08\x09", 2));
}

TEST(Messages, MalformedBytesAreRefused) {
  // The three inputs are cut short: a varint tag without its value, a length of 5 followed by two
  // bytes, and a length of 2 followed by one. The middle literal is split because "ab" would
  // otherwise be read as part of the hex escape.
  for (const std::string& bytes : {std::string("\x08", 1),
                                   std::string("\x12\x05"
                                               "ab",
                                               4),
                                   std::string("\x0a\x02\x08", 3)}) {
    gateway::AgentCommand command;
    EXPECT_FALSE(command.ParseFromString(bytes));
  }
}

TEST(Messages, CommandWithoutMemberDecodes) {
  gateway::AgentCommand command;
  ASSERT_TRUE(command.ParseFromString(""));
  // Empty input is a valid message, so a successful parse does not mean that a command is present;
  // the case has to be checked as well.
  EXPECT_EQ(command.data_case(), gateway::AgentCommand::DATA_NOT_SET);
}

}  // namespace
