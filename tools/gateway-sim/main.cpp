// gateway-sim: a stand-in gateway for the modbus-tcp agent. It serves the agent's command stream
// and calls, plays an optional scenario, runs the commands typed on its standard input, and
// prints everything that arrives (or a live table of it) until stopped.
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "tools/common/command_line.h"
#include "tools/gateway-sim/console.h"
#include "tools/gateway-sim/event_format.h"
#include "tools/gateway-sim/gateway_server.h"
#include "tools/gateway-sim/input_reader.h"
#include "tools/gateway-sim/scenario.h"
#include "tools/gateway-sim/scenario_player.h"
#include "tools/gateway-sim/table_screen.h"
#include "tools/gateway-sim/tls_files.h"

namespace gatewaysim {
namespace {

// Enough for a long commissioning session; counts stay exact beyond it.
constexpr std::size_t kHistoryLimit = 100'000;
// Limits a single wait for events. An empty batch while the server still runs just sends
// PrintEvents round its loop again.
constexpr auto kPrinterWake = std::chrono::seconds(60);

// Filled in by the command line parser, which main binds to these fields, so the initial values
// are the defaults. The threads started by Run read it by reference; it must not change once Run
// has begun.
struct Options {
  std::string listen = "127.0.0.1:9090";
  std::string scenario;
  std::vector<std::string> variables;
  bool json = false;
  bool quiet = false;
  bool table = false;
  bool exit_after_scenario = false;
  TlsFiles tls;
};

// One whole line per call: stdio locks the stream per call, so lines of the printer and the
// player never interleave.
void PrintLine(const std::string& line) {
  // The newline is joined on first, because a second call for it would let another thread's line
  // slip in between.
  std::fputs((line + "\n").c_str(), stdout);
  // Output to a pipe is buffered in blocks, so without the flush a program waiting for the ready
  // line would not see it in time.
  std::fflush(stdout);
}

// Body of the output thread when there is no table. `printed` is the sequence number of the last
// event handled, and each wait asks for what follows it.
void PrintEvents(const GatewayServer& server, bool json) {
  std::uint64_t printed = 0;
  for (;;) {
    const auto events = server.WaitForEvents(printed, kPrinterWake);
    // Both conditions count: a batch that is still handed out after the stop gets printed, and a
    // later empty one ends the thread.
    if (events.empty() && server.Stopped()) return;
    // Sequence numbers rise by one, so a jump means older events were dropped. With `printed` at
    // 10 and a first event 15, events 11 to 14 are gone: 15 - 10 - 1 = 4.
    if (!events.empty() && events.front().sequence > printed + 1) {
      PrintLine(fmt::format("({} events not shown: over the history limit)",
                            events.front().sequence - printed - 1));
    }
    for (const auto& event : events) {
      if (json) {
        PrintLine(JsonObject(event).dump());
      } else if (const auto line = TextLine(event)) {
        // Events for which TextLine gives nothing are left out of the text form, while the JSON
        // form prints each event.
        PrintLine(ClockTime(event.time) + " " + *line);
      }
    }
    // Moves on past events that had no text line too; otherwise they would be asked for again in
    // every round.
    if (!events.empty()) printed = events.back().sequence;
  }
}

// Carries no time of its own, because PrintStep puts one in front while the live table takes the
// line as it is.
std::string StepLine(const StepOutcome& step, std::size_t total) {
  if (step.error) {
    return fmt::format("step {}/{} {}: FAILED {}", step.number, total, step.description,
                       step.error);
  }
  return fmt::format("step {}/{} {}: ok  {}", step.number, total, step.description, step.detail);
}

// Runs on the player's thread, at the same time as PrintEvents on the output thread, so each step
// must go out in a single PrintLine call.
void PrintStep(const StepOutcome& step, std::size_t total, bool json) {
  if (json) {
    // The ordered type keeps the keys as listed, with "kind" first; plain nlohmann::json would
    // sort them by name. "ok" is in every step object, "error" only in those of failed steps.
    nlohmann::ordered_json object = {{"kind", "step"},    {"step", step.number},
                                     {"of", total},       {"description", step.description},
                                     {"ok", !step.error}, {"detail", step.detail}};
    if (step.error) object["error"] = step.error.Text();
    PrintLine(object.dump());
    return;
  }
  PrintLine(ClockTime(std::chrono::system_clock::now()) + " " + StepLine(step, total));
}

// Prints the answer to one typed command. It knows nothing of --quiet, since these answers are
// among the lines that option keeps.
void PrintOutcome(const ConsoleOutcome& outcome, bool json) {
  if (json) {
    nlohmann::ordered_json object = {{"kind", "console"},
                                     {"command", outcome.command},
                                     {"ok", !outcome.error},
                                     {"detail", outcome.detail}};
    if (outcome.error) object["error"] = outcome.error.Text();
    PrintLine(object.dump());
    return;
  }
  PrintLine(ClockTime(std::chrono::system_clock::now()) + " " + OutcomeLine(outcome));
}

// The text starts with a space so that callers can append it straight to the address, and is empty
// without TLS.
std::string TlsText(const TlsFiles& tls) {
  if (!tls.Enabled()) return "";
  return tls.client_ca.empty() ? " (TLS)" : " (TLS, client certificates required)";
}

// Used by both forms of the summary. The order of the checks matters: success first, then no steps
// at all, then a stop, and what remains is a real failure.
std::string ScenarioSummary(const ScenarioOutcome& outcome) {
  if (outcome.Succeeded()) {
    return fmt::format("all {} steps succeeded", outcome.total_steps);
  }
  // Must come before back(), which is undefined on an empty vector.
  if (outcome.steps.empty()) return "not started";
  const auto& last = outcome.steps.back();
  // A step cut short by Ctrl-C or SIGTERM is reported as stopped, not as failed, although the
  // scenario does not count as succeeded either way.
  if (last.error == ErrServerStopped) {
    return fmt::format("stopped during step {}/{} ({})", last.number, outcome.total_steps,
                       last.description);
  }
  return fmt::format("step {}/{} failed ({}): {}", last.number, outcome.total_steps,
                     last.description, last.error);
}

// Run calls this after joining the player and the output thread, so the summary follows their last
// line and the outcome no longer changes.
void PrintSummary(const GatewayServer& server, const std::optional<ScenarioOutcome>& outcome,
                  bool json) {
  // The names serve as JSON keys as they stand; the text form turns "action_responses" into
  // "action responses".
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
  // Copies each pair on purpose: the table is const, and the underscores are replaced in the copy.
  for (auto [name, count] : counts) {
    std::ranges::replace(name, '_', ' ');
    parts.push_back(fmt::format("{} {}", count, name));
  }
  PrintLine(fmt::format("summary: {}", fmt::join(parts, ", ")));
  if (outcome) PrintLine("scenario: " + ScenarioSummary(*outcome));
}

// The scenario to play, if one is named, with the variables given; the TLS files checked before
// anything starts. An error here is a mistake on the command line.
base::Result<std::optional<Scenario>> PrepareRun(const Options& options) {
  Variables variables;
  for (const auto& assignment : options.variables) {
    const auto variable = ParseVariable(assignment);
    if (!variable) return base::Fail(variable.error());
    // A name given twice keeps its last value: --var a=1 --var a=2 gives 2.
    variables.insert_or_assign(variable->first, variable->second);
  }
  // Left empty when no scenario is named, which is a success here and not an error. Run then
  // starts no player.
  std::optional<Scenario> scenario;
  if (!options.scenario.empty()) {
    auto loaded = LoadScenario(options.scenario, variables);
    if (!loaded) return base::Fail(loaded.error());
    scenario = std::move(*loaded);
  }
  if (options.tls.Enabled()) {
    // What was read is dropped, as the server is given the file names again. The check is here so
    // that a bad file ends with status 2 as a command line mistake, not with status 1 as a failed
    // start.
    if (const auto checked = ReadTls(options.tls); !checked) return base::Fail(checked.error());
  }
  return scenario;
}

// Blocked before gRPC starts its threads, so that only the sigwait of Run sees them.
sigset_t BlockSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGUSR1}) sigaddset(&signals, signal);
  // Threads inherit the mask of the thread that creates them, so this must run before the first
  // one starts. A thread with these signals unblocked could receive one, and its default action
  // would end the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // As a background job on a terminal, reading it fails instead of stopping the whole gateway.
  std::signal(SIGTTIN, SIG_IGN);
  // A background job that changes the terminal's settings gets this signal and would be stopped by
  // it as well.
  std::signal(SIGTTOU, SIG_IGN);
  return signals;
}

