/*
 * Checks text repair at two levels, single strings and whole encoded messages. The string table
 * compares ValidUtf8 with an expected result and requires IsValidUtf8 to agree with it. The
 * message tests put bad bytes into commands, encode them through a helper and decode the result,
 * expecting repaired text beside untouched fields. The last test breaks the wire format itself,
 * where decoding must fail instead of repairing.
 */
#include "agentkit/values/utf8.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "gateway/gateway.pb.h"

namespace agentkit::values {
namespace {

TEST(ValidUtf8, ReplacesEachByteOutsideAWellFormedSequence) {
  struct Row {
    std::string in, out;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Some literals are split after a hex escape because the next letter is itself a hex digit and
  // would be read as part of the escape.
  const std::vector<Row> rows = {
      {"plain", "plain"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e",
       "Gr\xC3\xBC\xC3\x9F"
       "e"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC3", fffd},                                   // cut short
      {"\xE2\x82", fffd + fffd},                        // cut short, then a lone continuation
      {"\xC0\xAF", fffd + fffd},                        // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},             // a surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ValidUtf8(row.in), row.out);
    // Repair leaves a string unchanged exactly when it was valid already.
    EXPECT_EQ(IsValidUtf8(row.in), row.in == row.out);
    EXPECT_TRUE(IsValidUtf8(ValidUtf8(row.in)));
  }
}

// Serialised with the bad bytes as they are, as a peer would send them.
std::string Wire(const gateway::AgentCommand& command) {
  std::string wire;
  google::protobuf::io::StringOutputStream stream(&wire);
  google::protobuf::io::CodedOutputStream coded(&stream);
  command.SerializeWithCachedSizes(&coded);
  return wire;
}

TEST(ParseWithValidText, RepairsTextAtAnyDepthAndKeepsEverythingElse) {
  gateway::AgentCommand sent;
  auto& write = *sent.mutable_write();
  write.mutable_id()->set_thingid(7);
  write.mutable_id()->set_name("AO:\xFF");
  write.mutable_value()->set_string_value("x\xFEy");
  // SerializeWithCachedSizes writes the sizes that ByteSizeLong stores, so this call must come
  // after the last change to the message and before Wire.
  sent.ByteSizeLong();
  const std::string wire = Wire(sent);

  gateway::AgentCommand strict;
  EXPECT_FALSE(strict.ParseFromString(wire));  // what gRPC's own decoding does

  gateway::AgentCommand received;
  // Repair lengthens text: the name grows from 4 bytes to 6, so Walk must also rewrite the length
  // of each message around it.
  ASSERT_TRUE(ParseWithValidText(wire, received));
  EXPECT_EQ(received.write().id().thingid(), 7u);
  EXPECT_EQ(received.write().id().name(), "AO:\xEF\xBF\xBD");
  EXPECT_EQ(received.write().value().string_value(), "x\xEF\xBF\xBDy");

  gateway::AgentCommand config;
  auto& fields = *config.mutable_config()->mutable_value()->mutable_fields();
  fields["k\xFF"].set_string_value("v\xFF");
  config.ByteSizeLong();
  // A map entry is encoded as a nested message, so Walk reaches the key as well as the value.
  // Parsing clears `received` first, which makes reusing it harmless.
  ASSERT_TRUE(ParseWithValidText(Wire(config), received));
  ASSERT_TRUE(received.config().value().fields().contains("k\xEF\xBF\xBD"));
  EXPECT_EQ(received.config().value().fields().at("k\xEF\xBF\xBD").string_value(), "v\xEF\xBF\xBD");
}

TEST(ParseWithValidText, RefusesBytesThatEncodeNoMessage) {
  gateway::AgentCommand command;
  // In order: a field that claims 5 bytes with 1 left, a tag varint still unfinished after 10
  // bytes, and a tag whose low three bits are 3, a group start.
  for (const std::string& wire :
       {std::string("\x0A\x05\x01", 3), std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"),
        std::string("\x0B", 1)}) {
    EXPECT_FALSE(ParseWithValidText(wire, command));
  }
  // No bytes are a valid encoding of a message with no field set.
  EXPECT_TRUE(ParseWithValidText("", command));
}

}  // namespace
}  // namespace agentkit::values
