// The command-line conventions gateway-sim and modbus-sim share: --help opens with one line
// saying what the program is and lists every option with its default (and its environment
// variable, where it has one); --version prints the same version block as modbus-tcp; and one
// place turns CLI11's outcomes into output and exit statuses.
//
//   CLI::App app("gateway-sim: a stand-in gateway for the modbus-tcp agent", "gateway-sim");
//   toolcommon::UseToolConventions(app);
//   app.add_option("--listen", listen, "Address to serve on")
//       ->option_text("host:port")
//       ->capture_default_str();
//   if (const auto status = toolcommon::Parse(app, argc, argv, std::cout, std::cerr)) {
//     return *status;
//   }
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace toolcommon {

// "Version : v2.0.1\nCommit  : 4a5cdab4\nBuilt   : 15.09.2021 09:00:28\n", as modbus-tcp prints it.
std::string VersionBlock();

// Installs the help layout, -h/--help and --version on `app`.
void UseToolConventions(CLI::App& app);

// The help text of an app set up with UseToolConventions.
std::string HelpText(const CLI::App& app);

// Parses the command line. Nothing when the program should go on; otherwise the status to exit
// with, after printing: the help or the version block on `out` (status 0), or a mistake as
// "NAME: what\nRun with --help for the options.\n" on `err` (status 2).
std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                         std::ostream& err);

}  // namespace toolcommon
