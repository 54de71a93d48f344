// Fuzzes the configuration file readers: the first byte picks the format (by its extension), the
// rest is the file's text. A reader either fails with a message or returns lower-cased keys.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "agentkit/config/config_formats.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = agentkit::config;
  if (size == 0) return 0;
  const std::string_view extension =
      config::kConfigExtensions[data[0] % std::size(config::kConfigExtensions)];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto values = config::ParseConfigFile(extension, text);
  if (!values) {
    FUZZ_CHECK(!values.error().Text().empty());
    return 0;
  }
  for (const auto& [key, value] : *values) {
    FUZZ_CHECK(key.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos);
  }
  return 0;
}
