// Picks the reader for a configuration file by its extension, and wraps the libraries that read
// JSON, TOML, YAML and INI into flat maps of top-level keys.
#include "agentkit/config/config_formats.h"

#include <ini.h>
#include <toml++/toml.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "agentkit/config/flat_formats.h"

namespace agentkit::config {
namespace {

Structured Table() { return Structured{"table"}; }
Structured List() { return Structured{"list"}; }

// --- JSON ---

// Takes the members of the top-level object as they stream past, without building a tree: deep
// nesting then costs nothing, and of two keys that differ only in case the later one wins.
class TopLevelJsonReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  ConfigMap& values() { return values_; }
  const base::Error& error() const { return error_; }

  bool null() override { return Take(std::nullopt); }
  bool boolean(bool value) override { return Take(value); }
  bool number_integer(number_integer_t value) override { return Take(std::int64_t{value}); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return Take(static_cast<double>(value));
    }
    return Take(static_cast<std::int64_t>(value));
  }
  bool number_float(number_float_t value, const string_t& /*text*/) override {
    return Take(double{value});
  }
  bool string(string_t& value) override { return Take(std::move(value)); }
  bool binary(binary_t& /*value*/) override { return Take(List()); }  // not in JSON text

  bool start_object(std::size_t /*size*/) override { return Open(Table()); }
  bool start_array(std::size_t /*size*/) override { return Open(List()); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool key(string_t& key) override {
    if (depth_ == 1) key_ = std::move(key);
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& error) override {
    // Drop the "[json.exception.parse_error.101] " tag: operators need only the message. Drop
    // the "; last read: '...'" that quotes the file too, which may hold a credential.
    std::string_view message = error.what();
    if (message.starts_with('[')) {
      message.remove_prefix(std::min(message.find("] ") + 2, message.size()));
    }
    message = message.substr(0, message.find("; last read:"));
    error_ = base::Error::New(std::string(message));
    return false;
  }

 private:
  bool Take(std::optional<ConfigValue> value) {
    if (depth_ == 0) return RefuseTopLevel();
    if (depth_ == 1) SetConfigValue(values_, key_, std::move(value));
    return true;
  }
  bool Open(Structured kind) {
    if (depth_ == 0 && kind != Table()) return RefuseTopLevel();
    if (depth_ == 1) SetConfigValue(values_, key_, std::move(kind));
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  bool RefuseTopLevel() {
    error_ = base::Error::New("the top level of a JSON configuration must be an object");
    return false;
  }

  ConfigMap values_;
  base::Error error_;
  std::size_t depth_ = 0;
  std::string key_;
};

base::Result<ConfigMap> ParseJson(std::string_view text) {
  TopLevelJsonReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader))
    return base::Fail(reader.error());
  return std::move(reader.values());
}

// --- TOML ---

ConfigValue FromToml(const toml::node& node) {
  return node.visit([](const auto& value) -> ConfigValue {
    using Node = std::remove_cvref_t<decltype(value)>;
    if constexpr (toml::is_table<Node>) {
      return Table();
    } else if constexpr (toml::is_array<Node>) {
      return List();
    } else if constexpr (toml::is_string<Node> || toml::is_integer<Node> ||
                         toml::is_floating_point<Node> || toml::is_boolean<Node>) {
      return value.get();
    } else {
      std::ostringstream text;  // dates and times keep their TOML spelling
      text << value;
      return text.str();
    }
  });
}

base::Result<ConfigMap> ParseToml(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& error) {
    const toml::source_position& where = error.source().begin;
    return base::Fail(LineColumnError(where.line, where.column, "{}", error.description()));
  }
  // A toml::table is sorted by key; document order is what decides which of two keys that differ
  // only in case wins.
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  for (const auto& [key, node] : table) entries.emplace_back(&key, &node);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first->source().begin < b.first->source().begin;
  });
  ConfigMap values;
  for (const auto& [key, node] : entries) SetConfigValue(values, key->str(), FromToml(*node));
  return values;
}

// --- YAML ---

