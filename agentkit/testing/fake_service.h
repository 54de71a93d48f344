// A recording gateway service for tests: every report is kept in order; tokens complete at once.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <mutex>
#include <string>
#include <vector>

#include "agentkit/link/token.h"
#include "agentkit/service.h"
#include "agentkit/values/to_value.h"
#include "gateway/gateway.pb.h"

namespace agentkit::testing {

// One mutex guards all four lists, and the accessors return copies, so a test can inspect them
// while other threads still report.
class FakeService final : public agentkit::Service {
 public:
  struct State {
    std::uint64_t thing;
    std::string status;
    std::string reason;
  };
  struct Values {
    std::uint64_t thing;
    // READ for UpdatePropertyValue, WROTE for ConfirmPropertyWrite.
    gateway::Delta::DeltaType type;
    // Timestamps are not kept. Deltas with empty names are, unlike in the update the rpc service
    // builds.
    std::vector<std::pair<std::string, google::protobuf::Value>> deltas;
  };

  std::vector<State> States() const {
    std::lock_guard lock(mu_);
    return states_;
  }
  std::vector<Values> Updates() const {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<gateway::ActionResponse> Responses() const {
    std::lock_guard lock(mu_);
    return responses_;
  }
  // Synchronous and asynchronous requests share this list, which does not tell them apart.
  std::vector<gateway::CommandRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  agentkit::WaitTokenPtr ASynchronousRequestCommand(
      const gateway::CommandRequest& request) override {
    Keep(requests_, request);
    return Done();
  }
  agentkit::WaitTokenPtr ConfirmPropertyWrite(
      std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> deltas) override {
    return KeepValues(thingId, gateway::Delta::WROTE, deltas);
  }
  agentkit::WaitTokenPtr ResponseToAction(const gateway::ActionResponse& r) override {
    Keep(responses_, r);
    return Done();
  }
  // Succeeds at once with no commands, whatever the timeout.
  base::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      const gateway::CommandRequest& request, std::chrono::nanoseconds) override {
    Keep(requests_, request);
    return std::vector<gateway::AgentCommand>{};
  }
  // Leaves no record; a test sees only the completed token.
  agentkit::WaitTokenPtr TriggerEvent(std::uint64_t, const std::string&,
                                      agentkit::values::NativeValue) override {
    return Done();
  }
  agentkit::WaitTokenPtr UpdatePropertyValue(
      std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> deltas) override {
    return KeepValues(thingId, gateway::Delta::READ, deltas);
  }
  agentkit::WaitTokenPtr UpdateThingState(
      std::uint64_t thingId, const agentkit::values::ThingStatus& status,
      std::vector<agentkit::values::StateOption> options) override {
    // Runs the options as the real service does, so the recorded reason is the one they set.
    const auto state = agentkit::values::NewStateUpdate(status, options);
    Keep(states_, State{thingId, state.status, state.reason});
    return Done();
  }
  // Not recorded either: Updates() shows only what came through the two property methods.
  agentkit::WaitTokenPtr UpdateValue(const gateway::Update&) override { return Done(); }

 private:
  template <typename T>
  void Keep(std::vector<T>& list, T item) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(item));
  }
  agentkit::WaitTokenPtr KeepValues(std::uint64_t thingId, gateway::Delta::DeltaType type,
                                    const std::vector<agentkit::values::PropertyDelta>& deltas) {
    Values values{thingId, type, {}};
    for (const auto& delta : deltas) {
      auto value = agentkit::values::ToValue(delta.value);
      // A value without a protocol form is kept as an empty Value, so the recorded deltas match
      // the input in number and order.
      values.deltas.emplace_back(delta.name, value ? *value : google::protobuf::Value());
    }
    Keep(updates_, std::move(values));
    return Done();
  }
  // Completes the token with a SUCCESS ack before returning it, so code under test that waits on
  // it finds the result already there.
  static agentkit::WaitTokenPtr Done() {
    auto token = agentkit::link::NewToken(base::Context::Background());
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    token->Done(&ack, base::Error());
    return token;
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex mu_;
  std::vector<State> states_;
  std::vector<Values> updates_;
  std::vector<gateway::ActionResponse> responses_;
  std::vector<gateway::CommandRequest> requests_;
};

}  // namespace agentkit::testing
