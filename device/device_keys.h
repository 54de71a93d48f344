// The device's configuration keys, each declared once: its name, its range and default as the
// README's key tables give them, whether a change reconnects the device, and how its value is
// checked and stored in the device's settings. The settings' validation, the unknown-key warning
// and the README check all follow from this table; a new key is one row here and one use where
// its setting is read.
//
//   for (const DeviceKey& key : DeviceKeys()) ...
//   if (Error err = key.store(key, Field(config, std::string(key.name)), snapshot)) ...
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/settings_snapshot.h"

namespace google::protobuf {
class Struct;
class Value;
}  // namespace google::protobuf

namespace device {

struct DeviceKey {
  // Checks the key's value (null when the key is absent) and stores it into the settings; a
  // refusal names the key and the value.
  using Store = base::Error (*)(const DeviceKey& key, const google::protobuf::Value* value,
                                SettingsSnapshot& into);

  std::string_view name;
  // A change applies at the next connect, which the change causes.
  bool reconnects = false;
  // For whole numbers: the range, and what they count as a refusal says it.
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::string_view unit;
  // As the README shows it; empty where the key has none.
  std::string_view defaultValue;
  Store store = nullptr;

  bool IsNumber() const { return !unit.empty(); }
  // The whole number from min to max under this key; nothing when it is absent.
  base::Result<std::optional<std::int64_t>> Number(const google::protobuf::Value* value) const;
};

// Every key, in the order a configuration is checked: the first refusal wins.
std::span<const DeviceKey> DeviceKeys();

// Refuses settings whose keys cannot hold together (several requests in flight on a line that
// carries one at a time), naming the keys and their values.
base::Error CheckKeysTogether(const SettingsSnapshot& settings);

// The keys of `configuration` that are not in the table, sorted.
std::vector<std::string> UnknownKeys(const google::protobuf::Struct& configuration);

}  // namespace device
