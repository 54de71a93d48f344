// The Modbus agent: lifecycle, things and configurations, properties, writes, deletes, actions.
#include "agent/agent.h"

#include <fmt/format.h>

#include <atomic>
#include <shared_mutex>

#include "agentkit/logging/log.h"
#include "agentkit/utils/cache.h"
#include "agentkit/utils/descriptors.h"
#include "agentkit/utils/errors.h"
#include "agentkit/values/command_builder.h"
#include "agentkit/values/struct_builder.h"
#include "agentkit/values/text_form.h"
#include "agentkit/values/to_value.h"
#include "device/configuration.h"
#include "device/modbus_device.h"
#include "gateway/gateway.pb.h"

namespace agent {
namespace {

using agentkit::PropertyDelta;
using agentkit::Service;
using base::Context;
using base::Error;
using DeviceTable = agentkit::utils::AgentCache<std::uint64_t, std::shared_ptr<device::Device>>;
namespace values = agentkit::values;
namespace logging = agentkit::logging;

const char* const kInactivePoll = "Inactive poll";
const char* const kApplyingConfiguration = "Applying new configuration: reconnecting";
const char* const kAlreadyConnected = "Device already connected: active polling";
const char* const kAlreadyDisconnected = "Device already disconnected: inactive polling";
// How long a property waits for the gateway to take note that it is read-only.
constexpr auto kReadOnlyRequestTimeout = std::chrono::seconds(5);
// Descriptors the process needs besides one per device: the gateway link, gRPC, logging.
constexpr std::uint64_t kDescriptorsReserved = 64;

Error MissingId(const char* command) {
  return Error::Format("error handling {}: the command has no thing id", command);
}

class ModbusAgent final : public agentkit::BaseAgent {
 public:
  explicit ModbusAgent(device::DeviceFactory factory) : factory_(std::move(factory)) {}

  Error Initialize(const Context& ctx, std::shared_ptr<Service> service) override {
    logging::Debug("Initializing");
    auto [agentCtx, cancel] = base::WithCancel(ctx);
    ctx_ = agentCtx;
    cancel_ = cancel;
    service_ = std::move(service);
    SetStatus(gateway::ComState::INITIALIZE);
    cache_.store(
        agentkit::utils::NewInMemoryCache<std::uint64_t, std::shared_ptr<device::Device>>());
    return Error();
  }

  Error Close() override {
    logging::Warn("Closing agent");
    auto failures = agentkit::utils::NewMultiError();
    // Handlers that still run see no table and fail as if their device did not exist.
    if (auto table = cache_.exchange(nullptr)) {
      for (const auto& device : table->All()) {
        logging::Debug("Disconnecting device", {{"thing-id", device->ThingId()}});
        if (Error err = device->Disconnect()) {
          failures->Append(
              Error::Format("error while disconnecting device {}; {}", device->ThingId(), err));
        }
      }
    }
    SetStatus(gateway::ComState::TERMINATED);
    cancel_();
    // The service belongs to the supervisor; holding it past the link could make its last
    // release happen on one of its own threads.
    service_.reset();
    return failures->Return();
  }

  Error HandleComState(const gateway::ComState& state) override {
    logging::Debug("Command state", {{"state", agentkit::values::TextForm(state)}});
    SetStatus(state.status());
    return Error();
  }

  Error HandleThing(const gateway::Thing& thing) override {
    if (!thing.has_id()) return MissingId("thing");
    const std::uint64_t thingId = thing.id().thingid();
    logging::Debug("Handle thing", {{"thing-id", thingId}});
    const auto table = cache_.load();
    if (!table) return Error::New("error handling thing: the agent is not initialized");
    if (auto existing = table->Get(thingId)) {
      (void)(*existing)->UpdateAttributes(thing.attributes());
      return Error();
    }
    auto created = factory_(thingId, service_, ctx_);
    if (Error err = table->Save(thingId, created)) return err;
    WarnNearDescriptorLimit(table->Size());
    created->ReportState(values::StatusOffline, "");
    logging::Debug("Device registered", {{"thing-id", thingId}});
    return Error();
  }

  Error HandleConfiguration(const gateway::Config& config) override {
    if (!config.has_id()) return MissingId("config");
    const std::uint64_t thingId = config.id().thingid();
    logging::Debug("Handling configuration",
                   {{"thing-id", thingId}, {"property", config.id().name()}});
    auto found = Find(thingId);
    if (!found) return NotFound("config", thingId);
    const auto& device = *found;

    if (Error err = device::ValidateConfiguration(config.has_value() ? &config.value() : nullptr)) {
      logging::Error("Configuration error", {{"err", err}});
      return err;
    }
    const auto reconnect = device->SaveConfiguration(config.value());
    if (!reconnect) return reconnect.error();
    if (!*reconnect || !Ready() || !device->AutoReconnect() || device->AllIssues()) return Error();

    logging::Warn(kApplyingConfiguration, {{"thing-id", thingId}});
    device->ReportState(values::StatusWarning, kApplyingConfiguration);
    Error failure = device->Disconnect();
    if (!failure) failure = device->Connect();
    if (failure) {
      logging::Error("Configuration applied but an error occurred while reconnecting",
                     {{"thing-id", thingId}, {"err", failure}});
      device->ReportState(values::StatusError, failure.Text());
      return Error::Format("configuration applied but an error occurred while reconnecting; {}",
                           failure);
    }
    device->ResetDoOnce();
    logging::Info("Configuration applied: reconnected", {{"thing-id", thingId}});
    return Error();
  }

