// DataType: the data type of a thing's property, as the gateway numbers it on the wire.
//
//   DataType type{property.type()};        // any int64, valid or not
//   if (!IsValid(type)) ...;
//   fmt::format("{}", DataType::Float32);   // "float32": formatting gives the name
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string_view>

namespace agentkit::values {

enum class DataType : std::int64_t {
  Nil = 0,
  Int8 = 1,
  Int16 = 2,
  Int32 = 3,
  Int64 = 4,
  Uint8 = 5,
  Uint16 = 6,
  Uint32 = 7,
  Uint64 = 8,
  String = 9,
  Boolean = 10,
  Float32 = 11,
  Float64 = 12,
  Array = 13,
  Object = 14,
};

// The name; codes outside 0..14 are named "nil".
std::string_view String(DataType type);
// The low 32 bits of the code.
std::int32_t Int32(DataType type);
bool IsValid(DataType type);
// Size in bytes; 0 for the types without a fixed size and for invalid codes.
int SizeInBytes(DataType type);

}  // namespace agentkit::values

template <>
struct fmt::formatter<agentkit::values::DataType> : fmt::formatter<fmt::string_view> {
  template <typename FormatContext>
  auto format(agentkit::values::DataType type, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", agentkit::values::String(type));
  }
};
