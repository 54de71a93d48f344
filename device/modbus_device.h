// ModbusDevice: one Modbus TCP device, the operations the agent calls. It is made of parts with one
// job each: its settings (DeviceSettings), its items and their issues (ItemTable), the one owner of
// its thing state (StateReporter), and while connected its polling task (PollingTask).
//
//   auto factory = NewDeviceFactory();              // owns the I/O pool of all devices
//   std::shared_ptr<Device> plc = factory(7, service, agentCtx);
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agentkit/service.h"
#include "base/context.h"
#include "device/device.h"
#include "device/device_metrics.h"
#include "device/device_settings.h"
#include "device/item_table.h"
#include "device/polling_task.h"
#include "device/shared_connections.h"
#include "device/state_reporter.h"

namespace modbus {
class ClientHandler;
}

namespace device {

// Timeouts of the device's Modbus client; tests shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds response{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

class ModbusDevice final : public Device {
 public:
  ModbusDevice(std::uint64_t thingId, std::shared_ptr<agentkit::Service> sender, base::Context ctx,
               asio::any_io_executor executor, ClientTimeouts timeouts,
               std::shared_ptr<SharedConnections> connections);
  ~ModbusDevice() override;

  void AddIssue(const std::string& name, const base::Error& err) override;
  void RemoveIssue(const std::string& name) override;
  base::Error AllIssues() const override;
  bool AutoReconnect() const override;
  void EnableAutoReconnect(bool enable) override;
  base::Result<google::protobuf::Struct> ConfigurationValue() const override;
  base::Result<bool> SaveConfiguration(const google::protobuf::Struct& configuration) override;
  base::Error Connect() override;
  base::Error Disconnect() override;
  bool IsPolling() const override;
  void ResetDoOnce() override;
  base::Result<bool> SaveProperty(const ItemDefinition& item) override;
  base::Error DeleteProperty(const std::string& name) override;
  base::Result<agentkit::values::NativeValue> WriteProperty(const WriteRequest& write) override;
  void ReportState(const std::string& status, const std::string& reason) override;
  bool UpdateAttributes(const google::protobuf::Struct& attributes) override;
  std::uint64_t ThingId() const override;

 private:
  std::shared_ptr<modbus::ClientHandler> Client() const;
  base::Result<agentkit::values::NativeValue> Write(const WriteRequest& write);
  base::Result<agentkit::values::NativeValue> WriteBit(const Item& item,
                                                       const google::protobuf::Value* value,
                                                       ByteOrder order);

  const std::uint64_t thingId_;
  const std::shared_ptr<agentkit::Service> sender_;
  const base::Context ctx_;
  const asio::any_io_executor executor_;
  const ClientTimeouts timeouts_;
  // Where the device finds the connection it shares, when its configuration says so.
  const std::shared_ptr<SharedConnections> connections_;
  const std::shared_ptr<DeviceSettings> settings_ = std::make_shared<DeviceSettings>();
  const std::shared_ptr<ItemTable> items_ = std::make_shared<ItemTable>();
  const std::shared_ptr<DeviceMetrics> metrics_;
  const std::shared_ptr<StateReporter> reporter_;

  // Guards the fields below; held for field access only, never across I/O.
  mutable std::mutex mu_;
  std::shared_ptr<modbus::ClientHandler> client_;  // from Connect until Disconnect
  std::shared_ptr<PollingRun> polling_;
  std::shared_ptr<const google::protobuf::Struct> attributes_;
  bool autoReconnect_ = false;
};

// Devices share connections only through the same `connections`; by default a device has a
// registry of its own.
std::shared_ptr<ModbusDevice> NewDevice(
    std::uint64_t thingId, std::shared_ptr<agentkit::Service> sender, base::Context ctx,
    asio::any_io_executor executor, ClientTimeouts timeouts = {},
    std::shared_ptr<SharedConnections> connections = std::make_shared<SharedConnections>());

// Makes real devices, all on one I/O pool that the factory owns.
DeviceFactory NewDeviceFactory();

}  // namespace device
