// A recording gateway service for tests: every report is kept in order; tokens complete at once.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <mutex>
#include <string>
#include <vector>

#include "agentkit/baseagent/service.h"
#include "agentkit/protoutils/to_value.h"
#include "agentkit/token/token.h"
#include "gateway/gateway.pb.h"

namespace agentkit::baseagent::testing {

// Each kind of record has its own list, so order is kept within a list but not between, say, a
// state and an update. The getters return copies taken under mu_, which a test may read while
// other threads still report.
class FakeService final : public agentkit::baseagent::Service {
 public:
  struct State {
    std::uint64_t thing;
    std::string status;
    std::string reason;
  };
  // Value updates and write confirmations both land here; type tells them apart, READ for an
  // update and WROTE for a confirmation.
  struct Values {
    std::uint64_t thing;
    gateway::Delta::DeltaType type;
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
  std::vector<gateway::CommandRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Recorded in the same list as synchronous requests, so Requests() cannot tell which way one was
  // sent.
  agentkit::baseagent::WaitTokenPtr ASynchronousRequestCommand(
      const gateway::CommandRequest& request) override {
    Keep(requests_, request);
    return Done();
  }
  agentkit::baseagent::WaitTokenPtr ConfirmPropertyWrite(
      std::uint64_t thingId, std::vector<agentkit::baseagent::PropertyDelta> deltas) override {
    return KeepValues(thingId, gateway::Delta::WROTE, deltas);
  }
  agentkit::baseagent::WaitTokenPtr ResponseToAction(const gateway::ActionResponse& r) override {
    Keep(responses_, r);
    return Done();
  }
  // Ignores the timeout and returns at once with no commands, so a caller sees success with an
  // empty answer.
  agentkit::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      const gateway::CommandRequest& request, std::chrono::nanoseconds) override {
    Keep(requests_, request);
    return std::vector<gateway::AgentCommand>{};
  }
  // The event is discarded: the call completes like the others but leaves no record to check.
  agentkit::baseagent::WaitTokenPtr TriggerEvent(std::uint64_t, const std::string&,
                                                 agentkit::protoutils::NativeValue) override {
    return Done();
  }
  agentkit::baseagent::WaitTokenPtr UpdatePropertyValue(
      std::uint64_t thingId, std::vector<agentkit::baseagent::PropertyDelta> deltas) override {
    return KeepValues(thingId, gateway::Delta::READ, deltas);
  }
  agentkit::baseagent::WaitTokenPtr UpdateThingState(
      std::uint64_t thingId, const agentkit::thingstate::ThingStatus& status,
      std::vector<agentkit::thingstate::StateOption> options) override {
    // The options are applied first, so the record holds the finished status and reason rather
    // than the pieces.
    const auto state = agentkit::thingstate::NewStateUpdate(status, options);
    Keep(states_, State{thingId, state.Status, state.Reason});
    return Done();
  }
  agentkit::baseagent::WaitTokenPtr UpdateValue(const gateway::Update&) override { return Done(); }

 private:
  // Takes mu_ itself, and std::mutex is not recursive, so it must not be called with the lock
  // held.
  template <typename T>
  void Keep(std::vector<T>& list, T item) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(item));
  }
  agentkit::baseagent::WaitTokenPtr KeepValues(
      std::uint64_t thingId, gateway::Delta::DeltaType type,
      const std::vector<agentkit::baseagent::PropertyDelta>& deltas) {
    Values values{thingId, type, {}};
    for (const auto& delta : deltas) {
      auto value = agentkit::protoutils::ToValue(delta.Value);
      // A value that cannot be converted is kept as an empty Value under its name, so positions in
      // the record still match the deltas sent.
      values.deltas.emplace_back(delta.Name, value ? *value : google::protobuf::Value());
    }
    Keep(updates_, std::move(values));
    return Done();
  }
  // The token is completed with a SUCCESS ack before the caller gets it, so code that waits on it
  // does not depend on another thread.
  static agentkit::baseagent::WaitTokenPtr Done() {
    auto token = agentkit::token::NewToken(agentkit::context::Context::Background());
    api::Ack ack;
    ack.set_status(api::SUCCESS);
    token->Done(&ack, agentkit::Error());
    return token;
  }

  mutable std::mutex mu_;
  std::vector<State> states_;
  std::vector<Values> updates_;
  std::vector<gateway::ActionResponse> responses_;
  std::vector<gateway::CommandRequest> requests_;
};

}  // namespace agentkit::baseagent::testing
