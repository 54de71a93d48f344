// The command-line options of the agent.
//
//   BaseArguments();                                   // registers the six options
//   if (auto exit = CommandLine().Parse(argc, argv, std::cout, std::cerr)) return *exit;
//   loader.BindOptions(CommandLine());
//
// Only long options exist: --name value and --name=value.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace agentkit::config {

struct Option {
  std::string name;
  bool isSwitch = false;
  std::string help;
  // After parsing: the value as text ("true"/"false" for switches) and whether it was given.
  std::string value;
  bool changed = false;
};

class OptionSet {
 public:
  void AddText(std::string name, std::string help);
  void AddSwitch(std::string name, std::string help);

  // Parses the arguments after the program name. On a bad command line or -h/--help it writes
  // the messages to `out` and `err` and returns the exit status the process should end with.
  std::optional<int> Parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

  const std::vector<Option>& Options() const { return options_; }
  // "Usage of <program>:" followed by one line per option.
  std::string Usage(std::string_view program) const;

 private:
  std::vector<Option> options_;
};

// The process-wide option set.
OptionSet& CommandLine();

// Registers the agent's options: config-file, id, token, gateway, debug, version.
void BaseArguments(OptionSet& options = CommandLine());
// Registers the options of TLS to the gateway: cafile, certfile, keyfile.
void TlsArguments(OptionSet& options = CommandLine());
// The metrics endpoint's option: metrics (off when empty).
void MetricsArguments(OptionSet& options = CommandLine());

}  // namespace agentkit::config
