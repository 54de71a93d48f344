// Conversion of native values into protocol values, and the answer to an action.
//
//   google::protobuf::Value v = *ToValue(std::int8_t{-1});          // number -1
//   auto response = ActionResponse(5, "a-1", "connect", api::SUCCESS, "Device connected");
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agentkit/values/native_value.h"
#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit::values {

// The protocol value of `value`. Nothing only for a null ValueRef: there is no value at all.
// Protocol values are copied, not shared.
std::optional<google::protobuf::Value> ToValue(const NativeValue& value);

// An empty struct with a present field map.
google::protobuf::Struct NewStruct();

// The answer to an action request: the id names the thing and the action, and actionExecuted
// holds the serialized ActionExecuted with the request's id, the current time, the status and
// the converted value.
gateway::ActionResponse ActionResponse(std::uint64_t thingId, const std::string& actionId,
                                       const std::string& action, api::ResponseStatus status,
                                       const NativeValue& value);

}  // namespace agentkit::values
