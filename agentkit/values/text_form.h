// The text form of protocol messages in log records:
//   &ID{ThingId:7,Name:AI:0x10,}      &ComState{Status:READY,Msg:,}      nil (no message)
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}

namespace agentkit::values {

// Every field in schema order as Label:value, labels being the field names with each
// underscore-separated part capitalised; enums by name (or number when unnamed), nested messages
// in the same form, a null message as "nil".
std::string TextForm(const google::protobuf::Message* message);
inline std::string TextForm(const google::protobuf::Message& message) { return TextForm(&message); }

}  // namespace agentkit::values
