// Reading configuration files: the text of a file in one of the supported formats becomes a flat
// map of lower-cased keys to plain values.
//
//   auto values = ParseConfigFile("toml", text);
//   if (!values) return values.error();          // a parse error with the parser's own words
//   (*values)["gateway"]                         // ConfigValue
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace agentkit::config {

// A table or a list found where a plain value was expected; `kind` names it ("table", "list")
// for error messages.
struct Structured {
  std::string kind;
  friend bool operator==(const Structured&, const Structured&) = default;
};

using ConfigValue = std::variant<std::string, std::int64_t, double, bool, Structured>;
using ConfigMap = std::map<std::string, ConfigValue>;

// The file extensions understood, in the order a configuration file is searched for.
inline constexpr std::string_view kConfigExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "dotenv", "env", "ini"};

// Parses `text` in the format that `extension` names. Top-level keys are lower-cased; keys whose
// value is null are left out. An unknown extension or malformed text gives an error whose text
// says what is wrong and where (line numbers where the parser knows them).
base::Result<ConfigMap> ParseConfigFile(std::string_view extension, std::string_view text);

}  // namespace agentkit::config
