/*
 * Checks the name, size and validity of each type code, the narrowing to 32 bits and the
 * formatter. The table covers the valid codes and some on either side of them, and goes through
 * the free functions as well as through fmt, which must agree on the name.
 */
#include "agentkit/values/data_type.h"

#include <gtest/gtest.h>

#include <vector>

namespace agentkit::values {
namespace {

TEST(DataType, NamesSizesAndValidity) {
  struct Row {
    std::int64_t code;
    std::string_view name;
    int bytes;
    bool valid;
  };
  // The last row group lies outside the range: 15 is the first code past the end and -1 the first
  // before the start. Their name matches that of code 0, so only IsValid tells them apart.
  const std::vector<Row> rows = {
      {0, "nil", 0, true},      {1, "int8", 1, true},     {2, "int16", 2, true},
      {3, "int32", 4, true},    {4, "int64", 8, true},    {5, "uint8", 1, true},
      {6, "uint16", 2, true},   {7, "uint32", 4, true},   {8, "uint64", 8, true},
      {9, "string", 0, true},   {10, "boolean", 1, true}, {11, "float32", 4, true},
      {12, "float64", 8, true}, {13, "array", 0, true},   {14, "object", 0, true},
      {15, "nil", 0, false},    {100, "nil", 0, false},   {-1, "nil", 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // The enum has a fixed underlying type, so any int64 can be held, with or without a named
    // enumerator.
    const DataType type{row.code};
    EXPECT_EQ(String(type), row.name);
    EXPECT_EQ(fmt::format("{}", type), row.name);
    EXPECT_EQ(SizeInBytes(type), row.bytes);
    EXPECT_EQ(IsValid(type), row.valid);
  }
}

TEST(DataType, Int32KeepsTheLow32Bits) {
  // The value is 2^32 + 3, so dropping the high half leaves 3.
  EXPECT_EQ(Int32(DataType{4294967299}), 3);
  EXPECT_EQ(Int32(DataType{-1}), -1);
  EXPECT_EQ(Int32(DataType::Object), 14);
}

TEST(DataType, FormattingShowsTheNameInEveryPlaceholder) {
  EXPECT_EQ(fmt::format("data type {} ({}) is not supported", DataType::Array, DataType::Array),
            "data type array (array) is not supported");
}

}  // namespace
}  // namespace agentkit::values
