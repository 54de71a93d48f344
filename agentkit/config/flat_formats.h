// The configuration formats that have no library of their own here (Java-style properties,
// dotenv and a flat subset of HCL), and the helpers that every format's reader shares.
//
//   auto values = ParseDotenv("export ID=agent-1\nDEBUG=true  # verbose\n");
//   // {"debug": "true", "id": "agent-1"}
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentkit/config/config_formats.h"
#include "base/error.h"

namespace agentkit::config {

// Java .properties: `key=value`, `key:value` or `key value`; `#` and `!` comment lines; a line
// that ends in an odd number of backslashes goes on in the next one; the escapes are `\t`, `\n`,
// `\r`, `\f`, `\\` and `\uXXXX`, and a backslash before any other character stands for that
// character. Values are strings and keep their trailing blanks, as in Java.
base::Result<ConfigMap> ParseProperties(std::string_view text);

// dotenv: `KEY=value`, `export KEY=value` or `KEY: value`; `#` comment lines. Unquoted values
// are trimmed and end at a `#` that follows a blank; single-quoted values are literal;
// double-quoted values take \n \r \t \" \\ escapes and may span lines. `$VAR` is not expanded.
// Values are strings.
base::Result<ConfigMap> ParseDotenv(std::string_view text);

// HCL restricted to flat `key = value` attributes whose values are double-quoted strings,
// numbers, true, false or null, with `#`, `//` and `/* */` comments. Blocks, lists, maps,
// heredocs and expressions are refused with an error that says only flat attributes are read.
base::Result<ConfigMap> ParseFlatHcl(std::string_view text);

// Stores `value` under the lower-cased `key`, replacing whatever an earlier spelling of the key
// set. No value stands for a null: the key is then left out altogether.
void SetConfigValue(ConfigMap& values, std::string_view key, std::optional<ConfigValue> value);

// `text` with "\r\n" and lone "\r" line ends turned into "\n", so that readers see one kind.
std::string NormalizeLineEnds(std::string_view text);
// The lines of `text` that ends lines with "\n", without their line ends; a final line end does
// not start another, empty line.
std::vector<std::string_view> SplitLines(std::string_view text);

// The whole of `text` as a number (an optional leading '-', then digits of `base`), or nothing
// when it is not one or does not fit.
std::optional<std::int64_t> ParseInt64(std::string_view text, int base = 10);
// The whole of `text` as a decimal floating-point number, or nothing when it is not one or is
// out of range.
std::optional<double> ParseDouble(std::string_view text);

// Parse errors that say where: "line 3: ..." and "line 3, column 7: ...".
template <typename... Args>
base::Error LineError(std::size_t line, fmt::format_string<Args...> format, Args&&... args) {
  return base::Error::Format("line {}: {}", line, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
base::Error LineColumnError(std::size_t line, std::size_t column,
                            fmt::format_string<Args...> format, Args&&... args) {
  return base::Error::Format("line {}, column {}: {}", line, column,
                             fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace agentkit::config