base::Error YamlError(const YAML::Mark& mark, std::string_view message) {
  if (mark.is_null()) return base::Error::New(std::string(message));
  return LineColumnError(mark.line + 1, mark.column + 1, "{}", message);
}

bool IsOneOf(std::string_view text, std::initializer_list<std::string_view> choices) {
  return std::find(choices.begin(), choices.end(), text) != choices.end();
}

constexpr std::string_view kDecimalDigits = "0123456789";
constexpr std::string_view kOctalDigits = "01234567";
constexpr std::string_view kHexDigits = "0123456789abcdefABCDEF";

bool IsMadeOf(std::string_view text, std::string_view characters) {
  return !text.empty() && text.find_first_not_of(characters) == std::string_view::npos;
}

// [0-9]+(\.[0-9]*)?([eE][-+]?[0-9]+)? or \.[0-9]+([eE][-+]?[0-9]+)?, the unsigned float forms.
bool IsUnsignedYamlFloat(std::string_view text) {
  const auto take_digits = [&text] {
    const std::size_t count = std::min(text.find_first_not_of(kDecimalDigits), text.size());
    text.remove_prefix(count);
    return count;
  };
  std::size_t mantissa_digits = take_digits();
  if (text.starts_with('.')) {
    text.remove_prefix(1);
    mantissa_digits += take_digits();
  }
  if (mantissa_digits == 0) return false;
  if (text.starts_with('e') || text.starts_with('E')) {
    text.remove_prefix(1);
    if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
    if (take_digits() == 0) return false;
  }
  return text.empty();
}

// A plain scalar as a number of YAML 1.2's core schema; numbers that do not fit stay text.
std::optional<ConfigValue> YamlNumber(std::string_view text) {
  if (text.starts_with("0x") && IsMadeOf(text.substr(2), kHexDigits)) {
    return ParseInt64(text.substr(2), 16);
  }
  if (text.starts_with("0o") && IsMadeOf(text.substr(2), kOctalDigits)) {
    return ParseInt64(text.substr(2), 8);
  }
  const bool has_sign = text.starts_with('+') || text.starts_with('-');
  const std::string_view magnitude = text.substr(has_sign ? 1 : 0);
  // from_chars takes a '-' but not a '+'.
  const std::string_view number = text.starts_with('+') ? magnitude : text;
  if (IsMadeOf(magnitude, kDecimalDigits)) return ParseInt64(number);
  if (IsOneOf(magnitude, {".inf", ".Inf", ".INF"})) {
    return text.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                 : std::numeric_limits<double>::infinity();
  }
  if (IsOneOf(text, {".nan", ".NaN", ".NAN"})) return std::numeric_limits<double>::quiet_NaN();
  if (IsUnsignedYamlFloat(magnitude)) return ParseDouble(number);
  return std::nullopt;
}

// yaml-cpp hands every scalar over as text; plain ones are typed as the core schema says, quoted
// and explicitly tagged ones stay text. Nulls have no value.
std::optional<ConfigValue> FromYaml(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return Table();
    case YAML::NodeType::Sequence:
      return List();
    case YAML::NodeType::Scalar: {
      const std::string& text = node.Scalar();
      if (node.Tag() != "?") return text;
      if (IsOneOf(text, {"true", "True", "TRUE"})) return true;
      if (IsOneOf(text, {"false", "False", "FALSE"})) return false;
      if (std::optional<ConfigValue> number = YamlNumber(text)) return number;
      return text;
    }
    default:
      return std::nullopt;
  }
}

base::Result<ConfigMap> ParseYaml(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return ConfigMap{};  // an empty document
    if (!root.IsMap()) {
      return base::Fail(
          YamlError(root.Mark(), "the top level of a YAML configuration must be a map"));
    }
    ConfigMap values;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar()) {
        return base::Fail(YamlError(entry.first.Mark(),
                                    "a key must be a plain scalar, not null, a list or a map"));
      }
      SetConfigValue(values, entry.first.Scalar(), FromYaml(entry.second));
    }
    return values;
  } catch (const YAML::DeepRecursion& error) {
    // yaml-cpp words this one "bad file".
    return base::Fail(
        YamlError(error.mark, fmt::format("nested more than {} levels deep", error.depth())));
  } catch (const YAML::Exception& error) {
    return base::Fail(YamlError(error.mark, error.msg));
  }
}