// Gives the port really in use, which a caller that passed port 0 has no other way to learn. Run
// calls it before starting the threads that print, so it is their first line.
void Announce(const GatewayServer& server, const Options& options) {
  if (options.json) {
    PrintLine(nlohmann::ordered_json{{"kind", "listening"},
                                     {"address", server.Address()},
                                     {"port", server.Port()},
                                     {"tls", options.tls.Enabled()}}
                  .dump());
  } else {
    PrintLine("gateway-sim listening on " + server.Address() + TlsText(options.tls));
  }
}

// Typing goes to the live table's prompt only when this is the terminal's foreground job.
bool TypingGoesToThePrompt(const Options& options) {
  // Output must be a terminal for the prompt to be drawn and input one for keys to be read; equal
  // process groups mean this job is in the foreground. Run sets both the screen's prompt and the
  // reader's raw mode from this answer.
  return options.table && ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDIN_FILENO) == 1 &&
         ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

// The live table, when asked for.
std::unique_ptr<TableScreen> MakeScreen(const GatewayServer& server, const Options& options) {
  // Null is how Run and the player know that there is no table and that lines are printed instead.
  if (!options.table) return nullptr;
  const std::string title = "gateway-sim on " + server.Address() + TlsText(options.tls);
  return std::make_unique<TableScreen>(server,
                                       ScreenSettings{.title = title,
                                                      .terminal = ::isatty(STDOUT_FILENO) == 1,
                                                      .prompt = TypingGoesToThePrompt(options)});
}

