// DeviceSettings: the configuration a device accepted, and what follows from it. The polling rate,
// the largest read gap, the byte order and what a cycle reports apply from the next cycle; the
// address and unit id at the next connect.
//
//   DeviceSettings settings;
//   auto reconnect = settings.Save(config);     // true: the connection settings changed
//   settings.PollingRate();                     // milliseconds
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "base/error.h"
#include "device/encoding.h"
#include "device/settings_snapshot.h"

namespace google::protobuf {
class Struct;
}

namespace device {

class DeviceSettings {
 public:
  // Validates and stores a configuration whose connection settings or rate changed; true when
  // the connection settings changed. A refused configuration changes nothing.
  base::Result<bool> Save(const google::protobuf::Struct& configuration);
  // The stored configuration; ErrConfigNotFound before one was stored.
  base::Result<google::protobuf::Struct> Value() const;

  // The settings as last stored; the defaults before a configuration was stored.
  std::shared_ptr<const SettingsSnapshot> Current() const;

  std::int64_t PollingRate() const { return Current()->pollingRate; }
  ByteOrder Order() const { return Current()->order; }
  // The connection settings of the stored configuration; ErrConfigNotFound before one was stored.
  base::Result<ConnectionSettings> Connection() const;
  bool EnforcesLimits() const { return Current()->enforcesLimits; }

 private:
  mutable std::shared_mutex mu_;
  // Kept serialized: a configuration is read back only when the next one comes, and a parsed
  // one (a map of values) takes several times the memory, for each of thousands of devices.
  std::shared_ptr<const std::string> configuration_;
  std::shared_ptr<const SettingsSnapshot> current_ = std::make_shared<const SettingsSnapshot>();
};

}  // namespace device
