// Merging of options, environment, file and defaults, and decoding into Config.
#include "agentkit/config/configurator.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "agentkit/utils/fixed_errors.h"

namespace agentkit::config {
namespace {

// Option and default keys are lowered both when stored and when looked up, so "ID" and "id" name
// one entry. The lambda takes an unsigned char because tolower is undefined for the negative
// values a plain char can hold.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Builds the names of environment variables. Hyphens stay as they are, so "controller-id" becomes
// "CONTROLLER-ID" and not "CONTROLLER_ID".
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // Where char is signed, a byte from 0x80 up is negative and would count as below 0x20
      // without the cast. With it, UTF-8 text passes through unchanged, while a newline is written
      // as \x0a.
      quoted += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Whether a number can stand for a text or a truth value: finite and within 64 bits (which
// also keeps the conversion below defined).
bool IsPlainNumber(double number) {
  // The upper bound is exclusive because 2^63 is exact as a double but one more than the largest
  // int64. NaN fails both comparisons and each infinity fails one, so no separate test for
  // finiteness is needed.
  return number >= -9223372036854775808.0 && number < 9223372036854775808.0;
}

// Whole numbers lose their fraction, so 42.0 gives "42" while 0.5 gives "0.5". The range check has
// to come first: casting a double outside the int64 range is undefined.
std::optional<std::string> NumberText(double number) {
  if (!IsPlainNumber(number)) return std::nullopt;
  if (number == static_cast<double>(static_cast<std::int64_t>(number))) {
    return std::to_string(static_cast<std::int64_t>(number));
  }
  return fmt::format("{}", number);
}

// The text of a plain value; nothing for a table or list.
std::optional<std::string> AsText(const ConfigValue& value) {
  // Each kind of value has its own overload, so a bool is matched exactly and becomes "true" or
  // "false" instead of being converted to a number and printed as "1" or "0".
  struct Visitor {
    std::optional<std::string> operator()(const std::string& text) const { return text; }
    std::optional<std::string> operator()(std::int64_t number) const {
      return std::to_string(number);
    }
    std::optional<std::string> operator()(double number) const { return NumberText(number); }
    std::optional<std::string> operator()(bool flag) const { return flag ? "true" : "false"; }
    std::optional<std::string> operator()(const Structured&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, value);
}

// Only these exact spellings count; "yes" and "tRUE" are in neither set and give nothing, which
// AgentConfig reports as an error and GetBool turns into false. An empty text is false.
std::optional<bool> ParseTruth(const std::string& text) {
  static const std::set<std::string> truths = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string> falsehoods = {"", "0", "f", "F", "FALSE", "false", "False"};
  if (truths.contains(text)) return true;
  if (falsehoods.contains(text)) return false;
  return std::nullopt;
}

// Numbers are read more loosely than texts: the number 2 is true, while the text "2" is in neither
// set of ParseTruth and gives nothing.
std::optional<bool> AsTruth(const ConfigValue& value) {
  struct Visitor {
    std::optional<bool> operator()(const std::string& text) const { return ParseTruth(text); }
    std::optional<bool> operator()(std::int64_t number) const { return number != 0; }
    std::optional<bool> operator()(double number) const {
      // NaN differs from zero and would otherwise count as true.
      if (!IsPlainNumber(number)) return std::nullopt;
      return number != 0;
    }
    std::optional<bool> operator()(bool flag) const { return flag; }
    std::optional<bool> operator()(const Structured&) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, value);
}

// Words a rejected value for an error message. The two kinds that AsText cannot turn into text,
// structured values and numbers out of range, are answered first, so the quoted form below has a
// text to show.
std::string Describe(const ConfigValue& value) {
  if (const auto* structured = std::get_if<Structured>(&value)) return "a " + structured->kind;
  if (const auto* number = std::get_if<double>(&value); number && !IsPlainNumber(*number)) {
    return "a number that is not finite or lies beyond 64 bits";
  }
  return Quote(AsText(value).value_or(""));
}

// Follows symbolic links, since stat does, and refuses directories; a path that cannot be examined
// counts as not there.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return base::Fail(base::Error::Format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  // An empty file inserts no characters and sets the fail bit of the string stream, not of the
  // file. Only the file's bad bit is tested below, so an empty file yields an empty text and no
  // error.
  text << file.rdbuf();
  if (file.bad()) return base::Fail(base::Error::Format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

}  // namespace

// Copies the value, because the pointer from getenv may stop being valid when the environment is
// changed later. A variable set to an empty text is returned as such; Get is what skips it.
std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The lookup is kept and called anew on each Get that reaches the environment, so a variable
// changed after construction is seen.
Loader::Loader(Environment environment) : environment_(std::move(environment)) {}

// Stored without the underscore; Get adds it. Prefix "modbus" and key "id" together give
// MODBUS_ID.
void Loader::SetEnvPrefix(const std::string& prefix) { envPrefix_ = Upper(prefix); }

void Loader::SetDefault(const std::string& key, ConfigValue value) {
  defaults_[Lower(key)] = std::move(value);
}

// Takes a snapshot of values and changed flags, so the command line must be parsed before this
// call; options changed afterwards are not seen until they are bound again.
void Loader::BindOptions(const OptionSet& options) {
  for (const Option& option : options.Options()) {
    options_[Lower(option.name)] = BoundOption{option.value, option.changed};
  }
}

void Loader::AddConfigPath(const std::string& directory) {
  if (directory.empty()) return;
  // Normalising makes different spellings of one directory compare equal, so it is searched and
  // reported once: "/a/b/./" becomes "/a/b/" and then, without its last slash, "/a/b". The size
  // test in the loop keeps the root "/" from becoming empty.
  std::string absolute = std::filesystem::absolute(directory).lexically_normal().string();
  while (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
  if (std::find(configPaths_.begin(), configPaths_.end(), absolute) == configPaths_.end()) {
    configPaths_.push_back(std::move(absolute));
  }
}

// The stored values are replaced only after reading and parsing have succeeded, so a failure
// leaves the earlier values and ConfigFileRead as they were. On success the new file replaces the
// earlier one whole; the two are not merged.
base::Error Loader::ReadConfigFile(const std::string& path, std::string_view extension) {
  const auto text = ReadFile(path);
  if (!text) return text.error();
  auto values = ParseConfigFile(extension, *text);
  if (!values) return base::Error::Format("While parsing config: {}: {}", path, values.error());
  fileValues_ = std::move(*values);
  configFileRead_ = path;
  return base::Error();
}

base::Error Loader::ReadInConfig() {
  for (const std::string& directory : configPaths_) {
    for (const std::string_view extension : kConfigExtensions) {
      const std::string path = fmt::format("{}/{}.{}", directory, configName_, extension);
      // The first file found settles the search. If it cannot be read or parsed, that error is
      // returned and later candidates are not tried.
      if (IsRegularFile(path)) return ReadConfigFile(path, extension);
    }
  }
  return base::Error::Format("Config File {} Not Found in {}", Quote(configName_),
                             Quote(fmt::format("[{}]", fmt::join(configPaths_, " "))));
}

std::optional<ConfigValue> Loader::Get(const std::string& anyCaseKey) const {
  const std::string key = Lower(anyCaseKey);
  const auto option = options_.find(key);
  // An option counts here only when it was given on the command line; its own default waits until
  // the last step.
  if (option != options_.end() && option->second.changed) return option->second.value;
  if (automaticEnv_) {
    const std::string name = envPrefix_.empty() ? Upper(key) : envPrefix_ + "_" + Upper(key);
    // The name is the prefix, an underscore and the key in capitals, or the key alone without a
    // prefix. An empty variable falls through to the file. This lookup happens for whatever key is
    // asked for; AgentConfig is what limits it to known keys.
    if (auto value = environment_(name); value && !value->empty()) return *value;
  }
  // Unlike an empty variable, an empty value in the file does count: it is returned and hides the
  // default.
  if (const auto file = fileValues_.find(key); file != fileValues_.end()) return file->second;
  if (const auto fallback = defaults_.find(key); fallback != defaults_.end()) {
    return fallback->second;
  }
  // Reached only when nothing else has the key, so a value from SetDefault takes precedence over
  // the option's built-in one.
  if (option != options_.end()) return option->second.value;
  return std::nullopt;
}

// An empty result can mean that the key has no value, that its value is empty, or that it has no
// text form, such as a table. AgentConfig uses AsText directly to tell these apart.
std::string Loader::GetString(const std::string& key) const {
  const auto value = Get(key);
  return value ? AsText(*value).value_or("") : "";
}

bool Loader::GetBool(const std::string& key) const {
  const auto value = Get(key);
  return value ? AsTruth(*value).value_or(false) : false;
}

std::vector<std::string> Loader::AllKeys() const {
  // The set removes duplicates and sorts the keys; AgentConfig relies on that order for its binary
  // search.
  std::set<std::string> keys;
  for (const auto& entry : options_) keys.insert(entry.first);
  for (const auto& entry : defaults_) keys.insert(entry.first);
  for (const auto& entry : fileValues_) keys.insert(entry.first);
  return {keys.begin(), keys.end()};
}

// A key is known if an option or default has it, even when its value is overridden elsewhere. The
// caller passes further names it decodes itself, such as "controller-id", which need not have an
// option.
std::vector<std::string> Loader::UnknownFileKeys(const std::vector<std::string>& alsoKnown) const {
  std::vector<std::string> unknown;
  for (const auto& [key, value] : fileValues_) {
    if (options_.contains(key) || defaults_.contains(key)) continue;
    if (std::find(alsoKnown.begin(), alsoKnown.end(), key) != alsoKnown.end()) continue;
    unknown.push_back(key);
  }
  return unknown;
}

base::Error Configurator::LoadConfigFile(const std::string& path) {
  // Must be read before the file is loaded. Afterwards the file's own type could be the answer,
  // and the comparison in CheckAgentType would have nothing to differ from.
  const std::string expectedType = loader_.GetString("type");
  if (expectedType.empty()) return base::Error::New("you must specify a default agent type");

  // A file that is there, in a format known by its extension, is read as it is named.
  // (".yaml" too: its extension is all of its name.)
  const std::string named = std::filesystem::path(path).filename().string();
  // Without a dot, rfind gives npos, min picks size - 1 and the extension is empty: for "agent"
  // substr starts at 5. For "agent.yaml" the dot is at 5 and substr starts at 6, giving "yaml". An
  // empty name wraps round to 0 and also gives an empty text.
  const std::string extension = named.substr(std::min(named.rfind('.'), named.size() - 1) + 1);
  const bool known = std::find(std::begin(kConfigExtensions), std::end(kConfigExtensions),
                               extension) != std::end(kConfigExtensions);
  if (known && IsRegularFile(path)) {
    if (base::Error err = loader_.ReadConfigFile(path, extension)) return err;
    return CheckAgentType(expectedType);
  }

  // Otherwise the file is looked for by its name, in each supported format.
  const std::size_t slash = path.rfind('/');
  // The directory keeps its slash, so a file directly under the root gives "/" and not an empty
  // text, which AddConfigPath would ignore.
  const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);

  const std::size_t dot = file.rfind('.');
  std::string name = file;
  if (dot != std::string::npos) {
    const std::string extension = file.substr(dot);
    // Removes each occurrence, not just the last: "agent.toml.toml" becomes "agent". The extension
    // holds at least its dot, so each pass shortens the name and the loop ends.
    for (std::size_t at; (at = name.find(extension)) != std::string::npos;) {
      name.erase(at, extension.size());
    }
  }
  // A path that leaves no name keeps the name set earlier, "config" unless changed.
  if (!name.empty()) loader_.SetConfigName(name);
  loader_.AddConfigPath(directory);

  if (base::Error err = loader_.ReadInConfig()) return err;
  return CheckAgentType(expectedType);
}

// Compares the merged type, not the file's entry alone. A type from a given option or the
// environment outranks the file both before and after loading, so the check then passes whatever
// the file says. An empty type is left for AgentConfig to report.
base::Error Configurator::CheckAgentType(const std::string& expectedType) const {
  const std::string fileType = loader_.GetString("type");
  if (!fileType.empty() && fileType != expectedType) {
    return base::Error::Format("{} is the wrong agent type. The agent type must be: {}", fileType,
                               expectedType);
  }
  return base::Error();
}

base::Result<Config> Configurator::AgentConfig() const {
  const std::vector<std::string> known = loader_.AllKeys();
  auto value = [&](const std::string& key) -> std::optional<ConfigValue> {
    // Keeps the environment from introducing keys. MODBUS_CONTROLLER-ID, for example, has an
    // effect only once an option, a default or the file names "controller-id".
    if (!std::binary_search(known.begin(), known.end(), key)) return std::nullopt;
    return loader_.Get(key);
  };
  // Leaves the field at its initial value when the key has none, and reports an error only for a
  // value without a text form.
  auto text = [&](const std::string& key, std::string& field) -> base::Error {
    const auto found = value(key);
    if (!found) return base::Error();
    const auto decoded = AsText(*found);
    if (!decoded)
      return base::Error::Format("cannot decode '{}': expected a text, got {}", key,
                                 Describe(*found));
    field = *decoded;
    return base::Error();
  };
  auto truth = [&](const std::string& key, bool& field) -> base::Error {
    const auto found = value(key);
    if (!found) return base::Error();
    const auto decoded = AsTruth(*found);
    if (!decoded) {
      return base::Error::Format(
          "cannot decode '{}': expected a truth value (true, false, 1 or 0), got {}", key,
          Describe(*found));
    }
    field = *decoded;
    return base::Error();
  };

  Config config;
  config.configFile = loader_.ConfigFileRead();
  config.unknownKeys =
      loader_.UnknownFileKeys({"id", "type", "token", "gateway", "debug", "controller-id",
                               "controller-secret", "cafile", "certfile", "keyfile", "metrics"});
  // The braced list runs the decoders from left to right, all of them before the loop starts; the
  // loop then returns the first error in that order.
  for (base::Error err : {text("id", config.id), text("type", config.type),
                          text("token", config.token), text("gateway", config.gateway),
                          truth("debug", config.debug), text("controller-id", config.controllerId),
                          text("controller-secret", config.controllerSecret),
                          text("cafile", config.caFile), text("certfile", config.certFile),
                          text("keyfile", config.keyFile), text("metrics", config.metrics)}) {
    if (err) return base::Fail(err);
  }

  // These checks come after decoding, so a malformed value is reported ahead of a missing one, and
  // the order here decides which missing field is named first.
  if (config.id.empty()) return base::Fail(utils::ErrMissingId);
  if (config.token.empty()) return base::Fail(utils::ErrMissingToken);
  if (config.type.empty()) return base::Fail(utils::ErrMissingType);
  if (config.gateway.empty()) return base::Fail(utils::ErrMissingGateway);
  if (base::Error err = CheckGatewayAddress(config.gateway)) return base::Fail(err);
  if (config.certFile.empty() != config.keyFile.empty()) {
    return base::Fail(base::Error::New("certfile and keyfile go together: give both or neither"));
  }
  if (!config.certFile.empty() && config.caFile.empty()) {
    return base::Fail(base::Error::New("a client certificate needs TLS: give cafile too"));
  }
  return config;
}

namespace {

// Why host:port cannot work, or nothing when it can.
std::optional<std::string_view> HostPortProblem(std::string_view address) {
  // Tested before the slash, because a scheme contains slashes too and would otherwise be reported
  // as a path.
  if (address.find("://") != std::string_view::npos) {
    return "a scheme is no part of it (give host:port)";
  }
  if (address.find('/') != std::string_view::npos) {
    return "a path is no part of it (give host:port)";
  }
  const std::size_t colon = address.rfind(':');
  const std::size_t bracket = address.rfind(']');
  // A last colon inside the brackets belongs to the IPv6 address. In "[::1]" the colon is at 3 and
  // the bracket at 4, so there is no port; in "[::1]:9090" the colon at 5 comes after the bracket.
  if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
    return "it has no port (give host:port)";
  }
  if (colon == 0) return "it has no host (give host:port)";
  const std::string_view port = address.substr(colon + 1);
  int number = 0;
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole rest must be digits that fit an int: "90x" stops before its end, and a number too
  // large for an int sets the error. "65536" parses and is refused by the range test below.
  if (port.empty() || error != std::errc() || end != port.data() + port.size()) {
    return "its port is not a number from 1 to 65535";
  }
  if (number < 1 || number > 65535) return "its port is outside 1..65535";
  return std::nullopt;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The returned views point into the caller's text, which must outlive them. The parts are only cut
// out here, not checked, so an empty or malformed one can be returned.
std::optional<std::vector<std::string_view>> GatewayHostPorts(std::string_view target) {
  if (StartsWith(target, "unix:")) return std::nullopt;
  if (StartsWith(target, "dns:")) {
    target.remove_prefix(4);
    // An authority, the DNS server to ask, goes between "//" and the next "/".
    if (StartsWith(target, "//")) {
      const std::size_t slash = target.find('/', 2);
      target.remove_prefix(slash == std::string_view::npos ? target.size() : slash + 1);
    }
    return std::vector<std::string_view>{target};
  }
  std::vector<std::string_view> list;
  if (StartsWith(target, "ipv4:") || StartsWith(target, "ipv6:")) {
    target.remove_prefix(5);
    // Cuts off one part per comma; the last is added after the loop, as is a plain address. A
    // trailing comma therefore leaves an empty last part. Commas in a plain address are not split.
    for (std::size_t comma; (comma = target.find(',')) != std::string_view::npos;) {
      list.push_back(target.substr(0, comma));
      target.remove_prefix(comma + 1);
    }
  }
  list.push_back(target);
  return list;
}

base::Error CheckGatewayAddress(std::string_view address) {
  const auto refuse = [&](std::string_view why) {
    return base::Error::Format("gateway address {} cannot work: {}", Quote(address), why);
  };
  const auto hostPorts = GatewayHostPorts(address);
  if (!hostPorts) {
    // The prefix "unix:" has 5 characters, so a longer address has some path after it. The path
    // itself is not examined.
    return address.size() > 5 ? base::Error() : refuse("the socket's path is missing");
  }
  // One bad part refuses the whole list, and the message quotes the full address, not the part.
  for (const std::string_view hostPort : *hostPorts) {
    if (const auto problem = HostPortProblem(hostPort)) return refuse(*problem);
  }
  return base::Error();
}

std::shared_ptr<Configurator> NewConfigurator(Environment environment) {
  return std::make_shared<Configurator>(std::move(environment));
}

}  // namespace agentkit::config
