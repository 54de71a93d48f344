// Parsing typed command lines.
#include "tools/gateway-sim/console_command.h"

#include <algorithm>
#include <charconv>

namespace gatewaysim {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Cuts a typed line into words, chooses a parser by the first word and returns either a command or
// a one-line error. NextWord shortens the view it is given, so each parser carries on where the
// last word ended and can take the remainder whole. The pieces are views into the caller's line
// until they are copied into the result or an error text.
constexpr std::string_view kBlanks = " \t";

std::string_view Trim(std::string_view text) {
  const auto start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  // The last index is inclusive, hence the + 1: in " a b " the bounds are 1 and 3, which gives
  // three characters.
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// Takes the first word off `text`; empty when there is none.
std::string_view NextWord(std::string_view& text) {
  text = Trim(text);
  // With no blank left the search gives npos, which min turns into the full length, so the last
  // word is taken whole.
  const auto end = std::min(text.find_first_of(kBlanks), text.size());
  const auto word = text.substr(0, end);
  // Trimming the rest as well lets callers use empty() to ask whether anything follows.
  text = Trim(text.substr(end));
  return word;
}

Result<std::uint64_t> Thing(std::string_view word) {
  std::uint64_t thing = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), thing);
  // from_chars stops at the first character it can't use, so "1x" is caught by the end position. A
  // minus sign, an empty word or a number above 64 bits sets the error instead.
  if (error != std::errc() || end != word.data() + word.size()) {
    return Fail(Error::Format("THING must be a whole number, got \"{}\"", word));
  }
  return thing;
}

nlohmann::json Value(std::string_view text) {
  // With exceptions turned off a failed parse gives a discarded value, and the raw text is used:
  // on stays "on", while true becomes a boolean.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::string(text);
  return value;
}

Result<ConsoleCommand> ParseWrite(std::string_view arguments) {
  const auto thing_word = NextWord(arguments);
  const auto property = NextWord(arguments);
  // One test covers each missing argument, since the rest is empty too when THING or PROPERTY is
  // absent. It comes before the number check, so "write one" gets the usage text.
  if (arguments.empty()) {
    return Fail(Error::New("write needs THING PROPERTY VALUE, e.g. write 1 AO:1 42"));
  }
  const auto thing = Thing(thing_word);
  if (!thing) return Fail(thing.error());
  return ConsoleWrite{*thing, std::string(property), Value(arguments)};
}

Result<ConsoleCommand> ParseAction(std::string_view arguments) {
  const auto thing_word = NextWord(arguments);
  const auto name = NextWord(arguments);
  // Unlike a written value, a name is a single word, so "action 1 connect now" is refused because
  // "now" is left over.
  if (name.empty() || !arguments.empty()) {
    return Fail(Error::New("action needs THING NAME, e.g. action 1 connect"));
  }
  const auto thing = Thing(thing_word);
  if (!thing) return Fail(thing.error());
  return ConsoleAction{*thing, std::string(name)};
}

}  // namespace

Result<ConsoleCommand> ParseConsoleLine(std::string_view line) {
  std::string_view rest = line;
  const auto verb = NextWord(rest);
  // Only the first character is tested, so "#write" without a blank is a comment too.
  if (verb.empty() || verb.starts_with('#')) return ConsoleNothing{};
  if (verb == "write") return ParseWrite(rest);
  if (verb == "action") return ParseAction(rest);
  if (verb == "help") {
    if (!rest.empty()) return Fail(Error::New("help takes nothing after it"));
    return ConsoleHelp{};
  }
  return Fail(Error::Format("unknown command \"{}\" (known: write, action, help)", verb));
}

std::vector<std::string> ConsoleHelpLines() {
  return {
      "write THING PROPERTY VALUE  writes a property, e.g. write 1 AO:1 42; VALUE is JSON where "
      "it parses (12, true, 1.5, \"text\"), text otherwise",
      "action THING NAME           runs an action: connect or disconnect, e.g. action 1 connect",
      "help                        this list; the agent's answers follow each command",
  };
}

}  // namespace gatewaysim
