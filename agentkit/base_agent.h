// BaseAgent: what every agent implements. The command stream calls one handler per gateway
// command, one at a time (held actions of different things may be replayed concurrently).
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace gateway {
class Action;
class ComState;
class Config;
class Delete;
class Property;
class Thing;
class Write;
}  // namespace gateway

namespace agentkit {

class Service;

class BaseAgent {
 public:
  virtual ~BaseAgent() = default;

  virtual base::Error Close() = 0;
  virtual base::Error HandleAction(const gateway::Action& action) = 0;
  virtual base::Error HandleComState(const gateway::ComState& state) = 0;
  virtual base::Error HandleConfiguration(const gateway::Config& config) = 0;
  virtual base::Error HandleDelete(const gateway::Delete& del) = 0;
  virtual base::Error HandleProperty(const gateway::Property& property) = 0;
  virtual base::Error HandleThing(const gateway::Thing& thing) = 0;
  virtual base::Error HandleWrite(const gateway::Write& write) = 0;
  // Called after every successful dial; `ctx` ends with the link.
  virtual base::Error Initialize(const base::Context& ctx, std::shared_ptr<Service> service) = 0;
};

}  // namespace agentkit
