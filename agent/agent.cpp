// The Modbus agent: its own lifecycle, the table of devices, and each command handed to its
// device; the device decides what follows and what it reports.
#include "agent/agent.h"

#include <fmt/format.h>

#include <atomic>
#include <shared_mutex>

#include "agent/service_sink.h"
#include "agentkit/logging/log.h"
#include "agentkit/utils/cache.h"
#include "agentkit/utils/descriptors.h"
#include "agentkit/utils/errors.h"
#include "agentkit/values/text_form.h"
#include "agentkit/values/to_value.h"
#include "device/modbus_device.h"
#include "gateway/gateway.pb.h"

namespace agent {
namespace {

using agentkit::Service;
using base::Context;
using base::Error;
using DeviceTable = agentkit::utils::AgentCache<std::uint64_t, std::shared_ptr<device::Device>>;
namespace logging = agentkit::logging;

// Descriptors the process needs besides one per device: the gateway link, gRPC, logging.
constexpr std::uint64_t kDescriptorsReserved = 64;

// Callers test whether the id message is present, not its value: thing id 0 passes, while a
// command with no id at all ends here before any lookup.
Error MissingId(const char* command) {
  return Error::Format("error handling {}: the command has no thing id", command);
}

// The device commands share one path: refuse a missing id, look the device up through Find, hand
// it the unpacked command. HandleThing alone adds devices to the table.
class ModbusAgent final : public agentkit::BaseAgent {
 public:
  explicit ModbusAgent(device::DeviceFactory factory) : factory_(std::move(factory)) {}

  // Starts a link: derives a context that Close can cancel, wraps the service in the sink given to
  // new devices, then publishes an empty table. The table comes last because HandleThing takes a
  // non-null table as proof that the sink and context are set.
  Error Initialize(const Context& ctx, std::shared_ptr<Service> service) override {
    logging::Debug("Initializing");
    auto [agentCtx, cancel] = base::WithCancel(ctx);
    ctx_ = agentCtx;
    cancel_ = cancel;
    sink_ = std::make_shared<ServiceSink>(service);
    service_ = std::move(service);
    SetStatus(gateway::ComState::INITIALIZE);
    cache_.store(
        agentkit::utils::NewInMemoryCache<std::uint64_t, std::shared_ptr<device::Device>>());
    return Error();
  }

  // Ends a link. A device that fails to disconnect does not stop the loop: its error is collected
  // and the rest are still closed. With no table to take, the device step is skipped.
  Error Close() override {
    logging::Warn("Closing agent");
    auto failures = agentkit::utils::NewMultiError();
    // Handlers that still run see no table and fail as if their device did not exist.
    if (auto table = cache_.exchange(nullptr)) {
      for (const auto& device : table->All()) {
        logging::Debug("Disconnecting device", {{"thing-id", device->ThingId()}});
        if (Error err = device->Close()) {
          failures->Append(
              Error::Format("error while disconnecting device {}; {}", device->ThingId(), err));
        }
      }
    }
    SetStatus(gateway::ComState::TERMINATED);
    // Cancelled only after the loop, so the devices disconnect while the context they were created
    // with has not been ended from here.
    cancel_();
    // The service belongs to the supervisor; holding it past the link could make its last
    // release happen on one of its own threads.
    sink_.reset();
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
    // A thing already known keeps its device; its attributes concern the gateway alone.
    if (table->Get(thingId)) return Error();
    auto created = factory_(thingId, sink_, ctx_);
    // Saved before Register, so a thing the table refuses is never registered. The size checked
    // next already counts the new device.
    if (Error err = table->Save(thingId, created)) return err;
    WarnNearDescriptorLimit(table->Size());
    created->Register();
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
    // A configuration without a value reaches the device as a null pointer, not as an empty value.
    // The device is also told whether READY is the latest status, as read at this moment.
    return (*found)->Configure(config.has_value() ? &config.value() : nullptr, Ready());
  }

