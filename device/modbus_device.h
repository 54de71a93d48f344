// ModbusDevice: one Modbus TCP device, serving the gateway's commands. It is made of parts with one
// job each: its settings (DeviceSettings), its items and their issues (ItemTable), the one owner of
// its thing state (StateReporter), its connection and, while connected, polling task
// (DeviceConnection). What it decides on a command, and every status text it reports, is here and
// in lifecycle.cpp.
//
//   auto factory = NewDeviceFactory();              // owns the I/O pool of all devices
//   std::shared_ptr<Device> plc = factory(7, sink, agentCtx);
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "device/connection.h"
#include "device/device.h"
#include "device/device_metrics.h"
#include "device/device_settings.h"
#include "device/item_table.h"
#include "device/shared_connections.h"
#include "device/state_reporter.h"

namespace device {

class ModbusDevice final : public Device {
 public:
  ModbusDevice(std::uint64_t thingId, std::shared_ptr<DeviceSink> sink, base::Context ctx,
               asio::any_io_executor executor, ClientTimeouts timeouts,
               std::shared_ptr<SharedConnections> connections);
  ~ModbusDevice() override;

  std::uint64_t ThingId() const override;
  void Register() override;
  base::Error Configure(const google::protobuf::Struct* configuration, bool gatewayReady) override;
  base::Error Define(const ItemDefinition& item) override;
  void Delete(const std::string& name) override;
  base::Error Write(const WriteRequest& write) override;
  ActionOutcome Connect() override;
  ActionOutcome Disconnect() override;
  base::Error Close() override;

  // True from a successful connect until a disconnect, also after polling gave up on its own.
  bool IsPolling() const;

 private:
  // Stores the item; true when it only reads and was added or its type changed.
  base::Result<bool> SaveProperty(const ItemDefinition& item);
  void RebaseItems();
  base::Result<agentkit::values::NativeValue> WriteValue(const WriteRequest& write);
  // Closes the connection and opens it again with the current settings.
  base::Error Reconnect();
  // The "Inactive poll" warning: issues that keep a device that does not poll from connecting.
  void WarnAboutIssuesWhileInactive();
  bool AutoReconnect() const;
  void SetAutoReconnect(bool enable);

  const std::uint64_t thingId_;
  const std::shared_ptr<DeviceSink> sink_;
  const base::Context ctx_;
  const std::shared_ptr<DeviceSettings> settings_ = std::make_shared<DeviceSettings>();
  const std::shared_ptr<ItemTable> items_ = std::make_shared<ItemTable>();
  const std::shared_ptr<DeviceMetrics> metrics_;
  const std::shared_ptr<StateReporter> reporter_;
  DeviceConnection connection_;

  mutable std::mutex mu_;  // guards autoReconnect_
  // Whether a new configuration reconnects: set by the connect action, cleared by disconnect.
  bool autoReconnect_ = false;
};

// Devices share connections only through the same `connections`; by default a device has a
// registry of its own.
std::shared_ptr<ModbusDevice> NewDevice(
    std::uint64_t thingId, std::shared_ptr<DeviceSink> sink, base::Context ctx,
    asio::any_io_executor executor, ClientTimeouts timeouts = {},
    std::shared_ptr<SharedConnections> connections = std::make_shared<SharedConnections>());

// Makes real devices, all on one I/O pool that the factory owns.
DeviceFactory NewDeviceFactory();

}  // namespace device
