// Running scenario steps against a GatewayServer.
#include "tools/gateway-sim/scenario_player.h"

#include <fmt/format.h>

#include <set>

#include "tools/gateway-sim/event_format.h"

namespace gatewaysim {
namespace {

using base::Error;

// Runs each step through the operator() overload for its action type, chosen by std::visit in
// PlayScenario, and reports through the StepOutcome passed in: an error left empty means success.
// One Player serves a whole scenario, because its overloads share the starting sequence number and
// the set of events already matched. PlayScenario stops at the first outcome that carries an
// error.
class Player {
 public:
  explicit Player(GatewayServer& server) : server_(server), start_(server.LastSequence()) {}

  // Fills in the outcome's error and detail.
  void operator()(const WaitForStreamStep& step, StepOutcome& outcome) {
    const auto stream = server_.WaitForStream(step.timeout);
    if (stream) {
      outcome.detail = fmt::format("stream #{}", stream->stream);
    } else {
      outcome.error = ExplainWait(stream.error(), "no stream", step.timeout);
    }
  }

  void operator()(const CommandStep& step, StepOutcome& outcome) {
    const auto ack = server_.Execute(*step.command, step.ack_timeout);
    // A missing ack fails the step even when a failure was expected; only an ack with another
    // status than SUCCESS satisfies that.
    if (!ack) {
      outcome.error = ExplainWait(ack.error(), "no ack", step.ack_timeout);
      return;
    }
    // Set before the status is judged, so a step that fails on an unexpected status still shows
    // its ack.
    outcome.detail = TextLine(Event{.detail = *ack}).value_or("");
    const bool succeeded = ack->status == "SUCCESS";
    if (succeeded && !step.expect_success) {
      outcome.error = Error::New("expected a failure, the agent answered SUCCESS");
    } else if (!succeeded && step.expect_success) {
      outcome.error = Error::Format("the agent answered {}{}", ack->status,
                                    ack->message.empty() ? "" : ": " + ack->message);
    }
  }

  void operator()(const WaitForEventStep& step, StepOutcome& outcome) {
    // Searching from start_ rather than from now lets a step match an event that arrived while an
    // earlier step was running.
    const auto event = server_.WaitFor(
        [&](const Event& candidate) {
          return !consumed_.contains(candidate.sequence) && step.matches(candidate);
        },
        step.timeout, start_);
    if (!event) {
      outcome.error = ExplainWait(event.error(), "nothing matched", step.timeout);
      return;
    }
    // Two identical wait steps therefore need two separate events.
    consumed_.insert(event->sequence);
    outcome.detail = TextLine(*event).value_or("");
  }

  void operator()(const PauseStep& step, StepOutcome& outcome) {
    // The predicate matches nothing, so the wait lasts the full duration unless the server ends it
    // early; timing out is the normal result.
    const auto woken =
        server_.WaitFor([](const Event&) { return false; }, step.duration, server_.LastSequence());
    if (!woken && woken.error() != ErrWaitTimedOut) outcome.error = woken.error();
  }

  void operator()(const EndStreamStep&, StepOutcome& outcome) {
    outcome.error = server_.EndStream();
  }

  void operator()(const RefuseStep& step, StepOutcome&) {
    server_.RefuseStreams(step.status, step.scope);
  }

  void operator()(const AcceptStep&, StepOutcome&) { server_.AcceptStreams(); }

 private:
  GatewayServer& server_;
  const std::uint64_t start_;
  std::set<std::uint64_t> consumed_;
};

}  // namespace

Error ExplainWait(const Error& error, std::string_view what, std::chrono::milliseconds timeout) {
  if (error == ErrWaitTimedOut) return Error::Format("{} within {}", what, FormatDuration(timeout));
  return error;
}

ScenarioOutcome PlayScenario(GatewayServer& server, const Scenario& scenario,
                             const StepObserver& observe) {
  Player player(server);
  ScenarioOutcome outcome{.total_steps = scenario.steps.size()};
  for (const auto& step : scenario.steps) {
    StepOutcome played{.number = step.number, .description = step.description};
    std::visit([&](const auto& action) { player(action, played); }, step.action);
    // Read before played is moved into the outcome below.
    const bool failed = static_cast<bool>(played.error);
    if (observe) observe(played);
    outcome.steps.push_back(std::move(played));
    if (failed) break;
  }
  return outcome;
}

}  // namespace gatewaysim
