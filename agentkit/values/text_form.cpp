// Text form of protocol messages, generic over protobuf reflection.
#include "agentkit/values/text_form.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace agentkit::values {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// thingId -> ThingId, action_id -> ActionId, userID -> UserID
std::string Label(const std::string& name) {
  // The flag starts true and is set again by each underscore, which is itself dropped. Letters
  // that are not first in their part keep their case, and a doubled underscore adds nothing: a__b
  // gives AB.
  std::string label;
  bool upper = true;
  for (const char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    label += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    upper = false;
  }
  return label;
}

// Declared ahead because the functions are mutually recursive: AppendMessage calls AppendField,
// which reaches AppendValue directly or through AppendMap, and that calls AppendMessage for nested
// messages.
void AppendMessage(std::string& out, const Message* message);

// Takes the raw number because a proto3 enum field can hold one its schema does not name. Such a
// status 9 is written as 9.
void AppendEnum(std::string& out, const FieldDescriptor* field, int number) {
  const auto* value = field->enum_type()->FindValueByNumber(number);
  if (value != nullptr) {
    out += value->name();
  } else {
    out += std::to_string(number);
  }
}

void AppendBytes(std::string& out, const std::string& bytes) {
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    // Without the cast a byte of 0xFF would print as -1 where char is signed. The bytes 01 FF give
    // [1 255], and an empty field gives [].
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
}

// A string field as it stands, a bytes field as its byte values.
void AppendText(std::string& out, const FieldDescriptor* field, const std::string& text) {
  // String and bytes fields share one C++ type, so only the declared type tells them apart.
  if (field->type() == FieldDescriptor::TYPE_BYTES) {
    AppendBytes(out, text);
  } else {
    out += text;
  }
}

// One value of a field; `index` is the element of a repeated field, or -1.
void AppendValue(std::string& out, const Message& message, const FieldDescriptor* field,
                 int index) {
  const Reflection* reflection = message.GetReflection();
  // Reflection has separate getters for singular and repeated fields, and calling the wrong sort
  // is a fatal error. The index must therefore be -1 for a singular field and within FieldSize for
  // a repeated one.
  const bool repeated = index >= 0;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out += std::to_string(repeated ? reflection->GetRepeatedInt32(message, field, index)
                                     : reflection->GetInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      out += std::to_string(repeated ? reflection->GetRepeatedInt64(message, field, index)
                                     : reflection->GetInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      out += std::to_string(repeated ? reflection->GetRepeatedUInt32(message, field, index)
                                     : reflection->GetUInt32(message, field));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      out += std::to_string(repeated ? reflection->GetRepeatedUInt64(message, field, index)
                                     : reflection->GetUInt64(message, field));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      out += fmt::format("{}", repeated ? reflection->GetRepeatedDouble(message, field, index)
                                        : reflection->GetDouble(message, field));
      break;
    // Formatted as a float, not widened first, so 0.1f prints as 0.1 and not as
    // 0.10000000149011612.
    case FieldDescriptor::CPPTYPE_FLOAT:
      out += fmt::format("{}", repeated ? reflection->GetRepeatedFloat(message, field, index)
                                        : reflection->GetFloat(message, field));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      out += (repeated ? reflection->GetRepeatedBool(message, field, index)
                       : reflection->GetBool(message, field))
                 ? "true"
                 : "false";
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      AppendEnum(out, field,
                 repeated ? reflection->GetRepeatedEnumValue(message, field, index)
                          : reflection->GetEnumValue(message, field));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      AppendText(out, field,
                 repeated ? reflection->GetRepeatedString(message, field, index)
                          : reflection->GetString(message, field));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (repeated) {
        AppendMessage(out, &reflection->GetRepeatedMessage(message, field, index));
      } else {
        // GetMessage on an unset field returns the default instance, which would print like a
        // message that is present but empty. Asking HasField first lets an unset field print as
        // nil.
        AppendMessage(out, reflection->HasField(message, field)
                               ? &reflection->GetMessage(message, field)
                               : nullptr);
      }
      break;
  }
}

// Map entries sorted by key text: map[KeyType]ValueType{key: value,...}
void AppendMap(std::string& out, const Message& message, const FieldDescriptor* field) {
  // Reflection shows a map as a repeated field of entry messages, in no fixed order. Keys and
  // values are rendered to text first and then sorted, so equal maps give equal text. The two
  // fields of an entry are singular, hence the index -1.
  const Reflection* reflection = message.GetReflection();
  const FieldDescriptor* keyField = field->message_type()->map_key();
  const FieldDescriptor* valueField = field->message_type()->map_value();
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
    const Message& entry = reflection->GetRepeatedMessage(message, field, i);
    std::string key, value;
    AppendValue(key, entry, keyField, -1);
    AppendValue(value, entry, valueField, -1);
    entries.emplace_back(std::move(key), std::move(value));
  }
  // The order is that of the rendered text, also for numeric keys: 10 comes before 2.
  std::sort(entries.begin(), entries.end());
  // Message values carry a star and their message name, as in map[string]*Value. Other values show
  // the C++ type name, so a bytes value appears as string.
  const std::string valueType = valueField->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE
                                    ? "*" + valueField->message_type()->name()
                                    : valueField->cpp_type_name();
  out += fmt::format("map[{}]{}{{", keyField->cpp_type_name(), valueType);
  for (const auto& [key, value] : entries) out += fmt::format("{}: {},", key, value);
  out += '}';
}