  Error HandleProperty(const gateway::Property& property) override {
    if (!property.has_id()) return MissingId("property");
    const std::uint64_t thingId = property.id().thingid();
    const std::string& name = property.id().name();
    logging::Debug("Handling property",
                   {{"thing-id", agentkit::values::TextForm(property.id())}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("property", thingId);
    // Fields the gateway left out are passed as null, so an absent minimum differs from one set to
    // 0. The pointers refer into the message and hold only as long as it lives.
    return (*found)->Define({name,
                             agentkit::values::DataType{property.type()},
                             {property.has_attributes() ? &property.attributes() : nullptr,
                              property.has_minimum() ? &property.minimum() : nullptr,
                              property.has_maximum() ? &property.maximum() : nullptr}});
  }

  Error HandleWrite(const gateway::Write& write) override {
    if (!write.has_id()) return MissingId("write");
    const std::uint64_t thingId = write.id().thingid();
    const std::string& name = write.id().name();
    logging::Debug("WriteProperty property", {{"thing-id", thingId}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("write", thingId);
    return (*found)->Write({name, write.has_value() ? &write.value() : nullptr});
  }

  // A delete with a property name removes that property from its device; an empty name removes the
  // whole thing. The result of closing the device is ignored, so a stuck connection cannot keep
  // the thing in the table.
  Error HandleDelete(const gateway::Delete& del) override {
    if (!del.has_id()) return MissingId("delete");
    const std::uint64_t thingId = del.id().thingid();
    const std::string& name = del.id().name();
    logging::Debug("Handling deletion", {{"thing-id", thingId}, {"property", name}});
    auto found = Find(thingId);
    if (!found) return NotFound("delete", thingId);
    const auto& device = *found;

    if (!name.empty()) {
      device->Delete(name);
      return Error();
    }
    (void)device->Close();
    logging::Warn("Deleting thing", {{"thing-id", thingId}});
    // Loaded again because Close may have taken the table since the lookup; the delete then
    // answers ErrNotFound. The device stays alive through found even once its entry is gone.
    const auto table = cache_.load();
    return table ? table->Delete(thingId) : agentkit::utils::ErrNotFound;
  }

  // A supported action is answered twice: with a response through the service and with the
  // returned error. A command refused earlier, for a missing request, an unknown device or an
  // unsupported name, gets only the error.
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

    device::ActionOutcome outcome;
    if (name == "connect") {
      outcome = device->Connect();
    } else if (name == "disconnect") {
      outcome = device->Disconnect();
    } else {
      return Error::Format("action {} is not supported", name);
    }

    // The failure decides here, whatever the outcome's status says: the response is FAILURE with
    // the error's text, and outcome.output is not used.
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
    // A rejected action also ends here: the response carries REJECTED and the device's
    // explanation, while the returned error stays empty.
    service_->ResponseToAction(agentkit::values::ActionResponse(
        thingId, actionId, name, ResponseStatusOf(outcome.status), outcome.output));
    return Error();
  }

 private:
  // Each device keeps a connection, hence a descriptor; warned about once per approach.
  void WarnNearDescriptorLimit(std::size_t devices) {
    const std::uint64_t limit = agentkit::utils::OpenFileLimit();
    // The threshold is nine tenths of the limit in integer arithmetic: 1024 gives 1024 - 102 =
    // 922, so 857 devices plus the 64 reserved stay below it and the 858th warns. A registration
    // found below the threshold re-arms the warning; a deletion alone does not.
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

  static api::ResponseStatus ResponseStatusOf(device::ActionStatus status) {
    switch (status) {
      case device::ActionStatus::Success:
        return api::SUCCESS;
      case device::ActionStatus::Rejected:
        return api::REJECTED;
      case device::ActionStatus::Failure:
        return api::FAILURE;
    }
    return api::FAILURE;
  }

  // A missing table and an unknown thing both come back as a failed result, which callers turn
  // into the same NotFound text. The local copy keeps the table alive during the search even if
  // Close swaps it out.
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
  // The devices' voice: carries their reports onto service_.
  std::shared_ptr<device::DeviceSink> sink_;
  Context ctx_ = Context::Background();
  base::CancelFunc cancel_;
  // Null before the first Initialize and after Close; that is how handlers know there is no link.
  std::atomic<std::shared_ptr<DeviceTable>> cache_;
  std::atomic<bool> nearDescriptorLimit_ = false;
  gateway::ComState::ComStatus status_ = gateway::ComState::ERROR;
};

}  // namespace

// An explicitly empty std::function counts as no factory too, so the agent is not built with one
// it cannot call.
std::shared_ptr<agentkit::BaseAgent> NewModbusAgent(device::DeviceFactory factory) {
  if (!factory) factory = device::NewDeviceFactory();
  return std::make_shared<ModbusAgent>(std::move(factory));
}

}  // namespace agent
