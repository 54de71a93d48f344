// The device's commands that do not connect: registration, configuration, properties, deletes and
// writes, with what each reports to the gateway.
#include "device/modbus_device.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include "agentkit/logging/log.h"
#include "agentkit/utils/fixed_errors.h"
#include "device/configuration.h"
#include "device/device_keys.h"
#include "device/io_pool.h"
#include "device/voice.h"
#include "device/writing.h"

namespace device {

using agentkit::values::NativeValue;
using base::Error;
using base::Fail;
using base::Result;
namespace logging = agentkit::logging;
namespace values = agentkit::values;

namespace {

// DI and AI are the inputs of Modbus, which has no function to write them. SaveProperty announces
// such items to the gateway and WriteValue refuses them, both by this one test.
bool IsReadOnly(MemoryArea area) { return area == MemoryArea::DI || area == MemoryArea::AI; }

}  // namespace

// Members initialise in the order the header declares them. The reporter is built from sink_ and
// metrics_, so both must stay declared before it; the parameter sink has already been moved from
// by then.
ModbusDevice::ModbusDevice(std::uint64_t thingId, std::shared_ptr<DeviceSink> sink,
                           base::Context ctx, asio::any_io_executor executor,
                           ClientTimeouts timeouts, std::shared_ptr<SharedConnections> connections)
    : thingId_(thingId),
      sink_(std::move(sink)),
      ctx_(std::move(ctx)),
      metrics_(std::make_shared<DeviceMetrics>(thingId)),
      reporter_(std::make_shared<StateReporter>(thingId, sink_, metrics_)),
      connection_(std::move(executor), timeouts, std::move(connections)) {}

ModbusDevice::~ModbusDevice() = default;

std::uint64_t ModbusDevice::ThingId() const { return thingId_; }

void ModbusDevice::Register() { reporter_->Report(values::StatusOffline, ""); }

// Validation comes first because it also refuses a null configuration, which the later steps
// dereference. Once saved, the settings stay in force even if the reconnection fails.
Error ModbusDevice::Configure(const google::protobuf::Struct* configuration, bool gatewayReady) {
  if (Error err = ValidateConfiguration(configuration)) {
    logging::Error("Configuration error", {{"err", err}});
    return err;
  }
  // A misspelt key would leave its setting silently at its default.
  if (const auto unknown = UnknownKeys(*configuration); !unknown.empty()) {
    logging::Warn("Device configuration keys ignored",
                  {{"thing-id", thingId_}, {"keys", fmt::format("{}", fmt::join(unknown, ", "))}});
  }
  // Read before Save replaces the settings, so that a changed base can be detected afterwards.
  const std::uint8_t addressBase = settings_->Current()->addressBase;
  const auto reconnect = settings_->Save(*configuration);
  if (!reconnect) return reconnect.error();
  // Must come before the check for issues below: a name that is no longer valid under the new base
  // has to stop the reconnection.
  if (settings_->Current()->addressBase != addressBase) RebaseItems();
  metrics_->PollInterval(settings_->PollingRate());
  // Settings that need no new connection end here without an error. Changing only the polling rate
  // from 1000 to 500, for example, makes *reconnect false, and the running poll takes up the new
  // rate by itself.
  if (!*reconnect || !gatewayReady || !AutoReconnect() || items_->AllIssues()) return Error();

  logging::Warn(kApplyingConfiguration, {{"thing-id", thingId_}});
  // Sent before Reconnect, so the gateway sees the reason ahead of the "offline" that the old
  // polling task reports as it stops.
  reporter_->Report(values::StatusWarning, kApplyingConfiguration);
  if (Error failure = Reconnect()) {
    logging::Error("Configuration applied but an error occurred while reconnecting",
                   {{"thing-id", thingId_}, {"err", failure}});
    reporter_->Report(values::StatusError, failure.Text());
    return ReconnectFailed(failure);
  }
  // Lets the next good cycle report "online" even if that was the last state sent.
  reporter_->RearmOnline();
  logging::Info("Configuration applied: reconnected", {{"thing-id", thingId_}});
  return Error();
}

// A failure is both returned and kept as the property's issue, which blocks connecting until the
// property is defined correctly or deleted.
Error ModbusDevice::Define(const ItemDefinition& item) {
  const auto readOnly = SaveProperty(item);
  if (!readOnly) {
    logging::Error("Error handling property", {{"name", item.name}, {"error", readOnly.error()}});
    items_->AddIssue(item.name, readOnly.error());
  } else {
    items_->RemoveIssue(item.name);
    if (*readOnly) sink_->AnnounceReadOnly(thingId_, item.name);
  }
  // Runs after a success too: with two broken properties and one now fixed, the warning is sent
  // again with only the other's issue.
  WarnAboutIssuesWhileInactive();
  return readOnly ? Error() : readOnly.error();
}

// Each check comes before items_->Save, so a definition refused by one of them leaves an item
// stored earlier under that name untouched.
Result<bool> ModbusDevice::SaveProperty(const ItemDefinition& definition) {
  // Reserved for the polling status the device reports: accepted, never an item.
  if (definition.name == kLastPoll) return false;

  if (const auto* attributes = definition.fields.attributes) {
    for (const auto& [key, meant] : NearMisses(*attributes)) {
      logging::Warn(
          "Property attribute key not known",
          {{"thing-id", thingId_}, {"property", definition.name}, {"key", key}, {"meant", meant}});
    }
  }
  const auto options = ParseItemOptions(definition.name, definition.type, definition.fields);
  if (!options) return Fail(options.error());
  // Bounds that exclude every value would refuse every write.
  if (settings_->EnforcesLimits()) {
    if (Error err = CheckBounds(definition.name, *options)) return Fail(err);
  }
  const auto saved =
      items_->Save(definition.name, definition.type, *options, settings_->Current()->addressBase);
  if (!saved) return Fail(saved.error());
  // Only a new property, or one of a new type, is announced: the gateway keeps what it was told
  // about the same property, whatever options change.
  const auto& [item, newType] = *saved;
  // AI:0x10 defined as int16 gives true, the same definition again gives false, and a change to
  // uint16 gives true. AO:1 gives false each time, since it can be written.
  return newType && IsReadOnly(item.Location().area);
}

// The property names count from the new address base: each is the location it now names, and one
// that names none becomes an issue of its property.
void ModbusDevice::RebaseItems() {
  for (const auto& [name, err] : items_->Rebase(settings_->Current()->addressBase)) {
    logging::Error("Error handling property", {{"name", name}, {"error", err}});
    items_->AddIssue(name, err);
  }
}

void ModbusDevice::Delete(const std::string& name) {
  logging::Warn("Deleting property", {{"thing-id", thingId_}, {"property", name}});
  // A property refused by Define can have an issue without being an item, so the issue is removed
  // whether or not the item exists.
  items_->RemoveIssue(name);
  (void)items_->Delete(name);
  WarnAboutIssuesWhileInactive();
}

// Says nothing while the device polls, since the warning's text is about an inactive poll.
void ModbusDevice::WarnAboutIssuesWhileInactive() {
  const Error issues = items_->AllIssues();
  if (!issues || IsPolling()) return;
  reporter_->Report(values::StatusWarning, InactiveWithIssues(issues));
}

Error ModbusDevice::Write(const WriteRequest& write) {
  auto stored = WriteValue(write);
  // Counts refused writes as well as successful ones, so it precedes the early return.
  metrics_->Write(stored.has_value());
  if (!stored) {
    const Error failure = NamingTheProperty(write.name, stored.error());
    logging::Warn("Write refused",
                  {{"thing-id", thingId_}, {"property", write.name}, {"err", failure}});
    reporter_->Report(values::StatusWarning, WriteRequestError(failure));
    // Lets the next good cycle report "online" again, so that one refused write does not remain
    // the device's last state.
    reporter_->RearmOnline();
    return failure;
  }
  // Confirms the value as the device now holds it; the next poll reads it back.
  sink_->ConfirmWrite(thingId_, {values::PropertyDelta{write.name, std::move(*stored), 0}});
  logging::Debug("WriteProperty complete", {{"thing-id", thingId_}, {"property", write.name}});
  return Error();
}

// Checks everything it can before using the connection. The result is the value as stored, which
// may differ from the request: 1.1 written to a float32 item comes back rounded to float.
Result<NativeValue> ModbusDevice::WriteValue(const WriteRequest& write) {
  if (!IsPolling()) return Fail(ErrDeviceNotConnected);
  const std::string& name = write.name;
  const auto item = items_->Find(name);
  if (!item) return Fail(Error::Format("item {} does not exist", name));
  const MemoryArea area = item->Location().area;
  if (IsReadOnly(area)) return Fail(Error::Format("item {} is read only", name));
  if (area != MemoryArea::DO && area != MemoryArea::AO) {
    return Fail(agentkit::utils::ErrNotSupported);
  }
  if (settings_->EnforcesLimits()) {
    if (Error err = CheckLimits(item->Options(), write.value)) return Fail(err);
  }
  const auto client = connection_.Client();
  // IsPolling does not guarantee a client, as it stays true after polling has given up on its own.
  if (!client) return Fail(ErrDeviceNotConnected);
  // The configured byte order shapes what is sent: 4660 (0x1234) in little-endian order leaves
  // 0x3412 in the register.
  return WriteItem(*client, ctx_, *item, write.value, settings_->Order());
}

std::shared_ptr<ModbusDevice> NewDevice(std::uint64_t thingId, std::shared_ptr<DeviceSink> sink,
                                        base::Context ctx, asio::any_io_executor executor,
                                        ClientTimeouts timeouts,
                                        std::shared_ptr<SharedConnections> connections) {
  return std::make_shared<ModbusDevice>(thingId, std::move(sink), std::move(ctx),
                                        std::move(executor), timeouts, std::move(connections));
}

// The returned function holds the pool and the connection registry through shared pointers, so
// both live as long as any copy of it.
DeviceFactory NewDeviceFactory() {
  auto pool = std::make_shared<IoPool>();
  auto connections = std::make_shared<SharedConnections>();
  return [pool, connections](std::uint64_t thingId, std::shared_ptr<DeviceSink> sink,
                             const base::Context& ctx) -> std::shared_ptr<Device> {
    // Passing the registry explicitly matters: with NewDevice's default argument each device would
    // get its own, and devices at one address could not share a connection.
    return NewDevice(thingId, std::move(sink), ctx, pool->Executor(), {}, connections);
  };
}

}  // namespace device