// What a played scenario tells the main thread: its outcome, and that it is done.
struct PlayedScenario {
  // Written by the player's thread without a lock, so the main thread may read it only after
  // joining that thread. Stays empty when no scenario is played.
  std::optional<ScenarioOutcome> outcome;
  // Atomic because the main thread checks it on SIGUSR1 while the player may still be running.
  std::atomic<bool> done = false;
};

// Plays the scenario on a thread of its own; SIGUSR1 to `mainThread` says it is done when the
// gateway is to exit after it.
std::jthread PlayInBackground(GatewayServer& server, const Scenario& scenario,
                              const Options& options, TableScreen* screen, PlayedScenario& played,
                              pthread_t mainThread) {
  // Server, scenario, options and `played` are captured by reference and must outlive the thread;
  // the screen pointer and the thread id are copied.
  return std::jthread([&server, &scenario, &options, screen, &played, mainThread] {
    const auto observe = [&](const StepOutcome& step) {
      // With a table the step becomes a note on it, since a printed line would break up the
      // drawing.
      if (screen != nullptr) {
        screen->Note(StepLine(step, scenario.steps.size()));
      } else if (!options.quiet) {
        PrintStep(step, scenario.steps.size(), options.json);
      }
    };
    played.outcome = PlayScenario(server, scenario, observe);
    // Set before the signal is sent. The other way round, Run could wake, find it false, ignore
    // the signal and wait on, with no second one to come.
    played.done = true;
    // The signal goes to the main thread, where it is blocked, so it stays pending if the scenario
    // ends before that thread reaches sigwait.
    if (options.exit_after_scenario) pthread_kill(mainThread, SIGUSR1);
  });
}

