// modBus: one Modbus TCP device. It keeps the device's configuration, items and issues, owns
// its Modbus client, and while connected runs a polling coroutine on the I/O pool that reads
// every item at the configured rate and reports values and states to the gateway.
//
//   auto factory = NewDeviceFactory();              // owns the I/O pool of all devices
//   std::shared_ptr<Device> plc = factory(7, service, agentCtx);
#pragma once

#include <asio/any_io_executor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "agentkit/baseagent/service.h"
#include "agentkit/context/context.h"
#include "agentkit/thingstate/thing_state.h"
#include "device/configuration.h"
#include "device/device.h"
#include "device/encoding.h"
#include "device/item.h"

namespace gateway {
class Config;
}
namespace modbus {
class ClientHandler;
}

namespace device {

// Timeouts of the device's Modbus client; tests shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds response{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

class modBus final : public Device, public std::enable_shared_from_this<modBus> {
 public:
  modBus(std::uint64_t thingId, std::shared_ptr<agentkit::baseagent::Service> sender,
         agentkit::context::Context ctx, asio::any_io_executor executor, ClientTimeouts timeouts);
  ~modBus() override;

  void AddIssue(const std::string& name, const agentkit::Error& err) override;
  void RemoveIssue(const std::string& name) override;
  agentkit::Error AllIssues() const override;
  bool AutoReconnect() const override;
  void EnableAutoReconnect(bool enable) override;
  agentkit::Result<google::protobuf::Struct> ConfigurationValue() const override;
  agentkit::Result<bool> SaveConfiguration(const gateway::Config& config) override;
  agentkit::Error Connect() override;
  agentkit::Error Disconnect() override;
  bool IsPolling() const override;
  void ResetDoOnce() override;
  agentkit::Result<bool> SaveProperty(const gateway::Property& property) override;
  agentkit::Result<gateway::Property> FindProperty(const std::string& name) const override;
  agentkit::Error DeleteProperty(const std::string& name) override;
  agentkit::Error WriteProperty(const gateway::Write& write) override;
  bool UpdateAttributes(const google::protobuf::Struct& attributes) override;
  std::uint64_t ThingId() const override;

  // Records the issue state; true when it differs from the recorded one.
  bool ChangeState(const agentkit::thingstate::ThingStatus& status, const std::string& reason);
  agentkit::thingstate::StateUpdate State() const;
  agentkit::Error UpdateEndianness(const std::string& endianness);

 private:
  friend class Poller;
  struct Polling;

  agentkit::Result<std::pair<Item, bool>> addNewItem(const std::string& name,
                                                     agentkit::kinds::DataType type);
  ByteOrder currentEndianness() const;
  std::int64_t currentPollingRate() const;
  std::map<std::string, Item> CopyItems() const;
  std::shared_ptr<modbus::ClientHandler> Client() const;
  // True once after creation or ResetDoOnce: the caller reports the device online.
  bool TakeOnlineReport();

  mutable std::shared_mutex mu_;
  const std::uint64_t thingId_;
  const std::shared_ptr<agentkit::baseagent::Service> sender_;
  const agentkit::context::Context ctx_;
  const asio::any_io_executor executor_;
  const ClientTimeouts timeouts_;

  std::shared_ptr<gateway::Config> config_;
  ByteOrder endianness_ = ByteOrder::BigEndian;
  bool onlineReported_ = false;
  std::shared_ptr<modbus::ClientHandler> client_;
  std::shared_ptr<Polling> polling_;
  std::int64_t pollingRate_ = 0;
  std::atomic<std::int64_t> pollingLastRun_ = 0;
  std::map<std::string, Item> items_;
  std::map<std::string, agentkit::Error> itemIssues_;
  std::shared_ptr<google::protobuf::Struct> attributes_;
  bool autoReconnect_ = false;
  agentkit::thingstate::StateUpdate state_{agentkit::thingstate::StatusOffline, "", 0};
};

std::shared_ptr<modBus> NewDevice(std::uint64_t thingId,
                                  std::shared_ptr<agentkit::baseagent::Service> sender,
                                  agentkit::context::Context ctx, asio::any_io_executor executor,
                                  ClientTimeouts timeouts = {});

// Makes real devices, all on one I/O pool that the factory owns.
DeviceFactory NewDeviceFactory();

}  // namespace device
