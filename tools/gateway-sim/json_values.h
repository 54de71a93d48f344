// google.protobuf.Value and Struct to and from JSON values: the sim records and prints what the
// agent sends as JSON, and builds the values it sends from JSON read out of scenarios.
//
//   nlohmann::json reading = ToJson(delta_value);     // 42, not 42.0
//   google::protobuf::Value value = ToProtoValue(nlohmann::json{{"a", 1}});
#pragma once

#include <google/protobuf/struct.pb.h>

#include <nlohmann/json.hpp>

namespace gatewaysim {

// Whole numbers within the exactly representable range become JSON integers.
nlohmann::json ToJson(const google::protobuf::Value& value);
nlohmann::json ToJson(const google::protobuf::Struct& fields);

// Objects become structs, arrays lists, every number a double.
google::protobuf::Value ToProtoValue(const nlohmann::json& json);
// An object's members; anything else gives an empty struct.
google::protobuf::Struct ToProtoStruct(const nlohmann::json& json);

}  // namespace gatewaysim
