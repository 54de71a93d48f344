// Reading scenario files: YAML is turned into JSON values (variables substituted, scalars typed)
// and each step's settings are read from those, so every problem names its step and line.
#include "tools/gateway-sim/scenario.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "agentkit/values/data_type.h"
#include "gateway/gateway.pb.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/json_values.h"

namespace gatewaysim {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using nlohmann::json;
using std::chrono::milliseconds;

// How long a command step waits for its ack unless a "timeout" stands beside it.
constexpr milliseconds kDefaultAckTimeout{10'000};
constexpr milliseconds kDefaultWaitTimeout{10'000};
// Used by wait_stream when it names no timeout.
constexpr milliseconds kDefaultStreamTimeout{30'000};

// A scalar as written: plain scalars are typed by their text, quoted ones are always text.
struct Scalar {
  std::string text;
  // Decides whether Typed may turn the text into a number, boolean or null: a quoted "1" stays the
  // text 1.
  bool quoted = false;
};
using VariableTable = std::map<std::string, Scalar, std::less<>>;

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char above 127 can have. The same goes for Lower.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// YAML's core schema for plain scalars: null, booleans, integers (also 0x...), floats, text.
json Typed(const Scalar& scalar) {
  const std::string& text = scalar.text;
  if (scalar.quoted) return text;
  // A variable with an empty value comes through here as well, so on its own it gives null and not
  // an empty text.
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  const char* begin = text.data();
  const char* end = begin + text.size();
  // Sends words straight to text. Without this, from_chars would read "inf" and "nan" as numbers
  // further down. A leading plus is not taken as a number either.
  if (!std::isdigit(static_cast<unsigned char>(text[0])) && text[0] != '-' && text[0] != '.') {
    return text;
  }
  std::int64_t whole = 0;
  if (auto [stop, error] = std::from_chars(begin, end, whole);
      error == std::errc() && stop == end) {
    return whole;
  }
  // Takes what the signed attempt could not: hexadecimal, and values above the signed maximum.
  std::uint64_t unsigned_whole = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // from_chars does not accept the 0x itself, so it is skipped: "0x1F" is read as "1F" in base 16
  // and gives 31.
  if (auto [stop, error] =
          std::from_chars(begin + (hex ? 2 : 0), end, unsigned_whole, hex ? 16 : 10);
      error == std::errc() && stop == end) {
    return unsigned_whole;
  }
  // Reached by fractions and exponents, such as 1.5 or 1e3, and by integers too large for 64 bits.
  double number = 0;
  if (auto [stop, error] = std::from_chars(begin, end, number);
      error == std::errc() && stop == end) {
    return number;
  }
  return text;
}

Result<Scalar> Lookup(const VariableTable& variables, std::string_view name) {
  // The table's transparent comparison allows looking up a string_view without making a string of
  // it.
  const auto found = variables.find(name);
  if (found == variables.end()) {
    return Fail(Error::Format(
        "unknown variable \"{}\" (define it under \"variables:\" or with --var {}=...)", name,
        name));
  }
  return found->second;
}

// "${name}" alone keeps the variable's type; inside other text it is replaced by its text.
Result<json> Resolve(const Scalar& scalar, const VariableTable& variables) {
  const std::string& text = scalar.text;
  // The first closing brace must be the last character, so "${a}${b}" does not count as a single
  // reference and goes to the loop below.
  if (text.starts_with("${") && text.find('}') == text.size() - 1) {
    // For "${port}", 7 characters long, this takes 4 from position 2: "port".
    const auto variable = Lookup(variables, std::string_view(text).substr(2, text.size() - 3));
    if (!variable) return Fail(variable.error());
    // The variable's own quoting decides here, not that of the reference: "${port}" in quotes
    // still gives a number if the variable is one.
    return Typed(*variable);
  }
  std::string substituted;
  std::size_t done = 0;
  // `done` is the end of the text already copied. With x as 1, "a${x}b" adds "a" and "1", moves
  // `done` to 5, and the rest "b" follows after the loop. Inserted text is not searched again, so
  // a variable's value cannot refer to another variable.
  for (auto start = text.find("${"); start != std::string::npos; start = text.find("${", done)) {
    const auto end = text.find('}', start);
    if (end == std::string::npos) return Fail(Error::Format("unclosed \"${{\" in \"{}\"", text));
    const auto variable =
        Lookup(variables, std::string_view(text).substr(start + 2, end - start - 2));
    if (!variable) return Fail(variable.error());
    substituted += text.substr(done, start - done) + variable->text;
    done = end + 1;
  }
  substituted += text.substr(done);
  // Typed after the substitution, so the result counts as a whole: plain 1${x} with x as 5 becomes
  // the number 15, while in quotes it stays a text.
  return Typed({substituted, scalar.quoted});
}

// Walks the tree depth first and returns the first failed substitution. Variables are replaced in
// values and list items but not in the keys of a map.
Result<json> ToJsonTree(const YAML::Node& node, const VariableTable& variables) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      // yaml-cpp gives quoted scalars the tag "!", the one trace left of the quotes after parsing.
      return Resolve({node.Scalar(), node.Tag() == "!"}, variables);
    case YAML::NodeType::Sequence: {
      auto list = json::array();
      for (const auto& element : node) {
        auto converted = ToJsonTree(element, variables);
        if (!converted) return converted;
        list.push_back(std::move(*converted));
      }
      return list;
    }
    case YAML::NodeType::Map: {
      auto object = json::object();
      for (const auto& member : node) {
        auto converted = ToJsonTree(member.second, variables);
        if (!converted) return converted;
        object[member.first.Scalar()] = std::move(*converted);
      }
      return object;
    }
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  // A key with nothing after it gives null, which Settings takes as no settings at all. That is
  // why "accept:" works just like a bare "accept".
  return nullptr;
}

// Reads the settings of one step, keeping the first problem, so that a step's parser reads like
// a description of its settings. A scalar stands for the setting `shorthand`, if there is one.
class Settings {
 public:
  // Brings the ways to write a step to one object. With the shorthand "id", "thing: 1" becomes
  // {"id": 1}; null leaves the object empty; any other value without a shorthand is a problem.
  explicit Settings(const json& value, std::string shorthand = "") {
    if (value.is_object()) {
      value_ = value;
    } else if (!shorthand.empty() && !value.is_null()) {
      value_ = json{{shorthand, value}};
    } else if (!value.is_null()) {
      Note(fmt::format("expects a map of settings, got {}", value.dump()));
    }
  }

  // Asking for a key also makes it known, even when it is absent. Parsers must therefore ask for
  // each setting they support before Problem is called, or a valid one would be reported as
  // unknown.
  std::optional<json> Optional(const std::string& key) {
    known_.insert(key);
    if (!value_.contains(key)) return std::nullopt;
    return value_[key];
  }

  // Gives null when the key is missing, so the parser can carry on and the problem comes out at
  // the end. A key written with the value null counts as present.
  json Required(const std::string& key) {
    auto value = Optional(key);
    if (!value) Note(fmt::format("\"{}\" is missing", key));
    return value.value_or(json());
  }

  std::optional<std::uint64_t> OptionalWhole(const std::string& key) {
    const auto value = Optional(key);
    if (!value) return std::nullopt;
    // Unsigned is tested first, so the signed read is tried only on values that fit it. Negative
    // numbers, fractions and quoted digits are refused.
    if (value->is_number_unsigned() ||
        (value->is_number_integer() && value->get<std::int64_t>() >= 0)) {
      return value->get<std::uint64_t>();
    }
    Note(fmt::format("\"{}\" must be a whole number, got {}", key, value->dump()));
    // Zero and not nothing, so that a wrong value is not taken for an absent one. The noted
    // problem makes the step fail before the zero is used.
    return 0;
  }

  std::uint64_t Whole(const std::string& key) {
    if (auto whole = OptionalWhole(key)) return *whole;
    Note(fmt::format("\"{}\" is missing", key));
    return 0;
  }

  std::optional<std::string> OptionalText(const std::string& key) {
    const auto value = Optional(key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    // Plain scalars were typed earlier, so a name such as 5 arrives as a number and is turned back
    // into text. The original spelling is gone by then: 0x10 gives "16", unless it was quoted.
    if (value->is_number() || value->is_boolean()) return value->dump();
    Note(fmt::format("\"{}\" must be a text, got {}", key, value->dump()));
    return "";
  }

  std::string Text(const std::string& key) {
    if (auto text = OptionalText(key)) return *text;
    Note(fmt::format("\"{}\" is missing", key));
    return "";
  }

  std::optional<milliseconds> OptionalDuration(const std::string& key) {
    const auto value = Optional(key);
    if (!value) return std::nullopt;
    // A bare number is passed on as its digits, and ParseDuration refuses it for having no unit.
    auto duration = ParseDuration(value->is_string() ? value->get<std::string>() : value->dump());
    if (!duration) {
      Note(fmt::format("\"{}\": {}", key, duration.error()));
      return milliseconds::zero();
    }
    return *duration;
  }

  // One of `choices` (any letter case), given in lower case.
  std::optional<std::string> OptionalChoice(const std::string& key,
                                            std::initializer_list<std::string_view> choices) {
    // Hands back the text in lower case even when it is not among the choices, so the value may be
    // relied on only once Problem has come back empty.
    auto text = OptionalText(key);
    if (!text) return std::nullopt;
    *text = Lower(*text);
    if (std::ranges::find(choices, *text) == choices.end()) {
      Note(fmt::format("\"{}\" must be one of {}, got \"{}\"", key, fmt::join(choices, ", "),
                       *text));
    }
    return text;
  }

  // The settings not read so far, as an object.
  json Rest() {
    auto rest = json::object();
    for (const auto& [key, value] : value_.items()) {
      if (!known_.contains(key)) rest[key] = value;
    }
    // Marks all settings as taken, "*" standing for whatever names there were, so that Problem
    // reports none of them as unknown.
    known_.insert("*");
    return rest;
  }

  void Note(std::string problem) {
    if (problem_.empty()) problem_ = std::move(problem);
  }

  // The first problem, or the first setting nobody asked for.
  std::string Problem() const {
    if (!problem_.empty() || known_.contains("*")) return problem_;
    // Reached only when all values read were good, so a misspelt optional setting is found here.
    // The message lists the keys the parser asked for.
    for (const auto& [key, value] : value_.items()) {
      if (!known_.contains(key)) {
        return fmt::format("unknown setting \"{}\" (known: {})", key, fmt::join(known_, ", "));
      }
    }
    return "";
  }

 private:
  // Stays an object whatever was passed in, so the lookups need no check of its type.
  json value_ = json::object();
  // Each key asked for, present or not; Problem compares the settings with it and names them in
  // its message.
  std::set<std::string> known_;
  std::string problem_;
};

// Accepts a code or a name in any letter case. When the key is missing, Required has noted that
// already, so the message at the end is dropped.
std::int32_t DataTypeCode(Settings& settings, const std::string& key) {
  const auto value = settings.Required(key);
  if (value.is_number_integer()) return value.get<std::int32_t>();
  if (value.is_string()) {
    // Tries the codes from 0 up to the first invalid one, so names are found only as long as the
    // valid codes follow each other without a gap.
    for (std::int64_t code = 0; agentkit::values::IsValid(agentkit::values::DataType{code});
         ++code) {
      if (agentkit::values::String(agentkit::values::DataType{code}) ==
          Lower(value.get<std::string>())) {
        return static_cast<std::int32_t>(code);
      }
    }
  }
  settings.Note(
      fmt::format("unknown data type {} (use a name such as uint16 or float32, or a code 0..14)",
                  value.dump()));
  return 0;
}

// Command steps: each reads its settings and builds the command it sends.
using CommandParser = gateway::AgentCommand (*)(Settings&, int step_number);

gateway::AgentCommand ParseState(Settings& settings, int) {
  const auto status =
      settings.OptionalChoice("status", {"initialize", "ready", "error", "terminated"});
  if (!status) settings.Note("\"status\" is missing");
  // Only a placeholder for a missing or wrong status; the problem is noted by then, so
  // ParseCommand discards the command.
  gateway::ComState::ComStatus code = gateway::ComState::ERROR;
  // The enum's names are in capitals, so "ready" is looked up as "READY".
  gateway::ComState::ComStatus_Parse(Upper(status.value_or("error")), &code);
  return StateCommand(code, settings.OptionalText("msg").value_or(""));
}

// The shorthand makes "thing: 1" the same as "thing: {id: 1}"; types and attributes need the
// longer form.
gateway::AgentCommand ParseThing(Settings& settings, int) {
  auto command = ThingCommand(settings.Whole("id"));
  if (const auto types = settings.Optional("type")) {
    if (!types->is_array()) settings.Note("\"type\" must be a list of texts");
    for (const auto& type : *types) {
      if (type.is_string()) command.mutable_thing()->add_type(type.get<std::string>());
    }
  }
  if (const auto attributes = settings.Optional("attributes")) {
    if (!attributes->is_object()) settings.Note("\"attributes\" must be a map");
    *command.mutable_thing()->mutable_attributes() = ToProtoStruct(*attributes);
  }
  return command;
}

gateway::AgentCommand ParseConfig(Settings& settings, int) {
  // Read before Rest, which returns what nobody has asked for yet. In the other order "thing"
  // would end up in the configuration: {thing: 1, host: a} must send just {host: a}.
  const auto thing = settings.Whole("thing");
  return ConfigCommand(thing, settings.Rest());
}

gateway::AgentCommand ParseProperty(Settings& settings, int) {
  const auto thing = settings.Whole("thing");
  const auto name = settings.Text("name");
  auto command = PropertyCommand(thing, name, DataTypeCode(settings, "type"));
  auto& property = *command.mutable_property();
  // The optional fields are set only when the file gives them, so an absent one stays unset in the
  // message instead of being sent as a null value.
  if (const auto value = settings.Optional("value"))
    *property.mutable_value() = ToProtoValue(*value);
  if (const auto minimum = settings.Optional("minimum")) {
    *property.mutable_minimum() = ToProtoValue(*minimum);
  }
  if (const auto maximum = settings.Optional("maximum")) {
    *property.mutable_maximum() = ToProtoValue(*maximum);
  }
  if (const auto attributes = settings.Optional("attributes")) {
    *property.mutable_attributes() = ToProtoStruct(*attributes);
  }
  return command;
}

gateway::AgentCommand ParseAction(Settings& settings, int step_number) {
  const auto thing = settings.Whole("thing");
  const auto name = settings.Text("name");
  // Without an id the step's number makes one, such as "act-5" for step 5, so that two actions in
  // a scenario differ by default.
  const auto id = settings.OptionalText("id").value_or(fmt::format("act-{}", step_number));
  auto command = ActionCommand(thing, name, id);
  if (const auto input = settings.Optional("input")) {
    *command.mutable_action()->mutable_request()->mutable_input() = ToProtoValue(*input);
  }
  return command;
}

// Shared by a single write and by each item of "writes", so both accept the same settings.
gateway::Write ParseWrite(Settings& settings) {
  const auto thing = settings.Whole("thing");
  const auto name = settings.Text("name");
  return NewWrite(thing, name, settings.Required("value"));
}

gateway::AgentCommand ParseWriteCommand(Settings& settings, int) {
  gateway::AgentCommand command;
  *command.mutable_write() = ParseWrite(settings);
  return command;
}

gateway::AgentCommand ParseDelete(Settings& settings, int) {
  const auto thing = settings.Whole("thing");
  // An absent name is passed on as empty text.
  return DeleteCommand(thing, settings.OptionalText("name").value_or(""));
}

// Reads no settings, so any that are given come out as unknown in ParseCommand.
gateway::AgentCommand ParseEmptyCommand(Settings&, int) { return gateway::AgentCommand(); }

// One command step: its key in the file, its parser, and the setting a lone value stands for,
// empty if there is none.
struct CommandKindEntry {
  std::string_view key;
  CommandParser parse;
  std::string_view shorthand;
};

// StepKeys, IsCommandStep and ParseCommand all work from this table, so a new command step needs a
// parser and a row here. "writes" is handled apart from it, since its argument is a list.
constexpr CommandKindEntry kCommandSteps[] = {
    {"state", ParseState, "status"}, {"thing", ParseThing, "id"},
    {"config", ParseConfig, ""},     {"property", ParseProperty, ""},
    {"action", ParseAction, ""},     {"write", ParseWriteCommand, ""},
    {"delete", ParseDelete, ""},     {"empty_command", ParseEmptyCommand, ""},
};

// `writes` takes a list rather than settings.
Result<gateway::AgentCommand> ParseWrites(const json& argument) {
  if (!argument.is_array()) {
    return Fail(Error::Format("expects a list of writes, got {}", argument.dump()));
  }
  std::vector<gateway::Write> writes;
  for (std::size_t i = 0; i < argument.size(); ++i) {
    // Each write gets its own Settings, so a problem is tied to its item. Items are counted from 1
    // in the message.
    Settings settings(argument[i]);
    writes.push_back(ParseWrite(settings));
    if (auto problem = settings.Problem(); !problem.empty()) {
      return Fail(Error::Format("write {}: {}", i + 1, problem));
    }
  }
  return WritesCommand(writes);
}

// Waiting for events: a predicate per kind from the settings given; absent settings match any.
EventPredicate ValueMatcher(Settings& settings) {
  const auto thing = settings.OptionalWhole("thing");
  const auto name = settings.OptionalText("name");
  const auto type = settings.OptionalChoice("type", {"read", "wrote"});
  const auto value = settings.Optional("value");
  // The settings are captured by value: the predicate runs while the scenario plays, long after
  // the Settings object is gone. The pointer test comes first and drops events of other kinds.
  return [=](const Event& event) {
    const auto* received = event.As<ValueReceived>();
    return received && (!thing || received->thing == *thing) &&
           (!name || received->name == *name) && (!type || received->type == *type) &&
           (!value || received->value == *value);
  };
}

EventPredicate StateMatcher(Settings& settings) {
  const auto thing = settings.OptionalWhole("thing");
  const auto status = settings.OptionalChoice("status", {"online", "offline", "warning", "error"});
  const auto reason = settings.OptionalText("reason");
  return [=](const Event& event) {
    const auto* state = event.As<StateReceived>();
    // The reason need only contain the given text, while thing and status must be equal.
    return state && (!thing || state->thing == *thing) && (!status || state->status == *status) &&
           (!reason || state->reason.find(*reason) != std::string::npos);
  };
}

EventPredicate AckMatcher(Settings& settings) {
  const auto command = settings.OptionalWhole("command");
  auto status = settings.OptionalText("status");
  // Compared in capitals, so "success" matches SUCCESS. The word is not checked against a list; a
  // misspelt one matches nothing and the wait runs into its timeout.
  if (status) status = Upper(*status);
  const auto message = settings.OptionalText("message");
  return [=](const Event& event) {
    const auto* ack = event.As<AckReceived>();
    return ack && (!command || ack->command == *command) && (!status || ack->status == *status) &&
           (!message || ack->message.find(*message) != std::string::npos);
  };
}

EventPredicate ActionResponseMatcher(Settings& settings) {
  const auto thing = settings.OptionalWhole("thing");
  const auto name = settings.OptionalText("name");
  const auto id = settings.OptionalText("id");
  auto status = settings.OptionalText("status");
  if (status) status = Upper(*status);
  // Each setting left out is a condition that holds for any response, so an empty map matches the
  // first response of whatever kind.
  return [=](const Event& event) {
    const auto* response = event.As<ActionResponseReceived>();
    return response && (!thing || response->thing == *thing) &&
           (!name || response->name == *name) && (!id || response->action_id == *id) &&
           (!status || response->status == *status);
  };
}

EventPredicate RequestMatcher(Settings& settings) {
  const auto thing = settings.OptionalWhole("thing");
  const auto name = settings.OptionalText("name");
  auto type = settings.OptionalText("type");
  if (type) type = Upper(*type);
  const auto mode = settings.OptionalChoice("mode", {"sync", "async"});
  return [=](const Event& event) {
    const auto* request = event.As<CommandRequestReceived>();
    // The mode is compared as a boolean: "async" makes the right side false and so matches
    // requests whose `sync` is false.
    return request && (!thing || request->thing == *thing) && (!name || request->name == *name) &&
           (!type || request->type == *type) && (!mode || request->sync == (*mode == "sync"));
  };
}

EventPredicate TriggerMatcher(Settings& settings) {
  const auto thing = settings.OptionalWhole("thing");
  const auto name = settings.OptionalText("name");
  const auto value = settings.Optional("value");
  return [=](const Event& event) {
    const auto* trigger = event.As<TriggerReceived>();
    return trigger && (!thing || trigger->thing == *thing) && (!name || trigger->name == *name) &&
           (!value || trigger->value == *value);
  };
}

struct MatcherEntry {
  std::string_view key;
  EventPredicate (*build)(Settings&);
};

// ParseWait takes the first row whose key is present. If a step names two kinds, the second is
// then reported as an unknown setting.
constexpr MatcherEntry kMatchers[] = {
    {"value", ValueMatcher},     {"state", StateMatcher},
    {"ack", AckMatcher},         {"action_response", ActionResponseMatcher},
    {"request", RequestMatcher}, {"trigger", TriggerMatcher},
};

// What a step's own parser can tell. ParseScenario adds the number and the line.
struct ParsedStep {
  std::string description;
  StepAction action;
};

Result<ParsedStep> ParseWait(const json& argument) {
  // Two forms share the key: "wait: 2s" pauses, while a map waits for an event. A "wait" with
  // nothing after it ends here too, as an invalid duration.
  if (!argument.is_object()) {
    const auto duration =
        ParseDuration(argument.is_string() ? argument.get<std::string>() : argument.dump());
    if (!duration) return Fail(duration.error());
    return ParsedStep{"pause " + FormatDuration(*duration), PauseStep{*duration}};
  }
  for (const auto& matcher : kMatchers) {
    const std::string key(matcher.key);
    if (!argument.contains(key)) continue;
    Settings outer(argument);
    // `outer` holds the kind and the timeout, `inner` the conditions within the kind. Both are
    // checked, so a misplaced setting is found at either level.
    Settings inner(outer.Required(key));
    const auto timeout = outer.OptionalDuration("timeout").value_or(kDefaultWaitTimeout);
    // Must run before the problems are collected, because building the predicate is what makes the
    // inner settings known.
    auto predicate = matcher.build(inner);
    for (const auto& problem : {outer.Problem(), inner.Problem()}) {
      if (!problem.empty()) return Fail(Error::New(problem));
    }
    return ParsedStep{fmt::format("wait for {} {}", key, argument[key].dump()),
                      WaitForEventStep{std::move(predicate), timeout}};
  }
  std::vector<std::string_view> keys;
  for (const auto& matcher : kMatchers) keys.push_back(matcher.key);
  return Fail(Error::Format("expects a duration or one of {} with an optional timeout",
                            fmt::join(keys, ", ")));
}

Result<ParsedStep> ParseWaitStream(const json& argument) {
  // The shorthand lets "wait_stream: 60s" stand for a map with that timeout.
  Settings settings(argument, "timeout");
  const auto timeout = settings.OptionalDuration("timeout").value_or(kDefaultStreamTimeout);
  if (auto problem = settings.Problem(); !problem.empty()) return Fail(Error::New(problem));
  return ParsedStep{"wait for a stream (" + FormatDuration(timeout) + ")",
                    WaitForStreamStep{timeout}};
}

Result<ParsedStep> ParseEndStream(const json& argument) {
  // No setting is read, so whatever is given is reported as unknown.
  Settings settings(argument);
  if (auto problem = settings.Problem(); !problem.empty()) return Fail(Error::New(problem));
  return ParsedStep{"end the stream", EndStreamStep{}};
}

Result<ParsedStep> ParseRefuse(const json& argument) {
  Settings settings(argument);
  const auto code = ParseStatusCode(settings.Text("code"));
  const auto message = settings.OptionalText("message").value_or("");
  const auto streams =
      settings.OptionalChoice("streams", {"new", "current", "both"}).value_or("both");
  // Checked before the code's own error, so that a missing "code" is reported as missing and not
  // as a bad status name.
  if (auto problem = settings.Problem(); !problem.empty()) return Fail(Error::New(problem));
  if (!code) return Fail(code.error());
  const RpcStatus status{*code, message};
  // The choice was checked above, so the last branch can only be "both", which is also the
  // default.
  const RefusalScope scope = streams == "new"       ? RefusalScope::kNewStreams
                             : streams == "current" ? RefusalScope::kCurrentStream
                                                    : RefusalScope::kNewAndCurrent;
  const char* which = streams == "both" ? "new and current" : streams.c_str();
  return ParsedStep{fmt::format("refuse {} streams with {}", which, Describe(status)),
                    RefuseStep{status, scope}};
}

Result<ParsedStep> ParseAccept(const json& argument) {
  Settings settings(argument);
  if (auto problem = settings.Problem(); !problem.empty()) return Fail(Error::New(problem));
  return ParsedStep{"accept new streams", AcceptStep{}};
}

// Parsers here take the raw argument, not Settings, because that of "wait" can be a plain
// duration.
struct ControlEntry {
  std::string_view key;
  Result<ParsedStep> (*parse)(const json&);
};

constexpr ControlEntry kControlSteps[] = {
    {"wait_stream", ParseWaitStream}, {"wait", ParseWait},     {"end_stream", ParseEndStream},
    {"refuse", ParseRefuse},          {"accept", ParseAccept},
};

// Settings beside the step's own key, for command steps.
constexpr std::string_view kCommandOptions[] = {"expect", "timeout"};

bool IsCommandOption(std::string_view key) {
  return std::ranges::find(kCommandOptions, key) != std::end(kCommandOptions);
}

std::vector<std::string_view> StepKeys() {
  // The order here is the order in which error messages list the known steps.
  std::vector<std::string_view> keys;
  for (const auto& entry : kCommandSteps) keys.push_back(entry.key);
  keys.push_back("writes");
  for (const auto& entry : kControlSteps) keys.push_back(entry.key);
  return keys;
}

Result<gateway::AgentCommand> ParseCommand(std::string_view key, const json& argument,
                                           int step_number) {
  if (key == "writes") return ParseWrites(argument);
  // Used without a check for the end of the table: the caller has already made sure, through
  // IsCommandStep, that the key is in it.
  const auto* entry = std::ranges::find(kCommandSteps, key, &CommandKindEntry::key);
  Settings settings(argument, std::string(entry->shorthand));
  auto command = entry->parse(settings, step_number);
  // Comes after the parser, as the settings count as known only once it has asked for them.
  if (auto problem = settings.Problem(); !problem.empty()) return Fail(Error::New(problem));
  return command;
}

bool IsCommandStep(std::string_view key) {
  return key == "writes" ||
         std::ranges::find(kCommandSteps, key, &CommandKindEntry::key) != std::end(kCommandSteps);
}

Result<ParsedStep> ParseStepAction(std::string_view key, const json& step, int step_number) {
  // A step written as a bare name has no argument and gets null, the same as a key with nothing
  // after it.
  const json argument = step.is_object() ? step[std::string(key)] : json();
  if (!IsCommandStep(key)) {
    // Caught here because the control parsers see just their own argument. A "wait" has its
    // timeout inside its map, while that of a command stands beside the step's key.
    for (const auto& option : kCommandOptions) {
      if (step.contains(std::string(option))) {
        return Fail(Error::Format("\"{}\" applies to command steps only", option));
      }
    }
    return std::ranges::find(kControlSteps, key, &ControlEntry::key)->parse(argument);
  }
  auto command = ParseCommand(key, argument, step_number);
  if (!command) return Fail(command.error());
  Settings options(step.is_object() ? step : json::object());
  // Asked for just to make the step's own key known; otherwise Problem would report it next to
  // "expect" and "timeout".
  options.Optional(std::string(key));
  const auto expect = options.OptionalChoice("expect", {"success", "failure"}).value_or("success");
  const auto timeout = options.OptionalDuration("timeout").value_or(kDefaultAckTimeout);
  if (auto problem = options.Problem(); !problem.empty()) return Fail(Error::New(problem));
  auto description = DescribeCommand(*command);
  if (expect == "failure") description += " (expecting failure)";
  // The command is held through a shared pointer to const, so copies of the step share one message
  // and none of them can change it.
  return ParsedStep{std::move(description),
                    CommandStep{std::make_shared<const gateway::AgentCommand>(std::move(*command)),
                                expect == "success", timeout}};
}

// The step's key: a bare name, or the one member of its map that names a step.
Result<std::string> StepKey(const json& step) {
  // Exactly one key may name a step. "expect" and "timeout" are passed over, so a map with nothing
  // but those falls through to the last error.
  const auto known = StepKeys();
  if (step.is_string()) {
    if (std::ranges::find(known, step.get<std::string>()) != known.end()) {
      return step.get<std::string>();
    }
  } else if (step.is_object()) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : step.items()) {
      if (std::ranges::find(known, key) != known.end()) {
        keys.push_back(key);
      } else if (!IsCommandOption(key)) {
        return Fail(Error::Format("unknown step \"{}\" (known: {})", key, fmt::join(known, ", ")));
      }
    }
    if (keys.size() == 1) return keys.front();
    if (keys.size() > 1) {
      return Fail(Error::Format("one step per list item, found {}", fmt::join(keys, " and ")));
    }
  }
  return Fail(Error::Format("a step is a map such as {{thing: 1}} or one of: {}, got {}",
                            fmt::join(known, ", "), step.dump()));
}

Result<VariableTable> ReadVariables(const YAML::Node& node, const Variables& overrides,
                                    std::string_view origin) {
  VariableTable variables;
  // The section may be missing or empty; all variables can then come from the command line.
  if (node && !node.IsNull()) {
    if (!node.IsMap()) {
      // yaml-cpp counts lines from 0, hence the 1 added here and in the other messages.
      return Fail(Error::Format("{}:{}: \"variables\" must be a map of names to values", origin,
                                node.Mark().line + 1));
    }
    for (const auto& member : node) {
      if (!member.second.IsScalar() && !member.second.IsNull()) {
        return Fail(Error::Format("{}:{}: variable \"{}\" must be a single value", origin,
                                  member.second.Mark().line + 1, member.first.Scalar()));
      }
      // A variable without a value is kept as empty text: inside other text it vanishes, and on
      // its own it gives null.
      variables[member.first.Scalar()] = {member.second.IsNull() ? "" : member.second.Scalar(),
                                          member.second.Tag() == "!"};
    }
  }
  // Applied last so that they win over the file, and they may add names the file does not have.
  // They count as unquoted, so --var port=502 gives a number.
  for (const auto& [name, value] : overrides) variables[name] = {value, false};
  return variables;
}

}  // namespace

Result<Scenario> ParseScenario(std::string_view text, const Variables& overrides,
                               std::string_view origin) {
  YAML::Node root;
  try {
    // yaml-cpp reports bad syntax by throwing; it is turned into a Result here, with the position
    // counted from 1.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& error) {
    return Fail(Error::Format("{}:{}:{}: invalid YAML: {}", origin, error.mark.line + 1,
                              error.mark.column + 1, error.msg));
  }
  // An empty file ends here as well, since its root is null and not a map.
  if (!root.IsMap()) {
    return Fail(
        Error::Format("{}: a scenario is a map with \"steps\" (and \"variables\")", origin));
  }
  for (const auto& member : root) {
    const auto key = member.first.Scalar();
    if (key != "steps" && key != "variables") {
      return Fail(Error::Format("{}:{}: unknown section \"{}\" (known: variables, steps)", origin,
                                member.first.Mark().line + 1, key));
    }
  }
  const auto variables = ReadVariables(root["variables"], overrides, origin);
  if (!variables) return Fail(variables.error());
  const YAML::Node steps = root["steps"];
  // An empty list is accepted and gives a scenario without steps.
  if (!steps || !steps.IsSequence()) {
    return Fail(Error::Format("{}: \"steps\" must be a list of steps", origin));
  }

  Scenario scenario;
  for (const auto& node : steps) {
    // Steps count from 1 in list order. The number appears in messages and in the default id of an
    // action.
    Step step{.number = static_cast<int>(scenario.steps.size()) + 1, .line = node.Mark().line + 1};
    // The key is empty until the kind of step is known: "file:2: step 1: ..." before that,
    // "file:2: step 1 (thing): ..." after.
    const auto fail = [&](std::string_view key, const Error& error) {
      const std::string kind = key.empty() ? "" : fmt::format(" ({})", key);
      return Fail(
          Error::Format("{}:{}: step {}{}: {}", origin, step.line, step.number, kind, error));
    };
    // Variables are replaced before the step is looked at, so the parsers below see finished
    // values only.
    const auto tree = ToJsonTree(node, *variables);
    if (!tree) return fail("", tree.error());
    const auto key = StepKey(*tree);
    if (!key) return fail("", key.error());
    auto parsed = ParseStepAction(*key, *tree, step.number);
    if (!parsed) return fail(*key, parsed.error());
    step.description = std::move(parsed->description);
    step.action = std::move(parsed->action);
    scenario.steps.push_back(std::move(step));
  }
  return scenario;
}

Result<Scenario> LoadScenario(const std::string& path, const Variables& overrides) {
  std::ifstream file(path);
  if (!file) {
    // errno has to be read right after the failed open, before another call can change it.
    return Fail(Error::Format("cannot read scenario {}: {}", path, std::strerror(errno)));
  }
  std::stringstream text;
  text << file.rdbuf();
  return ParseScenario(text.str(), overrides, path);
}

Result<std::pair<std::string, std::string>> ParseVariable(std::string_view assignment) {
  // Splits at the first equals sign, so "a=b=c" gives the name a and the value "b=c". An empty
  // value is allowed, an empty name is not.
  const auto equals = assignment.find('=');
  if (equals == std::string_view::npos || equals == 0) {
    return Fail(Error::Format("--var expects name=value, got \"{}\"", assignment));
  }
  return std::pair<std::string, std::string>(assignment.substr(0, equals),
                                             assignment.substr(equals + 1));
}

Result<milliseconds> ParseDuration(std::string_view text) {
  static constexpr std::pair<std::string_view, double> kUnits[] = {
      {"ms", 1.0}, {"s", 1'000.0}, {"m", 60'000.0}, {"h", 3'600'000.0}};
  const auto invalid = [&] {
    return Fail(Error::Format(
        "invalid duration \"{}\": use a number with a unit, e.g. 500ms, 10s, 2m", text));
  };
  // Finds where the number ends: in "1.5s" that is position 3, and 1.5 times 1000 gives 1500 ms.
  const auto unit_start = text.find_first_not_of("0123456789.");
  // Position 0 means there is no number, which covers "-5s" too; no position means there is no
  // unit, as in "10" or an empty text.
  if (unit_start == 0 || unit_start == std::string_view::npos) return invalid();
  double amount = 0;
  const auto [stop, error] = std::from_chars(text.data(), text.data() + unit_start, amount);
  // The number must reach up to the unit, which refuses "1.2.3s", where reading stops at the
  // second dot.
  if (error != std::errc() || stop != text.data() + unit_start) return invalid();
  for (const auto& [unit, scale] : kUnits) {
    // The whole remainder is compared, so "5ms" is not mistaken for minutes whatever the order of
    // the table. Fractions of a millisecond are cut off: "0.5ms" gives 0.
    if (text.substr(unit_start) == unit)
      return milliseconds(static_cast<std::int64_t>(amount * scale));
  }
  return invalid();
}

// Picks the larger unit only when it divides evenly: 120000 gives "2m", 90000 gives "90s" and 1500
// gives "1500ms". Hours come out as minutes, 1h as "60m".
std::string FormatDuration(milliseconds duration) {
  const auto count = duration.count();
  // Zero divides by everything, so without this check it would come out as "0m" instead of "0ms".
  if (count != 0 && count % 60'000 == 0) return fmt::format("{}m", count / 60'000);
  if (count != 0 && count % 1'000 == 0) return fmt::format("{}s", count / 1'000);
  return fmt::format("{}ms", count);
}

}  // namespace gatewaysim
