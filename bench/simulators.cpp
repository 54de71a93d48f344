// Starting modbus-sim processes and reading the ports they bound.
#include "bench/simulators.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <system_error>

#include "base/testing/child_process.h"

namespace bench {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

// Runs batches of simulated devices in child processes and learns their addresses from what they
// print. Start launches every process before it waits for any, then parses each one's port line
// and joins the addresses in launch order. Stopping and reloading go over the same processes_ list
// in two passes, signal first and wait second, so the processes shut down or reload side by side.
// Answers come back as text in the child's output, so the waits and parsing depend on the exact
// wording of those lines.
constexpr char kListening[] = "listening on ";
constexpr char kFaults[] = "faults: ";

// ReloadFaults uses the count to tell a new reload's line from those of earlier reloads.
std::size_t Occurrences(const std::string& text, const std::string& word) {
  std::size_t count = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++count;
  return count;
}

// "listening on 127.0.0.1:41001,39877\n" -> the addresses, in device order.
Result<std::vector<std::string>> ParseListening(const std::string& out) {
  const std::size_t start = out.find(kListening);
  const std::size_t end = out.find('\n', start);
  // sizeof counts the terminating zero, so the marker is sizeof - 1 = 13 characters long. For the
  // example above start is 0 and end is 34, which leaves 34 - 0 - 14 + 1 = 21 characters. Both
  // finds must have succeeded: Start calls this only once the marker and its newline are there.
  const std::string line =
      out.substr(start + sizeof kListening - 1, end - start - sizeof kListening + 1);
  // The last colon splits off the ports, so a host that itself contains colons stays whole.
  const std::size_t colon = line.rfind(':');
  if (colon == std::string::npos) return Fail(Error::Format("modbus-sim printed '{}'", line));
  const std::string host = line.substr(0, colon);
  std::vector<std::string> addresses;
  std::istringstream ports(line.substr(colon + 1));
  for (std::string port; std::getline(ports, port, ',');) {
    addresses.push_back(fmt::format("{}:{}", host, port));
  }
  return addresses;
}

}  // namespace

Result<std::unique_ptr<Simulators>> Simulators::Start(const SimulatorOptions& options) {
  std::unique_ptr<Simulators> simulators(new Simulators());
  // With 5 devices and perProcess 2 the batches are 2, 2 and 1. perProcess must be above zero for
  // first to advance.
  for (int first = 0; first < options.devices; first += options.perProcess) {
    const int count = std::min(options.perProcess, options.devices - first);
    base::testing::ProcessOptions process;
    process.args = {"--port", "0", "--devices", std::to_string(count)};
    if (options.units > 0) {
      process.args.insert(process.args.end(), {"--units", fmt::format("1-{}", options.units)});
    }
    if (options.maxConnections > 0) {
      process.args.insert(process.args.end(),
                          {"--max-connections", std::to_string(options.maxConnections)});
    }
    if (!options.faultFile.empty()) {
      process.args.insert(process.args.end(), {"--fault-file", options.faultFile});
    }
    process.args.insert(process.args.end(),
                        {"--counters", std::to_string(options.counters), "--changing-every",
                         std::to_string(options.changingEvery)});
    if (options.delayMs > 0) {
      process.args.insert(process.args.end(), {"--delay-ms", std::to_string(options.delayMs)});
    }
    if (options.concurrent) process.args.push_back("--concurrent");
    try {
      simulators->processes_.push_back(
          std::make_unique<base::testing::ChildProcess>(MODBUS_SIM_BINARY, process));
    } catch (const std::system_error& failure) {
      // Returning here destroys simulators, whose destructor stops the processes already launched.
      return Fail(Error::Format("cannot start modbus-sim: {}", failure.what()));
    }
  }
  for (const auto& process : simulators->processes_) {
    const bool listening = process->WaitForOutputMatching(
        [](const std::string& out) {
          // The newline is required as well: output can arrive in pieces, and a half-printed line
          // would parse as fewer ports or a shortened one.
          const std::size_t at = out.find(kListening);
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        },
        120s);
    if (!listening) {
      return Fail(Error::Format("modbus-sim did not start: {}", process->Err()));
    }
    auto addresses = ParseListening(process->Out());
    if (!addresses) return Fail(addresses.error());
    simulators->addresses_.insert(simulators->addresses_.end(), addresses->begin(),
                                  addresses->end());
  }
  if (simulators->addresses_.size() != static_cast<std::size_t>(options.devices)) {
    return Fail(Error::Format("modbus-sim listed {} ports for {} devices",
                              simulators->addresses_.size(), options.devices));
  }
  return simulators;
}

Simulators::~Simulators() {
  for (const auto& process : processes_) process->Signal(SIGTERM);
  for (const auto& process : processes_) (void)process->Wait(30s);
}

Result<ConnectionCounts> Simulators::Stop() {
  ConnectionCounts counts;
  for (const auto& process : processes_) process->Signal(SIGTERM);
  for (const auto& process : processes_) {
    if (process->Wait(30s) != 0) return Fail(Error::New("modbus-sim did not stop in time"));
    long long accepted = 0;
    long long refused = 0;
    const std::string out = process->Out();
    // The last match is taken, and sscanf must fill both numbers; a line cut off after the first
    // counts as missing.
    const std::size_t at = out.rfind("connections: ");
    if (at == std::string::npos ||
        std::sscanf(out.c_str() + at, "connections: %lld accepted, %lld refused", &accepted,
                    &refused) != 2) {
      return Fail(Error::New("modbus-sim printed no connection counts"));
    }
    counts.accepted += accepted;
    counts.refused += refused;
  }
  return counts;
}

std::vector<pid_t> Simulators::Pids() const {
  std::vector<pid_t> pids;
  for (const auto& process : processes_) pids.push_back(process->Pid());
  return pids;
}

Error Simulators::ReloadFaults() {
  // Raised before the signals, so that the wait asks for one more line than the last call did: the
  // third call needs three occurrences in the output as a whole.
  ++reloads_;
  for (const auto& process : processes_) process->Signal(SIGHUP);
  for (const auto& process : processes_) {
    const bool reloaded = process->WaitForOutputMatching(
        [this](const std::string& out) {
          return Occurrences(out, kFaults) >= static_cast<std::size_t>(reloads_);
        },
        30s);
    if (!reloaded) return Error::Format("modbus-sim did not reload its faults: {}", process->Err());
  }
  return Error();
}

}  // namespace bench
