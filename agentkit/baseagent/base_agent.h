// BaseAgent: what every agent implements. The command stream calls one handler per gateway
// command, one at a time (held actions of different things may be replayed concurrently).
#pragma once

#include <memory>

#include "agentkit/constants/error.h"
#include "agentkit/context/context.h"

namespace gateway {
class Action;
class ComState;
class Config;
class Delete;
class Property;
class Thing;
class Write;
}  // namespace gateway

namespace agentkit::baseagent {

class Service;

class BaseAgent {
 public:
  virtual ~BaseAgent() = default;

  virtual Error Close() = 0;
  virtual Error HandleAction(const gateway::Action& action) = 0;
  virtual Error HandleComState(const gateway::ComState& state) = 0;
  virtual Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual Error HandleDelete(const gateway::Delete& del) = 0;
  virtual Error HandleProperty(const gateway::Property& property) = 0;
  virtual Error HandleThing(const gateway::Thing& thing) = 0;
  virtual Error HandleWrite(const gateway::Write& write) = 0;
  // Called after every successful dial; `ctx` ends with the link.
  virtual Error Initialize(const context::Context& ctx, std::shared_ptr<Service> service) = 0;
};

}  // namespace agentkit::baseagent
