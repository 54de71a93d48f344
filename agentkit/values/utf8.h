// Text that is valid UTF-8, and messages decoded whatever bytes their text fields hold. The
// gateway's protocol declares its text as UTF-8; a peer that sends other bytes should cost the
// text that holds them, not the message or the link, and the agent never sends such bytes on.
//
//   ValidUtf8("a\xFF")                          // "a\uFFFD"
//   gateway::AgentCommand command;
//   if (!ParseWithValidText(wire, command)) ... // malformed, not merely bad text
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace agentkit::values {

// The text with each byte that is not part of a well-formed UTF-8 sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

// Decodes `wire` into `message`, first repairing text fields (string fields of the message and of
// every message nested in it, map keys included) with ValidUtf8. False when the bytes are no
// encoding of the message at all.
bool ParseWithValidText(std::string_view wire, google::protobuf::Message& message);

}  // namespace agentkit::values
