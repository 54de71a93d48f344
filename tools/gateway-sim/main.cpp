// gateway-sim: a stand-in gateway for the modbus-tcp agent. It serves the agent's command stream
// and calls, plays an optional scenario, and prints everything that arrives until stopped.
#include <fmt/format.h>
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include "tools/gateway-sim/event_format.h"
#include "tools/gateway-sim/gateway_server.h"
#include "tools/gateway-sim/scenario.h"
#include "tools/gateway-sim/scenario_player.h"

namespace gatewaysim {
namespace {

// Enough for a long commissioning session; counts stay exact beyond it.
constexpr std::size_t kHistoryLimit = 100'000;
constexpr auto kPrinterWake = std::chrono::seconds(60);

struct Options {
  std::string listen = "127.0.0.1:9090";
  std::string scenario;
  std::vector<std::string> variables;
  bool json = false;
  bool quiet = false;
  bool exit_after_scenario = false;
};

// One whole line per call: stdio locks the stream per call, so lines of the printer and the
// player never interleave.
void PrintLine(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void PrintEvents(const GatewayServer& server, bool json) {
  std::uint64_t printed = 0;
  for (;;) {
    const auto events = server.WaitForEvents(printed, kPrinterWake);
    if (events.empty() && server.Stopped()) return;
    if (!events.empty() && events.front().sequence > printed + 1) {
      PrintLine(fmt::format("({} events not shown: over the history limit)",
                            events.front().sequence - printed - 1));
    }
    for (const auto& event : events) {
      if (json) {
        PrintLine(JsonObject(event).dump());
      } else if (const auto line = TextLine(event)) {
        PrintLine(ClockTime(event.time) + " " + *line);
      }
    }
    if (!events.empty()) printed = events.back().sequence;
  }
}

void PrintStep(const StepOutcome& step, std::size_t total, bool json) {
  if (json) {
    nlohmann::ordered_json object = {{"kind", "step"},    {"step", step.number},
                                     {"of", total},       {"description", step.description},
                                     {"ok", !step.error}, {"detail", step.detail}};
    if (step.error) object["error"] = step.error.Text();
    PrintLine(object.dump());
    return;
  }
  const auto now = ClockTime(std::chrono::system_clock::now());
  if (step.error) {
    PrintLine(fmt::format("{} step {}/{} {}: FAILED {}", now, step.number, total, step.description,
                          step.error));
  } else {
    PrintLine(fmt::format("{} step {}/{} {}: ok  {}", now, step.number, total, step.description,
                          step.detail));
  }
}

std::string ScenarioSummary(const ScenarioOutcome& outcome) {
  if (outcome.Succeeded()) {
    return fmt::format("all {} steps succeeded", outcome.total_steps);
  }
  if (outcome.steps.empty()) return "not started";
  const auto& last = outcome.steps.back();
  if (last.error == ErrServerStopped) {
    return fmt::format("stopped during step {}/{} ({})", last.number, outcome.total_steps,
                       last.description);
  }
  return fmt::format("step {}/{} failed ({}): {}", last.number, outcome.total_steps,
                     last.description, last.error);
}

void PrintSummary(const GatewayServer& server, const std::optional<ScenarioOutcome>& outcome,
                  bool json) {
  const std::pair<std::string, std::uint64_t> counts[] = {
      {"streams", server.Count<StreamOpened>()},
      {"commands", server.Count<CommandSent>()},
      {"acks", server.Count<AckReceived>()},
      {"values", server.Count<ValueReceived>()},
      {"states", server.Count<StateReceived>()},
      {"events", server.Count<TriggerReceived>()},
      {"action_responses", server.Count<ActionResponseReceived>()},
      {"requests", server.Count<CommandRequestReceived>()},
  };
  if (json) {
    nlohmann::ordered_json object = {{"kind", "summary"}};
    for (const auto& [name, count] : counts) object[name] = count;
    if (outcome) {
      object["scenario_ok"] = outcome->Succeeded();
      object["scenario"] = ScenarioSummary(*outcome);
    }
    PrintLine(object.dump());
    return;
  }
  std::vector<std::string> parts;
  for (auto [name, count] : counts) {
    std::ranges::replace(name, '_', ' ');
    parts.push_back(fmt::format("{} {}", count, name));
  }
  PrintLine(fmt::format("summary: {}", fmt::join(parts, ", ")));
  if (outcome) PrintLine("scenario: " + ScenarioSummary(*outcome));
}

int Run(const Options& options) {
  Variables variables;
  for (const auto& assignment : options.variables) {
    const auto variable = ParseVariable(assignment);
    if (!variable) {
      fmt::print(stderr, "gateway-sim: {}\n", variable.error());
      return 2;
    }
    variables.insert_or_assign(variable->first, variable->second);
  }
  std::optional<Scenario> scenario;
  if (!options.scenario.empty()) {
    auto loaded = LoadScenario(options.scenario, variables);
    if (!loaded) {
      fmt::print(stderr, "gateway-sim: {}\n", loaded.error());
      return 2;
    }
    scenario = std::move(*loaded);
  }

  // Blocked before gRPC starts its threads, so that only sigwait below sees them.
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = GatewayServer::Start({.listen = options.listen, .history_limit = kHistoryLimit});
  if (!server) {
    fmt::print(stderr, "gateway-sim: {}\n", server.error());
    return 1;
  }
  if (options.json) {
    PrintLine(nlohmann::ordered_json{
        {"kind", "listening"}, {"address", (*server)->Address()}, {"port", (*server)->Port()}}
                  .dump());
  } else {
    PrintLine("gateway-sim listening on " + (*server)->Address());
  }

  std::jthread printer;
  if (!options.quiet) printer = std::jthread([&] { PrintEvents(**server, options.json); });

  std::optional<ScenarioOutcome> outcome;
  std::atomic<bool> scenario_done = false;
  const pthread_t main_thread = pthread_self();
  std::jthread player;
  if (scenario) {
    player = std::jthread([&] {
      const auto observe = [&](const StepOutcome& step) {
        if (!options.quiet) PrintStep(step, scenario->steps.size(), options.json);
      };
      outcome = PlayScenario(**server, *scenario, observe);
      scenario_done = true;
      if (options.exit_after_scenario) pthread_kill(main_thread, SIGUSR1);
    });
  }

  // SIGUSR1 is the player's "done"; from elsewhere it means nothing.
  for (int signal = 0;;) {
    sigwait(&signals, &signal);
    if (signal != SIGUSR1 || scenario_done) break;
  }

  (*server)->Stop();
  if (player.joinable()) player.join();
  if (printer.joinable()) printer.join();
  PrintSummary(**server, outcome, options.json);
  if (options.exit_after_scenario) return outcome && outcome->Succeeded() ? 0 : 1;
  return 0;
}

}  // namespace
}  // namespace gatewaysim

int main(int argc, char** argv) {
  gatewaysim::Options options;
  CLI::App app("gateway-sim: a stand-in gateway for the modbus-tcp agent", "gateway-sim");
  app.add_option("--listen", options.listen,
                 "Address to serve on, host:port; port 0 picks a free port")
      ->capture_default_str();
  auto* scenario = app.add_option("--scenario", options.scenario,
                                  "YAML scenario to play against the agent's stream");
  app.add_option("--var", options.variables,
                 "Scenario variable as name=value, overriding the file's (repeatable)");
  app.add_flag("--json", options.json, "Print one JSON object per event");
  app.add_flag("--quiet", options.quiet, "Print only the ready line and a summary");
  app.add_flag("--exit-after-scenario", options.exit_after_scenario,
               "Exit when the scenario ends: status 0 if every step succeeded, 1 otherwise")
      ->needs(scenario);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    fmt::print("{}", app.help());
    return 0;
  } catch (const CLI::ParseError& error) {
    fmt::print(stderr, "gateway-sim: {}\nRun with --help for the options.\n", error.what());
    return 2;
  }
  return gatewaysim::Run(options);
}
