// Device: one Modbus TCP device, shaped like the gateway commands it serves. The agent creates
// devices with a DeviceFactory, keeps them in its table and hands each command to its device;
// the device decides what follows (connecting, reconnecting, what state it reports and why) and
// tells the gateway through its DeviceSink.
//
//   auto plc = factory(7, sink, agentCtx);
//   plc->Register();                                  // "offline"
//   plc->Configure(&config, /*gatewayReady=*/true);
//   plc->Define({"AO:0", DataType::Uint16, {}});
//   ActionOutcome outcome = plc->Connect();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agentkit/values/data_type.h"
#include "base/context.h"
#include "base/error.h"
#include "device/item_options.h"
#include "device/sink.h"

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

// How a connect or disconnect action ended: its status, the output the gateway is answered with,
// and the failure, if it failed.
enum class ActionStatus { Success, Rejected, Failure };
struct ActionOutcome {
  ActionStatus status = ActionStatus::Success;
  std::string output;
  base::Error failure;
};

class Device {
 public:
  virtual ~Device() = default;

  virtual std::uint64_t ThingId() const = 0;
  // The thing was announced: tells the gateway it is offline until connected.
  virtual void Register() = 0;
  // Checks and stores a configuration (null: a Config command without one). When the connection
  // settings changed and the device is to reconnect, it reconnects; `gatewayReady` says whether
  // the gateway link is ready for that.
  virtual base::Error Configure(const google::protobuf::Struct* configuration,
                                bool gatewayReady) = 0;
  // Creates or replaces the property's item; a property it cannot accept is recorded as an issue
  // and refused.
  virtual base::Error Define(const ItemDefinition& item) = 0;
  // Removes the property's item and its issue, if it has either.
  virtual void Delete(const std::string& name) = 0;
  // Writes the value and confirms it to the gateway as stored; a refused write is warned about.
  virtual base::Error Write(const WriteRequest& write) = 0;
  // The connect and disconnect actions.
  virtual ActionOutcome Connect() = 0;
  virtual ActionOutcome Disconnect() = 0;
  // Stops polling and closes the connection, for good: the thing is deleted or the agent closes.
  virtual base::Error Close() = 0;
};

// Makes the device of a new thing: thing id, the sink it reports through, the agent's context.
using DeviceFactory = std::function<std::shared_ptr<Device>(
    std::uint64_t thingId, std::shared_ptr<DeviceSink> sink, const base::Context& ctx)>;

}  // namespace device
