// The commands typed on gateway-sim's standard input, one per line:
//
//   write THING PROPERTY VALUE   write 1 AO:1 42  (VALUE is JSON where it parses: 12, true, 1.5,
//                                "text", [1,2]; anything else, e.g. on, is sent as text)
//   action THING NAME            action 1 disconnect
//   help
//
// Blank lines and lines that start with "#" do nothing, so that a file of commands can be piped.
//
//   auto command = ParseConsoleLine("write 1 AO:1 42");   // ConsoleWrite{1, "AO:1", 42}
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace gatewaysim {

struct ConsoleWrite {
  std::uint64_t thing = 0;
  std::string property{};
  nlohmann::json value{};

  friend bool operator==(const ConsoleWrite&, const ConsoleWrite&) = default;
};

struct ConsoleAction {
  std::uint64_t thing = 0;
  std::string name{};

  friend bool operator==(const ConsoleAction&, const ConsoleAction&) = default;
};

struct ConsoleHelp {
  friend bool operator==(const ConsoleHelp&, const ConsoleHelp&) = default;
};

struct ConsoleNothing {
  friend bool operator==(const ConsoleNothing&, const ConsoleNothing&) = default;
};

using ConsoleCommand = std::variant<ConsoleNothing, ConsoleHelp, ConsoleWrite, ConsoleAction>;

// Fails with a one-line explanation for an unknown command or missing or extra arguments.
base::Result<ConsoleCommand> ParseConsoleLine(std::string_view line);

// What `help` prints, one entry per line.
std::vector<std::string> ConsoleHelpLines();

}  // namespace gatewaysim
