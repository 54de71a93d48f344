// GatewayService: the agent's channel back to the gateway over the current link. A unary call
// starts on the caller's thread and completes on the gateway thread; the synchronous request
// runs on the gateway thread while its caller waits. What the calls in flight hold is counted in
// bytes: beyond a bound the service says it is congested, and callers that can wait for their
// earlier calls should.
//
//   auto service = std::make_shared<GatewayService>(gatewayThread);
//   service->SetLink(link);                       // on every new link
//   service->UpdatePropertyValue(7, {{"HR:0", std::uint16_t{42}}});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "agentkit/link/bytes_in_flight.h"
#include "agentkit/service.h"
#include "gateway/gateway.pb.h"

namespace agentkit::link {

class GatewayThread;
class GrpcClient;

// What the calls in flight may hold before the service is congested: about 4,000 value updates.
constexpr std::int64_t kBytesInFlightLimit = 64 * 1024 * 1024;

class GatewayService final : public agentkit::Service {
 public:
  using CurrentLink = std::atomic<std::shared_ptr<GrpcClient>>;

  explicit GatewayService(std::shared_ptr<GatewayThread> gateway,
                          std::int64_t bytesInFlightLimit = kBytesInFlightLimit);
  ~GatewayService() override;

  void SetLink(std::shared_ptr<GrpcClient> client) { gatewayClient_->store(std::move(client)); }

  bool Congested() const override;
  void WhenRoom(std::function<bool()> wake) override;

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
  // Hands a unary call on the current link to the gateway thread.
  template <typename Request, typename StartMethod>
  agentkit::WaitTokenPtr Call(StartMethod method, Request request);
  // UpdateValue without the copy, for updates built here.
  agentkit::WaitTokenPtr SendUpdate(gateway::Update update);

  const std::shared_ptr<CurrentLink> gatewayClient_ = std::make_shared<CurrentLink>();
  const std::shared_ptr<GatewayThread> gateway_;
  // Shared with the calls in flight, which may outlive the service.
  const std::shared_ptr<BytesInFlight> bytesInFlight_;
};

// The update of a thing's deltas; deltas without a name are dropped.
gateway::Update ToUpdate(std::uint64_t thingId,
                         const std::vector<agentkit::values::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type);
gateway::Trigger ToTrigger(std::uint64_t thingId, const std::string& name, std::int64_t timestamp,
                           const values::NativeValue& value);

}  // namespace agentkit::link
