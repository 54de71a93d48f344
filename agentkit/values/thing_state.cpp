// Thing states and their protocol value.
#include "agentkit/values/thing_state.h"

#include "agentkit/values/to_value.h"

namespace agentkit::values {

values::NativeValue StateUpdate::ToNative() const {
  // Record names are lowercased on conversion, which gives the keys status and reason.
  return values::Record{{"Status", status}, {"Reason", reason}};
}

// A Record converts to a value in each case, so the optional can be dereferenced unchecked.
google::protobuf::Value StateUpdate::ToValue() const { return *values::ToValue(ToNative()); }

StateOption WithError(const base::Error& err) {
  // Captures a copy, so the option may outlive the caller's error.
  return [err](StateUpdate& state) {
    if (err) state.reason = err.Text();
  };
}

StateUpdate NewStateUpdate(const ThingStatus& status, const std::vector<StateOption>& options,
                           std::int64_t timestamp) {
  StateUpdate state{status, "", timestamp};
  for (const auto& option : options) option(state);
  return state;
}

}  // namespace agentkit::values
