// GatewayService: the agent's channel back to the gateway over the current link. Every call but
// the synchronous request is asynchronous, completing on one queue thread: no thread per call.
//
//   auto service = std::make_shared<GatewayService>();
//   service->SetLink(link);                       // on every new link
//   service->UpdatePropertyValue(7, {{"HR:0", std::uint16_t{42}}});
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "agentkit/service.h"
#include "gateway/gateway.pb.h"

namespace agentkit::link {

class GrpcClient;

class GatewayService final : public agentkit::Service {
 public:
  class CallQueue;
  using CurrentLink = std::atomic<std::shared_ptr<GrpcClient>>;

  GatewayService();
  ~GatewayService() override;

  void SetLink(std::shared_ptr<GrpcClient> client) { gatewayClient_->store(std::move(client)); }

  // Runs `callback` on the call thread once `delay` has passed, unless the returned handle is
  // dropped first: once the handle is gone, the callback neither runs nor is running.
  std::shared_ptr<void> After(std::chrono::milliseconds delay, std::function<void()> callback);

  agentkit::WaitTokenPtr ASynchronousRequestCommand(
      const gateway::CommandRequest& request) override;
  agentkit::WaitTokenPtr ConfirmPropertyWrite(
      std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> deltas) override;
  agentkit::WaitTokenPtr ResponseToAction(const gateway::ActionResponse& response) override;
  base::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) override;
  agentkit::WaitTokenPtr TriggerEvent(std::uint64_t thingId, const std::string& name,
                                      values::NativeValue value) override;
  agentkit::WaitTokenPtr UpdatePropertyValue(
      std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> deltas) override;
  agentkit::WaitTokenPtr UpdateThingState(std::uint64_t thingId, const values::ThingStatus& status,
                                          std::vector<values::StateOption> options) override;
  agentkit::WaitTokenPtr UpdateValue(const gateway::Update& update) override;

 private:
  // UpdateValue without the copy, for updates built here.
  agentkit::WaitTokenPtr SendUpdate(gateway::Update update);
  // Shared with calls in flight, which report their failure to the link current then; they do not
  // keep the service itself alive.
  const std::shared_ptr<CurrentLink> gatewayClient_ = std::make_shared<CurrentLink>();
  std::unique_ptr<CallQueue> calls_;
};

// The update of a thing's deltas; deltas without a name are dropped.
gateway::Update ToUpdate(std::uint64_t thingId,
                         const std::vector<agentkit::values::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type);
gateway::Trigger ToTrigger(std::uint64_t thingId, const std::string& name, std::int64_t timestamp,
                           const values::NativeValue& value);

}  // namespace agentkit::link
