// PropertyDelta: one property's value as the gateway is told it, in value updates and write
// confirmations alike.
#pragma once

#include <cstdint>
#include <string>

#include "agentkit/values/native_value.h"

namespace agentkit::values {

struct PropertyDelta {
  std::string name;  // a delta without a name is dropped
  NativeValue value;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch; 0 or less: when sent
};

}  // namespace agentkit::values
