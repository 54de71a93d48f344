// Device: one Modbus TCP device as the agent sees it. The agent creates devices with NewDevice,
// keeps them in its table and drives them through this interface; the device polls on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agentkit/values/data_type.h"
#include "agentkit/values/native_value.h"
#include "base/context.h"
#include "base/error.h"
#include "device/item_options.h"

namespace agentkit {
class Service;
}

namespace google::protobuf {
class Struct;
class Value;
}  // namespace google::protobuf

namespace device {

// A property the gateway declared: its name (the item's address), data type, and the attributes
// and bounds that set its options.
struct ItemDefinition {
  std::string name;
  agentkit::values::DataType type = agentkit::values::DataType::Nil;
  PropertyFields fields;
};

// A value to write to one property; a null value is a write without one.
struct WriteRequest {
  std::string name;
  const google::protobuf::Value* value = nullptr;
};

class Device {
 public:
  virtual ~Device() = default;

  // Issues: properties the gateway declared that the device could not accept.
  virtual void AddIssue(const std::string& name, const base::Error& err) = 0;
  virtual void RemoveIssue(const std::string& name) = 0;
  // Success without issues; otherwise one aggregated error.
  virtual base::Error AllIssues() const = 0;

  virtual bool AutoReconnect() const = 0;
  virtual void EnableAutoReconnect(bool enable) = 0;

  // The stored configuration's struct: ErrConfigNotFound or ErrConfigEmpty without one.
  virtual base::Result<google::protobuf::Struct> ConfigurationValue() const = 0;
  // Validates and stores a configuration; true when the connection settings changed.
  virtual base::Result<bool> SaveConfiguration(const google::protobuf::Struct& configuration) = 0;

  // Opens the connection and starts polling; callers disconnect first.
  virtual base::Error Connect() = 0;
  // Stops polling, if it runs, and closes the connection.
  virtual base::Error Disconnect() = 0;
  // True from a successful Connect until Disconnect, also after polling gave up on its own.
  virtual bool IsPolling() const = 0;
  // Re-arms the one-time "online" report of the polling task.
  virtual void ResetDoOnce() = 0;

  // Creates or replaces the property's item; true when it was added or replaced and is
  // read-only, which the gateway is to be told.
  virtual base::Result<bool> SaveProperty(const ItemDefinition& item) = 0;
  virtual base::Error DeleteProperty(const std::string& name) = 0;
  // Writes the value and returns it as stored: decoded back from the bytes that were written.
  virtual base::Result<agentkit::values::NativeValue> WriteProperty(const WriteRequest& write) = 0;

  // Tells the gateway the thing's state; every state report about the device goes through here,
  // so that the device knows what the gateway was told last.
  virtual void ReportState(const std::string& status, const std::string& reason) = 0;

  // Stores the attributes when they differ from the stored ones; true when stored.
  virtual bool UpdateAttributes(const google::protobuf::Struct& attributes) = 0;
  virtual std::uint64_t ThingId() const = 0;
};

// Makes the device of a new thing: thing id, the gateway service, the agent's context.
using DeviceFactory = std::function<std::shared_ptr<Device>(
    std::uint64_t thingId, std::shared_ptr<agentkit::Service> service, const base::Context& ctx)>;

}  // namespace device
