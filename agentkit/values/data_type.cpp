// Names and sizes of the data types.
#include "agentkit/values/data_type.h"

#include <array>

namespace agentkit::values {
namespace {

struct Kind {
  std::string_view name;
  int bytes;
};

// Indexed by the type's code, so the rows must stay in the order of the enum: code 11 finds
// float32 with 4 bytes. The number of rows is also the upper bound in IsValid.
constexpr std::array<Kind, 15> kKinds = {{
    {"nil", 0},
    {"int8", 1},
    {"int16", 2},
    {"int32", 4},
    {"int64", 8},
    {"uint8", 1},
    {"uint16", 2},
    {"uint32", 4},
    {"uint64", 8},
    {"string", 0},
    {"boolean", 1},
    {"float32", 4},
    {"float64", 8},
    {"array", 0},
    {"object", 0},
}};

}  // namespace

bool IsValid(DataType type) {
  // The comparison is signed, so -1 is refused here and does not become a huge index in the
  // lookups.
  const auto code = static_cast<std::int64_t>(type);
  return code >= 0 && code < static_cast<std::int64_t>(kKinds.size());
}

std::string_view String(DataType type) {
  return IsValid(type) ? kKinds[static_cast<std::size_t>(type)].name : kKinds[0].name;
}

std::int32_t Int32(DataType type) {
  // 4294967299 is 2^32 + 3 and becomes 3, while -1 stays -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(type)));
}

int SizeInBytes(DataType type) {
  return IsValid(type) ? kKinds[static_cast<std::size_t>(type)].bytes : 0;
}

}  // namespace agentkit::values
