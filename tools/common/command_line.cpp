// Help, version and parse outcomes of the tools' command lines, on CLI11.
#include "tools/common/command_line.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <vector>

#include "version.h"

namespace toolcommon {
namespace {

// The width the help is wrapped to, and the widest option column before its text moves to the
// next line.
constexpr std::size_t kHelpWidth = 100;
constexpr std::size_t kMaxHeadWidth = 30;

// "  -h, --help" or "      --listen host:port": long names aligned whether or not a short one
// exists, as modbus-tcp's help aligns them.
std::string Head(const CLI::Option& option) {
  std::string head =
      option.get_snames().empty() ? "      " : fmt::format("  -{}, ", option.get_snames().front());
  head += "--" + option.get_lnames().front();
  if (option.get_expected_max() != 0) {  // a switch takes no value
    const std::string& value = option.get_option_text();
    head += " " + (value.empty() ? std::string("value") : value);
  }
  return head;
}

std::string OptionNames(const std::set<CLI::Option*>& options) {
  std::vector<std::string> names;
  for (const CLI::Option* option : options) names.push_back("--" + option->get_lnames().front());
  std::ranges::sort(names);  // a set of pointers has no stable order
  return fmt::format("{}", fmt::join(names, ", "));
}

// The option's text and what a reader needs to use it: the default, the variable, and the
// options it needs or excludes. A switch is off unless given; an option without a default value
// says in its own text what happens without it.
std::string Text(const CLI::Option& option, bool is_switch) {
  std::string text = option.get_description();
  if (!option.get_default_str().empty()) {
    text += fmt::format(" (default: {})", option.get_default_str());
  } else if (is_switch && text.find("(default: ") == std::string::npos) {
    text += " (default: off)";
  }
  if (!option.get_envname().empty()) text += fmt::format(" (variable {})", option.get_envname());
  if (!option.get_needs().empty())
    text += fmt::format(" (needs {})", OptionNames(option.get_needs()));
  if (!option.get_excludes().empty()) {
    text += fmt::format(" (not with {})", OptionNames(option.get_excludes()));
  }
  return text;
}

// `text` in lines of at most kHelpWidth columns, each after `indent` spaces; a first line that
// already holds `first` characters goes on from there. A word longer than a line stays whole.
std::string Wrapped(const std::string& text, std::size_t indent, std::size_t first) {
  std::istringstream words(text);
  std::string out;
  std::size_t column = first;
  bool line_empty = true;
  for (std::string word; words >> word;) {
    if (!line_empty && column + 1 + word.size() > kHelpWidth) {
      out += "\n" + std::string(indent, ' ');
      column = indent;
      line_empty = true;
    }
    if (!line_empty) {
      out += ' ';
      ++column;
    }
    out += word;
    column += word.size();
    line_empty = false;
  }
  return out;
}

class ToolFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    return HelpText(*app);
  }
};

}  // namespace

std::string VersionBlock() {
  return fmt::format("Version : {}\nCommit  : {}\nBuilt   : {}\n", VVersion, VCommit, VDate);
}

void UseToolConventions(CLI::App& app) {
  app.formatter(std::make_shared<ToolFormatter>());
  app.set_help_flag("-h,--help", "Print this help and exit");
  app.set_version_flag("--version", VersionBlock(), "Print the version block and exit");
}

std::string HelpText(const CLI::App& app) {
  // The program's own options first, then help and version.
  std::vector<const CLI::Option*> options =
      app.get_options([](const CLI::Option* option) { return option->nonpositional(); });
  std::ranges::stable_partition(options, [&](const CLI::Option* option) {
    return option != app.get_help_ptr() && option != app.get_version_ptr();
  });

  std::size_t column = 0;
  for (const CLI::Option* option : options) {
    const std::size_t width = Head(*option).size();
    if (width <= kMaxHeadWidth) column = std::max(column, width);
  }
  column += 3;

  std::string help = app.get_description() + "\n";
  help += fmt::format("Usage: {} [options]\n\nOptions:\n", app.get_name());
  for (const CLI::Option* option : options) {
    const std::string head = Head(*option);
    const bool is_switch = option->get_expected_max() == 0 && option != app.get_help_ptr() &&
                           option != app.get_version_ptr();
    const std::string text = Wrapped(Text(*option, is_switch), column, column);
    if (head.size() + 3 <= column) {
      help += fmt::format("{:<{}}{}\n", head, column, text);
    } else {
      help += head + "\n" + std::string(column, ' ') + text + "\n";
    }
  }
  if (std::string footer = app.get_footer(); !footer.empty()) {
    footer.erase(footer.find_last_not_of('\n') + 1);
    help += "\n" + footer + "\n";
  }
  return help;
}

std::optional<int> Parse(CLI::App& app, int argc, const char* const* argv, std::ostream& out,
                         std::ostream& err) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    out << HelpText(app) << std::flush;
    return 0;
  } catch (const CLI::CallForVersion& version) {
    out << version.what() << std::flush;
    return 0;
  } catch (const CLI::ParseError& error) {
    err << app.get_name() << ": " << error.what() << "\nRun with --help for the options.\n"
        << std::flush;
    return 2;
  }
  return std::nullopt;
}

}  // namespace toolcommon
