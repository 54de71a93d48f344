// The Modbus agent: lifecycle, things and configurations, properties, writes, deletes, actions.
#include "agent/agent.h"

#include <fmt/format.h>

#include <atomic>
#include <shared_mutex>

#include "agentkit/basecache/cache.h"
#include "agentkit/logger/log.h"
#include "agentkit/protoutils/text_form.h"
#include "agentkit/protoutils/to_value.h"
#include "agentkit/utils/descriptors.h"
#include "agentkit/utils/errors.h"
#include "device/configuration.h"
#include "device/modbus_device.h"
#include "gateway/gateway.pb.h"

namespace agent {
namespace {

using agentkit::Error;
using agentkit::baseagent::PropertyDelta;
using agentkit::baseagent::Service;
using agentkit::context::Context;
using DeviceTable = agentkit::basecache::AgentCache<std::uint64_t, std::shared_ptr<device::Device>>;
namespace thingstate = agentkit::thingstate;
namespace logger = agentkit::logger;

const char* const kInactivePoll = "Inactive poll";
const char* const kApplyingConfiguration = "Applying new configuration: reconnecting";
const char* const kAlreadyConnected = "Device already connected: active polling";
const char* const kAlreadyDisconnected = "Device already disconnected: inactive polling";
// Descriptors the process needs besides one per device: the gateway link, gRPC, logging.
constexpr std::uint64_t kDescriptorsReserved = 64;

Error MissingId(const char* command) {
  return Error::Format("error handling {}: the command has no thing id", command);
}

class modbusAgent final : public agentkit::baseagent::BaseAgent {
 public:
  explicit modbusAgent(device::DeviceFactory factory) : factory_(std::move(factory)) {}

  Error Initialize(const Context& ctx, std::shared_ptr<Service> service) override {
    logger::Debug("Initializing");
    auto [agentCtx, cancel] = agentkit::context::WithCancel(ctx);
    ctx_ = agentCtx;
    cancel_ = cancel;
    service_ = std::move(service);
    SetStatus(gateway::ComState::INITIALIZE);
    cache_.store(
        agentkit::basecache::NewInMemoryCache<std::uint64_t, std::shared_ptr<device::Device>>());
    return Error();
  }

