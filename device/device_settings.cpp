// Storing a device's configuration: what changed, what is validated, what applies when.
#include "device/device_settings.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <mutex>
#include <optional>
#include <string>

#include "agentkit/utils/fixed_errors.h"
#include "device/configuration.h"
#include "device/device_keys.h"

namespace device {
namespace {

using base::Fail;
using base::Result;

// Structural equality of two optional protocol values: a missing value equals only a missing one.
bool SameValue(const google::protobuf::Value* a, const google::protobuf::Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// A configuration this store serialized itself.
google::protobuf::Struct Parsed(const std::string& serialized) {
  google::protobuf::Struct configuration;
  configuration.ParseFromString(serialized);
  return configuration;
}

}  // namespace

// Only the keys whose values changed are checked and stored: the others were accepted with the
// configuration stored before. The first configuration sets every key, absent ones to their
// defaults.
Result<bool> DeviceSettings::Save(const google::protobuf::Struct& next) {
  std::shared_ptr<const std::string> serialized;
  std::shared_ptr<const SettingsSnapshot> current;
  {
    std::shared_lock lock(mu_);
    serialized = configuration_;
    current = current_;
  }
  std::optional<google::protobuf::Struct> stored;
  if (serialized) stored = Parsed(*serialized);
  auto snapshot = std::make_shared<SettingsSnapshot>(*current);
  bool changed = false;
  bool reconnects = false;
  for (const DeviceKey& key : DeviceKeys()) {
    const std::string name(key.name);
    const auto* value = Field(next, name);
    if (stored && SameValue(value, Field(*stored, name))) continue;
    if (base::Error err = key.store(key, value, *snapshot)) return Fail(err);
    changed = true;
    reconnects = reconnects || key.reconnects;
  }
  // A configuration that differs only in other keys is not stored.
  if (!changed) return false;
  if (base::Error err = CheckKeysTogether(*snapshot)) return Fail(err);
  auto copy = std::make_shared<const std::string>(next.SerializeAsString());
  std::unique_lock lock(mu_);
  configuration_ = std::move(copy);
  current_ = std::move(snapshot);
  return reconnects;
}

Result<google::protobuf::Struct> DeviceSettings::Value() const {
  std::shared_ptr<const std::string> serialized;
  {
    std::shared_lock lock(mu_);
    serialized = configuration_;
  }
  if (!serialized) return Fail(agentkit::utils::ErrConfigNotFound);
  return Parsed(*serialized);
}

std::shared_ptr<const SettingsSnapshot> DeviceSettings::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

Result<ConnectionSettings> DeviceSettings::Connection() const {
  const auto current = Current();
  if (!current->connection) return Fail(agentkit::utils::ErrConfigNotFound);
  return *current->connection;
}

}  // namespace device
