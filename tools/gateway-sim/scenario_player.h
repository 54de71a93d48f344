// Plays a scenario against the agent's current stream, one step after the other, and stops at
// the first step that fails.
//
//   auto outcome = PlayScenario(server, scenario, [](const StepOutcome& step) { print(step); });
//   return outcome.Succeeded() ? 0 : 1;
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tools/gateway-sim/gateway_server.h"
#include "tools/gateway-sim/scenario.h"

namespace gatewaysim {

struct StepOutcome {
  int number = 0;
  std::string description{};
  base::Error error{};   // empty: the step succeeded
  std::string detail{};  // what settled it, e.g. "ack #2 SUCCESS" or the matching event
};

struct ScenarioOutcome {
  std::vector<StepOutcome> steps{};  // those played, a failed one last
  std::size_t total_steps = 0;

  bool Succeeded() const {
    return steps.size() == total_steps && (steps.empty() || !steps.back().error);
  }
};

// Called after each step, on the playing thread.
using StepObserver = std::function<void(const StepOutcome&)>;

// The error of a wait on the server, a timeout told as e.g. "no ack within 10s".
base::Error ExplainWait(const base::Error& error, std::string_view what,
                        std::chrono::milliseconds timeout);

// Waits for events that arrive after the call and that no earlier wait step matched. Returns
// early, with the step in progress failed, once the server stops.
ScenarioOutcome PlayScenario(GatewayServer& server, const Scenario& scenario,
                             const StepObserver& observe = {});

}  // namespace gatewaysim
