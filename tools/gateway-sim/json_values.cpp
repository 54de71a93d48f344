// Conversion between protocol values and JSON values.
#include "tools/gateway-sim/json_values.h"

#include <cmath>
#include <cstdint>

namespace gatewaysim {
namespace {

// Beyond 2^53 a double no longer holds every whole number, so it stays a double.
constexpr double kLargestExactWhole = 9007199254740992.0;

// The bound also keeps the cast defined, since a double outside the 64-bit range cannot be
// converted to an integer. 42.0 becomes 42 and -0.0 becomes plain 0, while 1.5 and 1e17 stay
// doubles.
nlohmann::json Number(double number) {
  if (std::isfinite(number) && std::trunc(number) == number &&
      std::fabs(number) <= kLargestExactWhole) {
    return static_cast<std::int64_t>(number);
  }
  return number;
}

}  // namespace

// Recurses through lists here and through structs by way of the other overload, so the call depth
// follows the nesting of the message.
nlohmann::json ToJson(const google::protobuf::Value& value) {
  switch (value.kind_case()) {
    case google::protobuf::Value::kNumberValue:
      return Number(value.number_value());
    case google::protobuf::Value::kStringValue:
      return value.string_value();
    case google::protobuf::Value::kBoolValue:
      return value.bool_value();
    case google::protobuf::Value::kStructValue:
      return ToJson(value.struct_value());
    case google::protobuf::Value::kListValue: {
      auto list = nlohmann::json::array();
      for (const auto& element : value.list_value().values()) list.push_back(ToJson(element));
      return list;
    }
    // An unset kind becomes null too, so converting back yields an explicit null, not an unset
    // value.
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      break;
  }
  return nullptr;
}

nlohmann::json ToJson(const google::protobuf::Struct& fields) {
  auto object = nlohmann::json::object();
  for (const auto& [key, element] : fields.fields()) object[key] = ToJson(element);
  return object;
}

google::protobuf::Value ToProtoValue(const nlohmann::json& json) {
  google::protobuf::Value value;
  if (json.is_boolean()) {
    value.set_bool_value(json.get<bool>());
  } else if (json.is_number()) {
    // Integers beyond 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    value.set_number_value(json.get<double>());
  } else if (json.is_string()) {
    value.set_string_value(json.get<std::string>());
  } else if (json.is_object()) {
    *value.mutable_struct_value() = ToProtoStruct(json);
  } else if (json.is_array()) {
    // Taking the mutable list selects the kind even when the loop adds nothing, so [] stays an
    // empty list.
    auto* list = value.mutable_list_value();
    for (const auto& element : json) *list->add_values() = ToProtoValue(element);
  } else {
    value.set_null_value(google::protobuf::NULL_VALUE);
  }
  return value;
}

google::protobuf::Struct ToProtoStruct(const nlohmann::json& json) {
  google::protobuf::Struct fields;
  // Without this check items() would walk an array as well, with the indices as keys, and [1]
  // would become {"0": 1}.
  if (!json.is_object()) return fields;
  for (const auto& [key, element] : json.items()) {
    (*fields.mutable_fields())[key] = ToProtoValue(element);
  }
  return fields;
}

}  // namespace gatewaysim
