// Runnable: the connection supervisor as the program entry sees it.
#pragma once

#include <memory>

#include "agentkit/base_agent.h"
#include "base/context.h"

namespace agentkit {

class Runnable {
 public:
  virtual ~Runnable() = default;
  // Serves the agent over one link after another; blocks until the supervisor has finished.
  virtual void Serve(std::shared_ptr<BaseAgent> agent, const base::Context& parent) = 0;
};

}  // namespace agentkit
