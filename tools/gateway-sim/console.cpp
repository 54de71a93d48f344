// Typed commands against the gateway server.
#include "tools/gateway-sim/console.h"

#include <fmt/format.h>

#include <chrono>
#include <variant>

#include "gateway/gateway.pb.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/event_format.h"
#include "tools/gateway-sim/scenario_player.h"

namespace gatewaysim {
namespace {

// As long as the scenario steps wait by default.
constexpr std::chrono::milliseconds kAckTimeout{10'000};
// Counted only after a SUCCESS ack, so one typed line can wait up to 10 + 10 seconds before Run
// returns.
constexpr std::chrono::milliseconds kConfirmationTimeout{10'000};

}  // namespace

// Only a reference to the server is kept, so the server must outlive the console.
Console::Console(GatewayServer& server, ConsoleReport report)
    : server_(server), report_(std::move(report)) {}

void Console::Run(std::string_view line) {
  const auto command = ParseConsoleLine(line);
  if (!command) {
    report_({.command = std::string(line), .error = command.error()});
    return;
  }
  // The type held by the variant picks the Do overload; for a blank or comment line that is the
  // empty one, and nothing is reported.
  std::visit([this](const auto& parsed) { Do(parsed); }, *command);
}

void Console::Do(const ConsoleHelp&) {
  for (auto& line : ConsoleHelpLines()) report_({.command = "help", .detail = std::move(line)});
}

void Console::Do(const ConsoleWrite& write) {
  // The agent confirms a write with a "wrote" value of the property.
  Execute(WriteCommand(write.thing, write.property, write.value), [write](const Event& event) {
    const auto* value = event.As<ValueReceived>();
    // Thing, property and kind are compared, but not the value itself.
    return value && value->thing == write.thing && value->name == write.property &&
           value->type == "wrote";
  });
}

void Console::Do(const ConsoleAction& action) {
  // Incremented before use, so the first id is cli-1. A new id per action keeps a late response to
  // an earlier one from confirming this one.
  const auto id = fmt::format("cli-{}", ++actions_);
  Execute(ActionCommand(action.thing, action.name, id), IsActionResponse(action.thing, id));
}

void Console::Execute(const gateway::AgentCommand& command, const EventPredicate& confirms) {
  ConsoleOutcome outcome{.command = DescribeCommand(command)};
  const auto sent = server_.Send(command);
  if (!sent) {
    outcome.error = base::Error::Format("not sent: {}", sent.error());
    report_(outcome);
    return;
  }
  const auto ack = server_.WaitForAck(*sent, kAckTimeout);
  if (!ack) {
    outcome.error = ExplainWait(ack.error(), "no ack", kAckTimeout);
    report_(outcome);
    return;
  }
  outcome.detail = TextLine(Event{.detail = *ack}).value_or("");
  report_(outcome);
  // The ack has already been reported, and a refused command has no confirmation to wait for.
  if (ack->status != "SUCCESS") return;

  // The search starts at the sent command, not at the ack, because the agent may send the
  // confirmation before the ack; starting later would miss it.
  const auto confirmation = server_.WaitFor(confirms, kConfirmationTimeout, sent->sequence);
  if (confirmation) {
    outcome.detail = TextLine(*confirmation).value_or("");
  } else {
    // The detail still holds the ack's line from the first report.
    outcome.detail.clear();
    outcome.error = ExplainWait(confirmation.error(), "no confirmation", kConfirmationTimeout);
  }
  report_(outcome);
}

std::string OutcomeLine(const ConsoleOutcome& outcome) {
  if (outcome.error) return fmt::format("> {}: error: {}", outcome.command, outcome.error);
  return fmt::format("> {}: {}", outcome.command, outcome.detail);
}

}  // namespace gatewaysim