// --- INI ---

// The longest line inih reads whole, and the longest section name it keeps (its MAX_SECTION less
// the terminating NUL); it would cut longer ones silently.
constexpr std::size_t kMaxIniLineLength = INI_MAX_LINE - 1;
constexpr std::size_t kMaxIniSectionLength = 49;

struct IniReading {
  ConfigMap values;
  base::Error error;  // what went wrong inside the handler
};

int OnIniEntry(void* user, const char* section, const char* name, const char* value) {
  auto& reading = *static_cast<IniReading*>(user);
  // This runs inside C code, which an exception must not cross.
  try {
    const std::string_view section_name = section;
    if (section_name.empty() || section_name == "DEFAULT") {
      SetConfigValue(reading.values, name, std::string(value));
    } else {
      SetConfigValue(reading.values, fmt::format("{}.{}", section_name, name), std::string(value));
    }
    return 1;
  } catch (const std::exception& error) {
    reading.error = base::Error::New(error.what());
    return 0;
  }
}

// Debian's inih is built to read an indented line as the continuation of the previous value,
// which would turn the indented keys of a section into one value; so every line loses its
// leading blanks first, and lines that inih would cut or stop at are refused.
base::Result<std::string> PrepareIni(std::string_view text) {
  const std::string normalized = NormalizeLineEnds(text);
  std::string prepared;
  prepared.reserve(normalized.size());
  std::size_t line_number = 0;
  for (std::string_view line : SplitLines(normalized)) {
    ++line_number;
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    if (line.size() > kMaxIniLineLength) {
      return base::Fail(LineError(line_number, "longer than the {} characters an INI line may have",
                                  kMaxIniLineLength));
    }
    const bool long_section =
        line.starts_with('[') && std::min(line.find(']'), line.size()) - 1 > kMaxIniSectionLength;
    if (long_section) {
      return base::Fail(LineError(line_number, "section names may have at most {} characters",
                                  kMaxIniSectionLength));
    }
    if (line.find('\0') != std::string_view::npos) {
      return base::Fail(LineError(line_number, "unexpected NUL character"));
    }
    prepared.append(line).push_back('\n');
  }
  return prepared;
}

base::Result<ConfigMap> ParseIni(std::string_view text) {
  const base::Result<std::string> prepared = PrepareIni(text);
  if (!prepared) return base::Fail(prepared.error());
  IniReading reading;
  const int failed_line = ini_parse_string(prepared->c_str(), OnIniEntry, &reading);
  if (reading.error) return base::Fail(reading.error);
  if (failed_line > 0) {
    return base::Fail(LineError(static_cast<std::size_t>(failed_line),
                                "expected \"key = value\" or \"[section]\""));
  }
  if (failed_line < 0) return base::Fail(base::Error::New("out of memory reading INI"));
  return std::move(reading.values);
}

struct Format {
  std::string_view extension;
  base::Result<ConfigMap> (*parse)(std::string_view text);
};

constexpr Format kFormats[] = {
    {"json", ParseJson},
    {"toml", ParseToml},
    {"yaml", ParseYaml},
    {"yml", ParseYaml},
    {"properties", ParseProperties},
    {"props", ParseProperties},
    {"prop", ParseProperties},
    {"hcl", ParseFlatHcl},
    {"dotenv", ParseDotenv},
    {"env", ParseDotenv},
    {"ini", ParseIni},
};

}  // namespace

base::Result<ConfigMap> ParseConfigFile(std::string_view extension, std::string_view text) {
  const Format* format =
      std::find_if(std::begin(kFormats), std::end(kFormats),
                   [extension](const Format& f) { return f.extension == extension; });
  if (format == std::end(kFormats)) {
    return base::Fail(base::Error::Format("Unsupported Config Type \"{}\"", extension));
  }
  // Editors on Windows like to start UTF-8 files with a byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return format->parse(text);
  } catch (const std::exception& error) {
    return base::Fail(base::Error::New(error.what()));
  }
}

}  // namespace agentkit::config
