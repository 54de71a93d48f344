// Runs the commands typed on gateway-sim's standard input (see console_command.h) on the agent's
// current stream, built as the scenario steps build them, and reports each outcome as it becomes
// known: the ack first, then what confirms the command (the written value, the action response).
//
//   Console console(server, [](const ConsoleOutcome& outcome) { Print(OutcomeLine(outcome)); });
//   console.Run("write 1 AO:1 42");
//   // > write thing 1 AO:1 = 42: ack #7 SUCCESS
//   // > write thing 1 AO:1 = 42: value  thing 1  AO:1 = 42  (wrote, t=14:32:14.001)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tools/gateway-sim/console_command.h"
#include "tools/gateway-sim/events.h"
#include "tools/gateway-sim/gateway_server.h"

namespace gatewaysim {

struct ConsoleOutcome {
  std::string command{};  // e.g. "write thing 1 AO:1 = 42"; a malformed line as typed
  base::Error error{};    // the line is malformed, or was not sent, acked or confirmed in time
  std::string detail{};   // e.g. "ack #7 SUCCESS", or the confirming event's line
};

// Called on the thread that runs the line, once or twice per line.
using ConsoleReport = std::function<void(const ConsoleOutcome&)>;

class Console {
 public:
  Console(GatewayServer& server, ConsoleReport report);

  // Returns once the line's outcome is known: a confirmation waits only after a SUCCESS ack. Not
  // thread-safe: lines run one after the other.
  void Run(std::string_view line);

 private:
  void Do(const ConsoleNothing&) {}
  void Do(const ConsoleHelp&);
  void Do(const ConsoleWrite& write);
  void Do(const ConsoleAction& action);
  void Execute(const gateway::AgentCommand& command, const EventPredicate& confirms);

  GatewayServer& server_;
  const ConsoleReport report_;
  std::uint64_t actions_ = 0;  // numbers the action ids: cli-1, cli-2, ...
};

// "> COMMAND: DETAIL", or "> COMMAND: error: ERROR".
std::string OutcomeLine(const ConsoleOutcome& outcome);

}  // namespace gatewaysim