void AppendField(std::string& out, const Message& message, const FieldDescriptor* field) {
  const Reflection* reflection = message.GetReflection();
  // Must come before the test for repeated fields, since a map field is repeated too and would
  // print as a list of entry messages.
  if (field->is_map()) {
    AppendMap(out, message, field);
  } else if (field->is_repeated()) {
    // Elements are parted by single spaces with none at the end, as in [plc pump]; an empty field
    // gives [].
    out += '[';
    for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
      if (i > 0) out += ' ';
      AppendValue(out, message, field, i);
    }
    out += ']';
  } else {
    AppendValue(out, message, field, -1);
  }
}

void AppendMessage(std::string& out, const Message* message) {
  if (message == nullptr) {
    out += "nil";
    return;
  }
  const Descriptor* descriptor = message->GetDescriptor();
  const Reflection* reflection = message->GetReflection();
  out += '&';
  out += descriptor->name();
  out += '{';
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    // Null also for a proto3 optional field, whose oneof is synthetic, so such a field prints like
    // an ordinary one.
    const auto* oneof = field->real_containing_oneof();
    if (oneof != nullptr) {
      // A oneof shows once, under its own name, as a wrapper of the member that is set.
      if (oneof->field(0) != field) continue;
      out += Label(oneof->name()) + ":";
      // The loop passes each member of the oneof, but output happens at the first one, whichever
      // member is set. A Value holding the string ok gives
      // Kind:&Value_StringValue{StringValue:ok,}, and one with nothing set gives Kind:nil.
      const FieldDescriptor* set = reflection->GetOneofFieldDescriptor(*message, oneof);
      if (set == nullptr) {
        out += "nil";
      } else {
        out +=
            fmt::format("&{}_{}{{{}:", descriptor->name(), Label(set->name()), Label(set->name()));
        AppendField(out, *message, set);
        out += ",}";
      }
      out += ',';
      continue;
    }
    // Unset scalar fields are not left out but print their default, so an empty message text
    // appears as Msg: followed by the comma. A comma follows the last field too.
    out += Label(field->name()) + ":";
    AppendField(out, *message, field);
    out += ',';
  }
  out += '}';
}

}  // namespace

std::string TextForm(const Message* message) {
  std::string out;
  AppendMessage(out, message);
  return out;
}

}  // namespace agentkit::values
