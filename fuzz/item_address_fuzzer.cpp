// Fuzzes the location notation of item names (area:start[:bits]), which arrives in property
// names from the gateway: parsing, the limits of an accepted location, and NewItem for every
// data type code.
#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "device/item.h"
#include "fuzz/fuzz_check.h"

namespace {

using agentkit::values::DataType;
using device::MemoryAddress;

// Every valid code and one past each end.
constexpr std::int64_t kFirstCode = -1;
constexpr std::int64_t kLastCode = 15;

void CheckLocation(std::string_view text, const MemoryAddress& location) {
  FUZZ_CHECK(text.starts_with(device::String(location.area)));
  FUZZ_CHECK(location.bitsCount >= 1);
  if (device::IsRegisterArea(location.area)) {
    FUZZ_CHECK(location.bitsCount % 16 == 0 && location.bitsCount <= 123 * 16);
  } else {
    FUZZ_CHECK(location.bitsCount <= 2000);
  }
  // The plain decimal spelling names the same location.
  const std::string canonical =
      fmt::format("{}:{}:{}", device::String(location.area), location.start, location.bitsCount);
  const auto reparsed = device::ParseMemoryAddr(canonical);
  FUZZ_CHECK(reparsed && *reparsed == location);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  device::MemoryArea area = device::MemoryArea::AI;
  if (!device::FromString(text, area)) FUZZ_CHECK(text.size() == 2);

  const auto location = device::ParseMemoryAddr(text);
  if (location) {
    CheckLocation(text, *location);
  } else {
    FUZZ_CHECK(!location.error().Text().empty());
  }

  for (std::int64_t code = kFirstCode; code <= kLastCode; ++code) {
    const DataType type{code};
    const auto item = device::NewItem(text, type);
    FUZZ_CHECK(item.has_value() == (location && location->IsRepresentableAs(type)));
    if (!item) continue;
    FUZZ_CHECK(item->Id() == text && item->Location() == *location && item->DType() == type);
  }
  return 0;
}