  Error HandleProperty(const gateway::Property& property) override {
    if (!property.has_id()) return MissingId("property");
    const std::uint64_t thingId = property.id().thingid();
    const std::string& name = property.id().name();
    logging::Debug("Handling property",
                   {{"thing-id", agentkit::values::TextForm(property.id())}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("property", thingId);
    const auto& device = *found;

    const auto readOnly =
        device->SaveProperty({name,
                              agentkit::values::DataType{property.type()},
                              {property.has_attributes() ? &property.attributes() : nullptr,
                               property.has_minimum() ? &property.minimum() : nullptr,
                               property.has_maximum() ? &property.maximum() : nullptr}});
    if (!readOnly) {
      logging::Error("Error handling property", {{"name", name}, {"error", readOnly.error()}});
      device->AddIssue(name, readOnly.error());
    } else {
      device->RemoveIssue(name);
      if (*readOnly) AnnounceReadOnly(thingId, name);
    }
    WarnAboutIssuesWhileInactive(*device);
    return readOnly ? Error() : readOnly.error();
  }

  Error HandleWrite(const gateway::Write& write) override {
    if (!write.has_id()) return MissingId("write");
    const std::uint64_t thingId = write.id().thingid();
    const std::string& name = write.id().name();
    logging::Debug("WriteProperty property", {{"thing-id", thingId}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("write", thingId);
    const auto& device = *found;

    auto stored = device->WriteProperty({name, write.has_value() ? &write.value() : nullptr});
    if (!stored) {
      const Error failure = stored.error();
      logging::Warn("Write refused", {{"thing-id", thingId}, {"property", name}, {"err", failure}});
      device->ReportState(values::StatusWarning,
                          fmt::format("write request error: {}", failure.Text()));
      device->ResetDoOnce();
      return failure;
    }
    // Confirms the value as the device now holds it; the next poll reads it back.
    service_->ConfirmPropertyWrite(thingId, {PropertyDelta{name, std::move(*stored), 0}});
    logging::Debug("WriteProperty complete", {{"thing-id", thingId}, {"property", name}});
    return Error();
  }

  Error HandleDelete(const gateway::Delete& del) override {
    if (!del.has_id()) return MissingId("delete");
    const std::uint64_t thingId = del.id().thingid();
    const std::string& name = del.id().name();
    logging::Debug("Handling deletion", {{"thing-id", thingId}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("delete", thingId);
    const auto& device = *found;

    if (!name.empty()) {
      logging::Warn("Deleting property", {{"thing-id", thingId}, {"property", name}});
      device->RemoveIssue(name);
      (void)device->DeleteProperty(name);
      WarnAboutIssuesWhileInactive(*device);
      return Error();
    }
    (void)device->Disconnect();
    logging::Warn("Deleting thing", {{"thing-id", thingId}});
    const auto table = cache_.load();
    return table ? table->Delete(thingId) : agentkit::utils::ErrNotFound;
  }

  Error HandleAction(const gateway::Action& action) override {
    if (!action.has_id()) return MissingId("action");
    if (!action.has_request()) {
      return Error::New("error handling action: the action has no request");
    }
    const std::uint64_t thingId = action.id().thingid();
    const std::string& name = action.id().name();
    const std::string& actionId = action.request().action_id();
    logging::Debug("Action request", {{"thing-id", thingId}, {"action", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("action", thingId);
    const auto& device = *found;

    Outcome outcome;
    if (name == "connect") {
      outcome = ConnectAction(*device);
    } else if (name == "disconnect") {
      outcome = DisconnectAction(*device);
    } else {
      return Error::Format("action {} is not supported", name);
    }

    if (outcome.failure) {
      logging::Error("Error while processing action", {{"thing-id", thingId},
                                                       {"action", name},
                                                       {"action-id", actionId},
                                                       {"err", outcome.failure}});
      service_->ResponseToAction(agentkit::values::ActionResponse(
          thingId, actionId, name, api::FAILURE, outcome.failure.Text()));
      return outcome.failure;
    }
    logging::Debug("Action correctly processed",
                   {{"thing-id", thingId}, {"action", name}, {"action-id", actionId}});
    service_->ResponseToAction(
        agentkit::values::ActionResponse(thingId, actionId, name, outcome.status, outcome.output));
    return Error();
  }

 private:
  // Each device keeps a connection, hence a descriptor; warned about once per approach.
  void WarnNearDescriptorLimit(std::size_t devices) {
    const std::uint64_t limit = agentkit::utils::OpenFileLimit();
    if (devices + kDescriptorsReserved < limit - limit / 10) {
      nearDescriptorLimit_ = false;
      return;
    }
    if (nearDescriptorLimit_.exchange(true)) return;
    logging::Warn(
        "Devices approach the open-file limit: each device takes a descriptor; raise the "
        "limit (LimitNOFILE= of the service, ulimit -n) before adding more",
        {{"devices", devices}, {"limit", limit}});
  }

  struct Outcome {
    api::ResponseStatus status = api::SUCCESS;
    std::string output;
    Error failure;
  };

  Outcome ConnectAction(device::Device& device) {
    const std::uint64_t thingId = device.ThingId();
    logging::Debug("Connecting device", {{"thing-id", thingId}});
    if (device.IsPolling()) {
      logging::Debug(kAlreadyConnected, {{"thing-id", thingId}});
      return {api::REJECTED, kAlreadyConnected, Error()};
    }
    device.EnableAutoReconnect(true);
    Error failure;
    if (Error issues = device.AllIssues()) {
      failure = Error::Format(
          "unable to connect; please, update or remove the wrong items and try to connect again: "
          "{}",
          issues);
    } else {
      failure = device.Disconnect();
      if (!failure) failure = device.Connect();
    }
    if (failure) {
      device.ReportState(values::StatusError, failure.Text());
      return {api::FAILURE, failure.Text(), failure};
    }
    return {api::SUCCESS, "Device connected", Error()};
  }

  Outcome DisconnectAction(device::Device& device) {
    const std::uint64_t thingId = device.ThingId();
    logging::Debug("Disconnecting device", {{"thing-id", thingId}});
    if (!device.IsPolling()) {
      logging::Debug(kAlreadyDisconnected, {{"thing-id", thingId}});
      return {api::REJECTED, kAlreadyDisconnected, Error()};
    }
    device.EnableAutoReconnect(false);
    const Error failure = device.Disconnect();
    if (failure) device.ReportState(values::StatusError, failure.Text());
    device.ResetDoOnce();
    if (failure) return {api::FAILURE, failure.Text(), failure};
    return {api::SUCCESS, "Device disconnected", Error()};
  }

  // The "Inactive poll" warning: issues that keep a device that does not poll from connecting.
  // Tells the gateway that a property only reads. Its answer changes nothing here: a property the
  // gateway did not take note of still reads, and a failed call fails only this request.
  void AnnounceReadOnly(std::uint64_t thingId, const std::string& name) {
    const auto readOnly = values::StructBuilder().AddKeyValue("readOnly", true).Get();
    const auto request =
        values::CommandBuilder()
            .CreateCommand(thingId, name, gateway::CommandRequest::UPDATE_PROPERTY, readOnly.get())
            .Get();
    (void)service_->SynchronousRequestCommand(*request, kReadOnlyRequestTimeout);
  }

  void WarnAboutIssuesWhileInactive(device::Device& device) {
    const Error issues = device.AllIssues();
    if (!issues || device.IsPolling()) return;
    device.ReportState(values::StatusWarning, fmt::format("{}: {}", kInactivePoll, issues.Text()));
  }

  base::Result<std::shared_ptr<device::Device>> Find(std::uint64_t thingId) const {
    const auto table = cache_.load();
    if (!table) return base::Fail(agentkit::utils::ErrNotFound);
    return table->Get(thingId);
  }

  static Error NotFound(const char* command, std::uint64_t thingId) {
    return Error::Format("error handling {}: device with id {} does not exist in this agent",
                         command, thingId);
  }

  bool Ready() const {
    std::shared_lock lock(mu_);
    return status_ == gateway::ComState::READY;
  }

  void SetStatus(gateway::ComState::ComStatus status) {
    std::unique_lock lock(mu_);
    status_ = status;
  }

  mutable std::shared_mutex mu_;  // guards status_ only
  const device::DeviceFactory factory_;
  std::shared_ptr<Service> service_;
  Context ctx_ = Context::Background();
  base::CancelFunc cancel_;
  std::atomic<std::shared_ptr<DeviceTable>> cache_;
  std::atomic<bool> nearDescriptorLimit_ = false;
  gateway::ComState::ComStatus status_ = gateway::ComState::ERROR;
};

}  // namespace

std::shared_ptr<agentkit::BaseAgent> NewModbusAgent(device::DeviceFactory factory) {
  if (!factory) factory = device::NewDeviceFactory();
  return std::make_shared<ModbusAgent>(std::move(factory));
}

}  // namespace agent