// Returns the exit status: 2 for a mistake in the options or the files they name, 1 when the
// server or the input cannot start, otherwise the result decided at the end.
int Run(const Options& options) {
  const auto scenario = PrepareRun(options);
  if (!scenario) {
    fmt::print(stderr, "gateway-sim: {}\n", scenario.error());
    return 2;
  }
  // Has to stay ahead of GatewayServer::Start and of each thread started below.
  const sigset_t signals = BlockSignals();
  auto server = GatewayServer::Start(
      {.listen = options.listen, .history_limit = kHistoryLimit, .tls = options.tls});
  if (!server) {
    fmt::print(stderr, "gateway-sim: {}\n", server.error());
    return 1;
  }
  Announce(**server, options);
  const std::unique_ptr<TableScreen> screen = MakeScreen(**server, options);
  // Declared after the server and the screen, so that on every return its thread is joined before
  // they are destroyed.
  std::jthread output;
  if (screen) {
    output = std::jthread([&] { screen->Run(); });
  } else if (!options.quiet) {
    output = std::jthread([&] { PrintEvents(**server, options.json); });
  }
  Console console(**server, [&](const ConsoleOutcome& outcome) {
    if (screen) {
      screen->Note(OutcomeLine(outcome));
    } else {
      PrintOutcome(outcome, options.json);
    }
  });
  // Raw mode is on only with --table, so `screen` is set whenever typing goes to the prompt.
  auto input = InputReader::Start(
      STDIN_FILENO, {.raw = TypingGoesToThePrompt(options),
                     .line = [&](const std::string& line) { console.Run(line); },
                     .edited = [&](const std::string& text) { screen->Edited(text); }});
  // The server is stopped before returning, because the destructor of `output` joins a printer
  // that ends only once the server has stopped.
  if (!input) {
    (*server)->Stop();
    fmt::print(stderr, "gateway-sim: {}\n", input.error());
    return 1;
  }
  // Declared before `player`: locals are destroyed in reverse, so the thread that writes to it is
  // joined first.
  PlayedScenario played;
  std::jthread player;
  // An optional inside a Result: one star gives the optional tested here, two the scenario itself.
  // pthread_self must be taken here, on the thread that will wait for the signal.
  if (*scenario) {
    player = PlayInBackground(**server, **scenario, options, screen.get(), played, pthread_self());
  }
  // SIGUSR1 is the player's "done"; from elsewhere it means nothing.
  for (int signal = 0;;) {
    sigwait(&signals, &signal);
    if (signal != SIGUSR1 || played.done) break;
  }
  (*server)->Stop();  // wakes the player and a typed command that waits for its answer
  input->reset();     // the terminal gets its settings back
  // From here on `played.outcome` can be read without a lock. The stop above must come first, or
  // this could wait for a step that is still running.
  if (player.joinable()) player.join();
  if (output.joinable()) output.join();
  PrintSummary(**server, played.outcome, options.json);
  // A scenario interrupted by Ctrl-C gives 1 here, as it has not succeeded.
  if (options.exit_after_scenario) return played.outcome && played.outcome->Succeeded() ? 0 : 1;
  // Without the option a failed scenario shows in the summary but not in the exit status.
  return 0;
}

}  // namespace
}  // namespace gatewaysim

int main(int argc, char** argv) {
  gatewaysim::Options options;
  CLI::App app("gateway-sim: a stand-in gateway for the modbus-tcp agent", "gateway-sim");
  toolcommon::UseToolConventions(app);
  app.add_option("--listen", options.listen,
                 "Address to serve on; port 0 picks a free port, printed when it listens")
      ->option_text("host:port")
      ->capture_default_str();
  auto* scenario =
      app.add_option("--scenario", options.scenario,
                     "YAML scenario to play against the agent's stream (default: none, only "
                     "typed commands)")
          ->option_text("file");
  app.add_option("--var", options.variables,
                 "Scenario variable, overriding the file's value; repeatable (default: the "
                 "file's values)")
      ->option_text("name=value");
  auto* json = app.add_flag("--json", options.json, "Print one JSON object per event");
  auto* quiet = app.add_flag("--quiet", options.quiet,
                             "Print only the ready line, the answers to typed commands and a "
                             "summary");
  app.add_flag("--table", options.table,
               "Show a live table of the things, their states and latest values instead of a "
               "line per event: redrawn in place on a terminal; elsewhere printed whole, "
               "without escape codes, each time it changes (at most once a second)")
      ->excludes(json)
      ->excludes(quiet);
  auto* certificate =
      app.add_option("--tls-cert", options.tls.certificate,
                     "Serve TLS with this PEM certificate, chain after it (default: plaintext)")
          ->option_text("file");
  auto* key = app.add_option("--tls-key", options.tls.key,
                             "The certificate's private key, PEM, unencrypted")
                  ->option_text("file");
  // A requirement in CLI11 works one way, so it is stated in both directions; with one of them
  // missing, the other file could be given alone.
  certificate->needs(key);
  key->needs(certificate);
  app.add_option("--tls-client-ca", options.tls.client_ca,
                 "Require client certificates signed by this PEM CA certificate (default: none "
                 "required)")
      ->option_text("file")
      ->needs(certificate);
  app.add_flag("--exit-after-scenario", options.exit_after_scenario,
               "Exit when the scenario ends: status 0 if every step succeeded, 1 otherwise "
               "(default: run until Ctrl-C or SIGTERM)")
      ->needs(scenario);
  // The help takes the typed commands from the console's own list, so the two cannot drift apart.
  std::string typed = "While it runs, each line typed on standard input is a command:\n";
  for (const auto& line : gatewaysim::ConsoleHelpLines()) typed += "  " + line + "\n";
  app.footer(typed);
  // A status means the program is to end now: 0 after --help or --version, 2 after a mistake. No
  // status means the options are filled in and Run may start.
  if (const auto status = toolcommon::Parse(app, argc, argv, std::cout, std::cerr)) {
    return *status;
  }
  return gatewaysim::Run(options);
}
