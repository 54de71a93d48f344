// Scenario files: YAML lists of steps that the gateway-sim plays against the agent's stream, e.g.
//
//   variables: {port: 5020}                  # --var port=5021 overrides
//   steps:
//     - wait_stream: 30s
//     - config: {thing: 1, address: "127.0.0.1:${port}", slaveId: 1, rate: 1000}
//     - write: {thing: 1, name: "AO:1", value: 42}
//       expect: failure                       # command steps: the ack expected, and
//       timeout: 5s                           # how long to wait for it (default 10s)
//     - wait: {value: {thing: 1, name: "AO:0"}, timeout: 10s}
//
// tools/gateway-sim/scenarios/demo.yaml shows every step. A scalar that is exactly "${name}"
// takes the variable's value with its type (a number stays a number, even quoted); elsewhere
// "${name}" is replaced by the variable's text.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "tools/gateway-sim/events.h"
#include "tools/gateway-sim/gateway_server.h"

namespace gateway {
class AgentCommand;
}

namespace gatewaysim {

struct WaitForStreamStep {
  std::chrono::milliseconds timeout{};
};

struct CommandStep {
  std::shared_ptr<const gateway::AgentCommand> command{};
  bool expect_success = true;
  std::chrono::milliseconds ack_timeout{};
};

// Waits for an event that matches and that no earlier wait of the scenario matched.
struct WaitForEventStep {
  EventPredicate matches{};
  std::chrono::milliseconds timeout{};
};

struct PauseStep {
  std::chrono::milliseconds duration{};
};

struct EndStreamStep {};

struct RefuseStep {
  RpcStatus status{};
  RefusalScope scope = RefusalScope::kNewAndCurrent;
};

struct AcceptStep {};

using StepAction = std::variant<WaitForStreamStep, CommandStep, WaitForEventStep, PauseStep,
                                EndStreamStep, RefuseStep, AcceptStep>;

struct Step {
  int number = 0;             // from 1, in file order
  int line = 0;               // in the file, from 1
  std::string description{};  // e.g. "config thing 1 {...}", "wait for value {...}"
  StepAction action{};
};

struct Scenario {
  std::vector<Step> steps{};
};

// Variables given on the command line, by name; they override the file's.
using Variables = std::map<std::string, std::string>;

// `origin` names the text in error messages, which read e.g.
// "demo.yaml:14: step 5 (config): \"thing\" must be a whole number, got \"one\"".
base::Result<Scenario> ParseScenario(std::string_view text, const Variables& overrides,
                                     std::string_view origin);
base::Result<Scenario> LoadScenario(const std::string& path, const Variables& overrides);

// "name=value" as given to --var.
base::Result<std::pair<std::string, std::string>> ParseVariable(std::string_view assignment);

// "500ms", "10s", "1.5s", "2m", "1h".
base::Result<std::chrono::milliseconds> ParseDuration(std::string_view text);
std::string FormatDuration(std::chrono::milliseconds duration);

}  // namespace gatewaysim
