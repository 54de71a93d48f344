// The device operations the agent calls: configuration, properties, issues and state, connecting,
// disconnecting and writing.
#include "device/modbus_device.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <algorithm>

#include "agentkit/logging/log.h"
#include "agentkit/utils/fixed_errors.h"
#include "device/configuration.h"
#include "device/encoding.h"
#include "device/io_pool.h"
#include "modbus/client.h"

namespace device {

using agentkit::values::NativeValue;
using base::Error;
using base::Fail;
using base::Result;
namespace utils = agentkit::utils;

namespace {

const char* const kLastPoll = "last_poll";

bool IsReadOnly(MemoryArea area) { return area == MemoryArea::DI || area == MemoryArea::AI; }

// What the device holds after a write of `bytes`: the item's value decoded from them. An array is
// written last element first, so it is read back in that order to match what was asked for.
Result<NativeValue> StoredValue(const Item& item, agentkit::values::Bytes bytes, ByteOrder order) {
  if (item.DType() == agentkit::values::DataType::Array) {
    std::reverse(bytes.begin(), bytes.end());
    return NativeValue(std::move(bytes));
  }
  return Unmarshal(item, bytes, order);
}

}  // namespace

ModbusDevice::ModbusDevice(std::uint64_t thingId, std::shared_ptr<agentkit::Service> sender,
                           base::Context ctx, asio::any_io_executor executor,
                           ClientTimeouts timeouts, std::shared_ptr<SharedConnections> connections)
    : thingId_(thingId),
      sender_(std::move(sender)),
      ctx_(std::move(ctx)),
      executor_(std::move(executor)),
      timeouts_(timeouts),
      connections_(std::move(connections)),
      metrics_(std::make_shared<DeviceMetrics>(thingId)),
      reporter_(std::make_shared<StateReporter>(thingId, sender_, metrics_)) {}

ModbusDevice::~ModbusDevice() = default;

std::uint64_t ModbusDevice::ThingId() const { return thingId_; }

void ModbusDevice::AddIssue(const std::string& name, const Error& err) {
  items_->AddIssue(name, err);
}

void ModbusDevice::RemoveIssue(const std::string& name) { items_->RemoveIssue(name); }

Error ModbusDevice::AllIssues() const { return items_->AllIssues(); }

void ModbusDevice::ReportState(const std::string& status, const std::string& reason) {
  reporter_->Report(status, reason);
}

void ModbusDevice::ResetDoOnce() { reporter_->RearmOnline(); }

bool ModbusDevice::AutoReconnect() const {
  std::lock_guard lock(mu_);
  return autoReconnect_;
}

void ModbusDevice::EnableAutoReconnect(bool enable) {
  std::lock_guard lock(mu_);
  autoReconnect_ = enable;
}

bool ModbusDevice::IsPolling() const {
  std::lock_guard lock(mu_);
  return polling_ != nullptr;
}

bool ModbusDevice::UpdateAttributes(const google::protobuf::Struct& attributes) {
  std::shared_ptr<const google::protobuf::Struct> stored;
  {
    std::lock_guard lock(mu_);
    stored = attributes_;
  }
  if (stored && google::protobuf::util::MessageDifferencer::Equals(*stored, attributes)) {
    return false;
  }
  auto copy = std::make_shared<const google::protobuf::Struct>(attributes);
  std::lock_guard lock(mu_);
  attributes_ = std::move(copy);
  return true;
}

Result<google::protobuf::Struct> ModbusDevice::ConfigurationValue() const {
  return settings_->Value();
}

Result<bool> ModbusDevice::SaveConfiguration(const google::protobuf::Struct& configuration) {
  // A misspelt key would leave its setting silently at its default.
  if (const auto unknown = UnknownKeys(configuration); !unknown.empty()) {
    agentkit::logging::Warn(
        "Device configuration keys ignored",
        {{"thing-id", thingId_}, {"keys", fmt::format("{}", fmt::join(unknown, ", "))}});
  }
  return settings_->Save(configuration);
}

Result<bool> ModbusDevice::SaveProperty(const ItemDefinition& definition) {
  // Reserved for the polling status the device reports: accepted, never an item.
  if (definition.name == kLastPoll) return false;

  const auto options = ParseItemOptions(definition.name, definition.type, definition.fields);
  if (!options) return Fail(options.error());
  const auto saved = items_->Save(definition.name, definition.type, *options);
  if (!saved) return Fail(saved.error());
  const auto& [item, updated] = *saved;
  return updated && IsReadOnly(item.Location().area);
}

Error ModbusDevice::DeleteProperty(const std::string& name) {
  if (!items_->Delete(name)) return Error::Format("item {} does not exist", name);
  return Error();
}

std::shared_ptr<modbus::ClientHandler> ModbusDevice::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

Error ModbusDevice::Connect() {
  const auto fields = settings_->Value();
  if (!fields) return fields.error();
  if (Error err = settings_->UpdateEndianness(TextField(*fields, "endianness"))) return err;
  const std::string address = TextField(*fields, "address");
  if (address.empty()) return ErrAddressNotFound;
  const std::uint8_t unitId = UnitIdOf(NumberField(*fields, "slaveId"));

  // A client for the current settings; Disconnect let go of the previous one.
  const RequestTiming timing = settings_->Timing();
  const modbus::ClientConfig config{address,
                                    unitId,
                                    timing.responseTimeout.value_or(timeouts_.response),
                                    timeouts_.idle,
                                    timing.pauseAfterConnect,
                                    timing.pauseBetweenRequests};
  auto client = settings_->SharesConnection()
                    ? connections_->Join(config, executor_)
                    : std::make_shared<modbus::ClientHandler>(executor_, config);
  {
    std::lock_guard lock(mu_);
    client_ = client;
  }
  if (Error err = client->RunSync(ctx_, client->Connect())) return err;

  auto polling =
      PollingTask::Start({thingId_, items_, settings_, reporter_, sender_, metrics_}, client, ctx_);
  std::lock_guard lock(mu_);
  polling_ = std::move(polling);
  return Error();
}

Error ModbusDevice::Disconnect() {
  std::shared_ptr<PollingRun> polling;
  {
    std::lock_guard lock(mu_);
    polling = polling_;
  }
  if (polling) {
    polling->cancel();
    polling->done.wait();
    std::lock_guard lock(mu_);
    polling_.reset();
  }
  std::shared_ptr<modbus::ClientHandler> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  if (!client) return Error();
  // Not bound to the agent's context: at shutdown it has ended, and the socket must still close.
  // A connection shared with other devices stays open for them.
  return client->RunSync(base::Context::Background(), client->Close());
}

Result<NativeValue> ModbusDevice::WriteProperty(const WriteRequest& write) {
  auto written = Write(write);
  metrics_->Write(written.has_value());
  return written;
}

Result<NativeValue> ModbusDevice::Write(const WriteRequest& write) {
  if (!IsPolling()) return Fail(utils::ErrDeviceNotConnected);
  const std::string& name = write.name;
  const auto item = items_->Find(name);
  if (!item) return Fail(Error::Format("item {} does not exist", name));
  const MemoryAddress& at = item->Location();
  if (IsReadOnly(at.area)) return Fail(Error::Format("item {} is read only", name));
  if (at.area != MemoryArea::DO && at.area != MemoryArea::AO) {
    return Fail(utils::ErrNotSupported);
  }

  if (settings_->EnforcesLimits()) {
    if (Error err = CheckLimits(item->Options(), write.value)) return Fail(err);
  }

  const ByteOrder order = settings_->Order();
  if (at.bit) return WriteBit(*item, write.value, order);
  auto bytes = Marshal(*item, write.value, order);
  if (!bytes) return Fail(bytes.error());
  const auto client = Client();
  if (!client) return Fail(utils::ErrDeviceNotConnected);
  const auto sent = [&](asio::awaitable<Error> request,
                        agentkit::values::Bytes stored) -> Result<NativeValue> {
    if (Error err = client->RunSync(ctx_, std::move(request))) return Fail(err);
    return StoredValue(*item, std::move(stored), order);
  };

  // An encoding that does not fill the location exactly is refused before anything is sent.
  if (at.area == MemoryArea::DO) {
    if (at.bitsCount == 1) {
      const bool on = bytes->front() != 0;
      return sent(client->WriteSingleCoil(at.start, on), {static_cast<std::uint8_t>(on)});
    }
    // Several coils are written whole, as the image a read of them decodes.
    if (bytes->size() != WriteSize(at)) return Fail(utils::ErrInvalidValue);
    return sent(client->WriteMultipleCoils(at.start, at.bitsCount, *bytes), *bytes);
  }
  if (at.bitsCount == 16) {
    if (bytes->size() < 2) return Fail(utils::ErrInvalidValue);
    // The register carries the encoded bytes in wire order, whatever the byte order.
    const auto value = static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
    return sent(client->WriteSingleRegister(at.start, value), *bytes);
  }
  if (bytes->empty() || bytes->size() % 2 != 0) return Fail(utils::ErrInvalidValue);
  const auto registers = static_cast<std::uint16_t>(bytes->size() / 2);
  return sent(client->WriteMultipleRegisters(at.start, registers, *bytes), *bytes);
}

// The register is read and written back with the one bit changed, in one turn of the connection.
Result<NativeValue> ModbusDevice::WriteBit(const Item& item, const google::protobuf::Value* value,
                                           ByteOrder order) {
  const auto update = BitUpdate(item, value, order);
  if (!update) return Fail(update.error());
  const auto client = Client();
  if (!client) return Fail(utils::ErrDeviceNotConnected);
  const auto written = client->RunSync(
      ctx_, client->UpdateRegisterBits(item.Location().start, update->mask, update->bits));
  if (!written) return Fail(written.error());
  return Unmarshal(item, *written, order);
}

std::shared_ptr<ModbusDevice> NewDevice(std::uint64_t thingId,
                                        std::shared_ptr<agentkit::Service> sender,
                                        base::Context ctx, asio::any_io_executor executor,
                                        ClientTimeouts timeouts,
                                        std::shared_ptr<SharedConnections> connections) {
  return std::make_shared<ModbusDevice>(thingId, std::move(sender), std::move(ctx),
                                        std::move(executor), timeouts, std::move(connections));
}

DeviceFactory NewDeviceFactory() {
  auto pool = std::make_shared<IoPool>();
  auto connections = std::make_shared<SharedConnections>();
  return [pool, connections](std::uint64_t thingId, std::shared_ptr<agentkit::Service> service,
                             const base::Context& ctx) -> std::shared_ptr<Device> {
    return NewDevice(thingId, std::move(service), ctx, pool->Executor(), {}, connections);
  };
}

}  // namespace device
