// The state of a thing as the gateway is told about it: status word, reason and time.
//
//   auto state = NewStateUpdate(StatusWarning, {WithReason("Poll error: {} (trying to reconnect)",
//   err),
//                                         WithError(other)});
//   google::protobuf::Value value = state.ToValue();   // {"status": "warning", "reason": ...}
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "agentkit/values/native_value.h"
#include "base/error.h"

namespace agentkit::values {

using ThingStatus = std::string;

inline const ThingStatus StatusOnline = "online";
inline const ThingStatus StatusOffline = "offline";
inline const ThingStatus StatusWarning = "warning";
inline const ThingStatus StatusError = "error";

struct StateUpdate {
  ThingStatus status;
  std::string reason;
  std::int64_t timestamp = 0;  // milliseconds since the Unix epoch; not part of the value

  // A struct with exactly the text entries "status" and "reason".
  google::protobuf::Value ToValue() const;
  values::NativeValue ToNative() const;

  friend bool operator==(const StateUpdate&, const StateUpdate&) = default;
};

using StateOption = std::function<void(StateUpdate&)>;

// Sets the reason; the text is formatted when the option is applied.
template <typename... Args>
StateOption WithReason(fmt::format_string<Args...> format, Args&&... args) {
  const fmt::string_view text = format;
  return [format = std::string(text.data(), text.size()),
          captured = std::make_tuple(std::decay_t<Args>(std::forward<Args>(args))...)](
             StateUpdate& state) {
    state.reason = std::apply(
        [&](const auto&... values) {
          return fmt::vformat(format, fmt::make_format_args(values...));
        },
        captured);
  };
}

// Sets the reason to the error's text; an absent error changes nothing.
StateOption WithError(const base::Error& err);

// A state with the status, an empty reason and the time given, the options applied in order.
StateUpdate NewStateUpdate(const ThingStatus& status, const std::vector<StateOption>& options,
                           std::int64_t timestamp = 0);

}  // namespace agentkit::values
