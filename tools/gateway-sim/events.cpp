// Lookups on event records.
#include "tools/gateway-sim/events.h"

#include <array>

namespace gatewaysim {

// Returns a copy, so the result stays valid after the metadata is gone.
std::optional<std::string> MetadataValue(const Metadata& metadata, std::string_view key) {
  for (const auto& [name, value] : metadata) {
    if (name == key) return value;
  }
  return std::nullopt;
}

// The names follow the enumerators' order, since the enum's value is the index; a new method needs
// its name at the same position.
std::string_view MethodName(Method method) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "ReceiveCommand",   "SendValueUpdate",        "SendActionResponse",
      "SendEventTrigger", "SendSyncCommandRequest", "SendAsyncCommandRequest"};
  return kNames[static_cast<std::size_t>(method)];
}

}  // namespace gatewaysim
