// Runnable: the connection supervisor as the program entry sees it.
#pragma once

#include <memory>

#include "agentkit/baseagent/base_agent.h"
#include "agentkit/context/context.h"

namespace agentkit::baseagent {

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Blocks until the supervisor has finished.
  virtual void Run(std::shared_ptr<BaseAgent> agent, const context::Context& parent) = 0;
};

}  // namespace agentkit::baseagent
