// Service: the agent's channel back to the gateway. Every operation but the synchronous request
// returns at once with a token the caller may wait on; callers of this program never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agentkit/values/native_value.h"
#include "agentkit/values/property_delta.h"
#include "agentkit/values/thing_state.h"
#include "agentkit/wait_token.h"
#include "base/error.h"

namespace gateway {
class ActionResponse;
class AgentCommand;
class CommandRequest;
class Update;
}  // namespace gateway

namespace agentkit {

using WaitTokenPtr = std::shared_ptr<WaitToken>;

class Service {
 public:
  virtual ~Service() = default;

  virtual WaitTokenPtr ASynchronousRequestCommand(const gateway::CommandRequest& request) = 0;
  virtual WaitTokenPtr ConfirmPropertyWrite(std::uint64_t thingId,
                                            std::vector<values::PropertyDelta> deltas) = 0;
  virtual WaitTokenPtr ResponseToAction(const gateway::ActionResponse& response) = 0;
  // Blocks the caller until the gateway has answered completely.
  virtual base::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) = 0;
  virtual WaitTokenPtr TriggerEvent(std::uint64_t thingId, const std::string& name,
                                    values::NativeValue value) = 0;
  virtual WaitTokenPtr UpdatePropertyValue(std::uint64_t thingId,
                                           std::vector<values::PropertyDelta> deltas) = 0;
  virtual WaitTokenPtr UpdateThingState(std::uint64_t thingId, const values::ThingStatus& status,
                                        std::vector<values::StateOption> options) = 0;
  virtual WaitTokenPtr UpdateValue(const gateway::Update& update) = 0;
  // Whether the calls in flight hold more than the link allows: a caller that can wait before
  // making its next call should, until WhenRoom wakes it.
  virtual bool Congested() const { return false; }
  // Runs `wake` once the calls in flight leave room: at once, on the caller's thread, when they
  // do; otherwise on the thread where a call ends, one wake-up per call ended, passed on to the
  // next while `wake` returns false (it woke nobody). From any thread.
  virtual void WhenRoom(std::function<bool()> wake) { wake(); }
};

}  // namespace agentkit