  Error Close() override {
    logger::Warn("Closing agent");
    auto failures = agentkit::utils::MultiError();
    // Handlers that still run see no table and fail as if their device did not exist.
    if (auto table = cache_.exchange(nullptr)) {
      for (const auto& device : table->All()) {
        logger::Debug("Disconnecting device", {{"thing-id", device->ThingId()}});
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
    logger::Debug("Command state", {{"state", agentkit::protoutils::TextForm(state)}});
    SetStatus(state.status());
    return Error();
  }

  Error HandleThing(const gateway::Thing& thing) override {
    if (!thing.has_id()) return MissingId("thing");
    const std::uint64_t thingId = thing.id().thingid();
    logger::Debug("Handle thing", {{"thing-id", thingId}});
    const auto table = cache_.load();
    if (!table) return Error::New("error handling thing: the agent is not initialized");
    if (auto existing = table->Get(thingId)) {
      (void)(*existing)->UpdateAttributes(thing.attributes());
      return Error();
    }
    auto created = factory_(thingId, service_, ctx_);
    if (Error err = table->Save(thingId, created)) return err;
    WarnNearDescriptorLimit(table->Size());
    created->ReportState(thingstate::StatusOffline, "");
    logger::Debug("Device registered", {{"thing-id", thingId}});
    return Error();
  }

  Error HandleConfiguration(const gateway::Config& config) override {
    if (!config.has_id()) return MissingId("config");
    const std::uint64_t thingId = config.id().thingid();
    logger::Debug("Handling configuration",
                  {{"thing-id", thingId}, {"property", config.id().name()}});
    auto found = Find(thingId);
    if (!found) return NotFound("config", thingId);
    const auto& device = *found;

    if (Error err = device::ValidateConfiguration(config)) {
      logger::Error("Configuration error", {{"err", err}});
      return err;
    }
    const auto reconnect = device->SaveConfiguration(config);
    if (!reconnect) return reconnect.error();
    if (!*reconnect || !ready() || !device->AutoReconnect() || device->AllIssues()) return Error();

    logger::Warn(kApplyingConfiguration, {{"thing-id", thingId}});
    device->ReportState(thingstate::StatusWarning, kApplyingConfiguration);
    Error failure = device->Disconnect();
    if (!failure) failure = device->Connect();
    if (failure) {
      logger::Error("Configuration applied but an error occurred while reconnecting",
                    {{"thing-id", thingId}, {"err", failure}});
      device->ReportState(thingstate::StatusError, failure.Text());
      return Error::Format("configuration applied but an error occurred while reconnecting; {}",
                           failure);
    }
    device->ResetDoOnce();
    logger::Info("Configuration applied: reconnected", {{"thing-id", thingId}});
    return Error();
  }

  Error HandleProperty(const gateway::Property& property) override {
    if (!property.has_id()) return MissingId("property");
    const std::uint64_t thingId = property.id().thingid();
    const std::string& name = property.id().name();
    logger::Debug("Handling property", {{"thing-id", agentkit::protoutils::TextForm(property.id())},
                                        {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("property", thingId);
    const auto& device = *found;

    const auto saved = device->SaveProperty(property);
    if (!saved) {
      logger::Error("Error handling property", {{"name", name}, {"error", saved.error()}});
      device->AddIssue(name, saved.error());
    } else {
      device->RemoveIssue(name);
    }
    WarnAboutIssuesWhileInactive(*device);
    return saved ? Error() : saved.error();
  }

  Error HandleWrite(const gateway::Write& write) override {
    if (!write.has_id()) return MissingId("write");
    const std::uint64_t thingId = write.id().thingid();
    const std::string& name = write.id().name();
    logger::Debug("WriteProperty property", {{"thing-id", thingId}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("write", thingId);
    const auto& device = *found;

    auto stored = device->WriteProperty(write);
    if (!stored) {
      const Error failure = stored.error();
      logger::Warn("Write refused", {{"thing-id", thingId}, {"property", name}, {"err", failure}});
      device->ReportState(thingstate::StatusWarning,
                          fmt::format("write request error: {}", failure.Text()));
      device->ResetDoOnce();
      return failure;
    }
    // Confirms the value as the device now holds it; the next poll reads it back.
    service_->ConfirmPropertyWrite(thingId, {PropertyDelta{name, std::move(*stored), 0}});
    logger::Debug("WriteProperty complete", {{"thing-id", thingId}, {"property", name}});
    return Error();
  }

  Error HandleDelete(const gateway::Delete& del) override {
    if (!del.has_id()) return MissingId("delete");
    const std::uint64_t thingId = del.id().thingid();
    const std::string& name = del.id().name();
    logger::Debug("Handling deletion", {{"thing-id", thingId}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("delete", thingId);
    const auto& device = *found;

    if (!name.empty()) {
      logger::Warn("Deleting property", {{"thing-id", thingId}, {"property", name}});
      device->RemoveIssue(name);
      (void)device->DeleteProperty(name);
      WarnAboutIssuesWhileInactive(*device);
      return Error();
    }
    (void)device->Disconnect();
    logger::Warn("Deleting thing", {{"thing-id", thingId}});
    const auto table = cache_.load();
    return table ? table->Delete(thingId) : agentkit::constants::ErrNotFound;
  }

  Error HandleAction(const gateway::Action& action) override {
    if (!action.has_id()) return MissingId("action");
    if (!action.has_request()) {
      return Error::New("error handling action: the action has no request");
    }
    const std::uint64_t thingId = action.id().thingid();
    const std::string& name = action.id().name();
    const std::string& actionId = action.request().action_id();
    logger::Debug("Action request", {{"thing-id", thingId}, {"action", name}});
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
      logger::Error("Error while processing action", {{"thing-id", thingId},
                                                      {"action", name},
                                                      {"action-id", actionId},
                                                      {"err", outcome.failure}});
      service_->ResponseToAction(agentkit::protoutils::ActionResponse(
          thingId, actionId, name, api::FAILURE, outcome.failure.Text()));
      return outcome.failure;
    }
    logger::Debug("Action correctly processed",
                  {{"thing-id", thingId}, {"action", name}, {"action-id", actionId}});
    service_->ResponseToAction(agentkit::protoutils::ActionResponse(
        thingId, actionId, name, outcome.status, outcome.output));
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
    logger::Warn(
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
    logger::Debug("Connecting device", {{"thing-id", thingId}});
    if (device.IsPolling()) {
      logger::Debug(kAlreadyConnected, {{"thing-id", thingId}});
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
      device.ReportState(thingstate::StatusError, failure.Text());
      return {api::FAILURE, failure.Text(), failure};
    }
    return {api::SUCCESS, "Device connected", Error()};
  }

  Outcome DisconnectAction(device::Device& device) {
    const std::uint64_t thingId = device.ThingId();
    logger::Debug("Disconnecting device", {{"thing-id", thingId}});
    if (!device.IsPolling()) {
      logger::Debug(kAlreadyDisconnected, {{"thing-id", thingId}});
      return {api::REJECTED, kAlreadyDisconnected, Error()};
    }
    device.EnableAutoReconnect(false);
    const Error failure = device.Disconnect();
    if (failure) device.ReportState(thingstate::StatusError, failure.Text());
    device.ResetDoOnce();
    if (failure) return {api::FAILURE, failure.Text(), failure};
    return {api::SUCCESS, "Device disconnected", Error()};
  }

  // The "Inactive poll" warning: issues that keep a device that does not poll from connecting.
  void WarnAboutIssuesWhileInactive(device::Device& device) {
    const Error issues = device.AllIssues();
    if (!issues || device.IsPolling()) return;
    device.ReportState(thingstate::StatusWarning,
                       fmt::format("{}: {}", kInactivePoll, issues.Text()));
  }

  agentkit::Result<std::shared_ptr<device::Device>> Find(std::uint64_t thingId) const {
    const auto table = cache_.load();
    if (!table) return agentkit::Fail(agentkit::constants::ErrNotFound);
    return table->Get(thingId);
  }

  static Error NotFound(const char* command, std::uint64_t thingId) {
    return Error::Format("error handling {}: device with id {} does not exist in this agent",
                         command, thingId);
  }

  bool ready() const {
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
  agentkit::context::CancelFunc cancel_;
  std::atomic<std::shared_ptr<DeviceTable>> cache_;
  std::atomic<bool> nearDescriptorLimit_ = false;
  gateway::ComState::ComStatus status_ = gateway::ComState::ERROR;
};

}  // namespace

std::shared_ptr<agentkit::baseagent::BaseAgent> NewModbusAgent(device::DeviceFactory factory) {
  if (!factory) factory = device::NewDeviceFactory();
  return std::make_shared<modbusAgent>(std::move(factory));
}

}  // namespace agent
