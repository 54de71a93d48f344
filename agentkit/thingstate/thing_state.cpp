// Thing states and their protocol value.
#include "agentkit/thingstate/thing_state.h"

#include "agentkit/protoutils/to_value.h"

namespace agentkit::thingstate {

// Leaves out the timestamp, which callers must pass on separately.
protoutils::NativeValue StateUpdate::ToNative() const {
  return protoutils::Record{{"Status", Status}, {"Reason", Reason}};
}

google::protobuf::Value StateUpdate::ToValue() const { return *protoutils::ToValue(ToNative()); }

StateOption WithError(const agentkit::Error& err) {
  // Holds its own copy of the error. An empty error leaves the reason as it was.
  return [err](StateUpdate& state) {
    if (err) state.Reason = err.Text();
  };
}

StateUpdate NewStateUpdate(const ThingStatus& status, const std::vector<StateOption>& options,
                           std::int64_t timestamp) {
  StateUpdate state{status, "", timestamp};
  // Options run in list order, so the last one to set a field wins.
  for (const auto& option : options) option(state);
  return state;
}

}  // namespace agentkit::thingstate
