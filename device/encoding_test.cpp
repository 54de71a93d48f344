/*
 * Marshals protobuf values into byte images and reads images back, comparing both directions with
 * hex text that was worked out by hand, so an error made alike in both directions still shows.
 * Small builders make the values and items, Hex and FromHex cross between bytes and text, and
 * Describe puts the C++ kind before a decoded value, so that the right number in the wrong type
 * fails too. The table tests walk their rows, several of them under more than one byte order, and
 * compare either an image or the exact error text. Later tests cover single register bits, text
 * order within registers, and scaled items. The tests share constants and helpers but no mutable
 * state, so they can run in any order.
 */
#include "device/encoding.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "agentkit/utils/fixed_errors.h"
#include "agentkit/values/to_value.h"
#include "device/errors.h"

namespace device {
namespace {

using agentkit::values::Bytes;
using agentkit::values::DataType;
using agentkit::values::NativeValue;
using google::protobuf::Value;

// Its sign bit is clear, which the expected images rely on: ToFloat32 keeps the sign of a NaN, so
// this one must come out as 7F C0 00 00 and not FF C0 00 00.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A protobuf Value has one number kind, a double, so integers in the rows pass through it as well.
// Above 2^53 a row has to pick an integer that a double holds exactly, or the expected image would
// belong to a neighbouring number.
Value Num(double number) {
  Value value;
  value.set_number_value(number);
  return value;
}
Value Text(const std::string& text) {
  Value value;
  value.set_string_value(text);
  return value;
}
Value Bool(bool flag) {
  Value value;
  value.set_bool_value(flag);
  return value;
}
// The kind is set, to null. That differs from a default Value(), whose kind is not set: NotA
// reports this one as "null is not ..." and the other as "none given".
Value Null() {
  Value value;
  value.set_null_value(google::protobuf::NULL_VALUE);
  return value;
}
// The list kind is set by the first element added, so an empty vector leaves the Value with no
// kind at all. A test that needs an empty list has to call mutable_list_value() itself.
Value List(const std::vector<Value>& elements) {
  Value value;
  for (const auto& element : elements) *value.mutable_list_value()->add_values() = element;
  return value;
}
// What the field holds does not matter: a refusal shows the whole Value as "(a structure)".
Value Object() {
  Value value;
  (*value.mutable_struct_value()->mutable_fields())["a"] = Num(1);
  return value;
}

// The id gives the area, the start and, after a second colon, the size in bits: AO:0:32 spans two
// registers (4 bytes) and DO:0:12 twelve coils (2 bytes). Without a size it is one register or one
// coil, and AO:0.5 means bit 5 of a register. The options keep their defaults; tests that need
// others call NewItem themselves.
Item MakeItem(const std::string& id, DataType type) { return NewItem(id, type).value(); }

// Two upper-case digits per byte with one space between, and an empty string for no bytes. FromHex
// depends on exactly this spacing.
std::string Hex(std::span<const std::uint8_t> bytes) {
  return fmt::format("{:02X}", fmt::join(bytes, " "));
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  // A byte takes three characters, two digits and a space, but the last has no space after it;
  // testing i + 1 rather than i + 2 still lets it in. "12 34" has 5 characters and gives bytes at
  // 0 and 3, while an empty string gives none.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The C++ kind and the value, such as "int16 -25536" or "bytes 04 03 02 01".
std::string Describe(const NativeValue& value) {
  return std::visit(
      [](const auto& held) -> std::string {
        using T = std::decay_t<decltype(held)>;
        // The branches compare exact types with no conversion, so a bool is not shown as an
        // integer, nor an int8 as an int16. At most one of them returns for a given type; a kind
        // that is not listed falls through to the last line.
        if constexpr (std::is_same_v<T, bool>) return fmt::format("bool {}", held);
        if constexpr (std::is_same_v<T, std::int8_t>) return fmt::format("int8 {}", held);
        if constexpr (std::is_same_v<T, std::int16_t>) return fmt::format("int16 {}", held);
        if constexpr (std::is_same_v<T, std::int32_t>) return fmt::format("int32 {}", held);
        if constexpr (std::is_same_v<T, std::int64_t>) return fmt::format("int64 {}", held);
        if constexpr (std::is_same_v<T, std::uint8_t>) return fmt::format("uint8 {}", held);
        if constexpr (std::is_same_v<T, std::uint16_t>) return fmt::format("uint16 {}", held);
        if constexpr (std::is_same_v<T, std::uint32_t>) return fmt::format("uint32 {}", held);
        if constexpr (std::is_same_v<T, std::uint64_t>) return fmt::format("uint64 {}", held);
        // The shortest digits that read back as the same number are printed, so 1.0f shows as "1".
        // The kind in front is then all that tells it from an integer.
        if constexpr (std::is_same_v<T, float>) return fmt::format("float32 {}", held);
        if constexpr (std::is_same_v<T, double>) return fmt::format("float64 {}", held);
        if constexpr (std::is_same_v<T, std::string>) {
          // Texts are shown as their bytes, so that a zero inside the text, a padding byte left at
          // the end or a U+FFFD (EF BF BD) is visible in a failure. An empty text gives "string "
          // with the space kept.
          return "string " + Hex({reinterpret_cast<const std::uint8_t*>(held.data()), held.size()});
        }
        if constexpr (std::is_same_v<T, Bytes>) return "bytes " + Hex(held);
        return "another kind";
      },
      value.kind);
}

// Carries a readable name for the traces, where the enum alone could only be shown as a number.
struct Order {
  ByteOrder order;
  const char* name;
};
// These two serve the tests that tell only the first byte from the last. The two orders that swap
// within or between registers have columns or lists of their own elsewhere.
constexpr Order kBig{ByteOrder::BigEndian, "big-endian"};
constexpr Order kLittle{ByteOrder::LittleEndian, "little-endian"};

TEST(Encoding, ValuesTravelInTheDeviceByteOrder) {
  struct Row {
    std::string id;
    DataType type;
    Value value;
    std::string big;
    std::string little;
    std::string native;  // what reading the bytes back gives
  };
  // Where a value is smaller than its location, padding comes before ordering. Int16 258 is 01 02,
  // padded to 01 02 00 00 for two registers; little-endian sends byte i to 3 - i, which gives 00
  // 00 02 01, so the value ends up in the last register and not in the first.
  const std::vector<Row> rows = {
      {"AO:0", DataType::Uint16, Num(4660), "12 34", "34 12", "uint16 4660"},
      {"AO:0:32", DataType::Uint32, Num(0x11223344), "11 22 33 44", "44 33 22 11",
       "uint32 287454020"},
      {"AO:0:32", DataType::Int16, Num(258), "01 02 00 00", "00 00 02 01", "int16 258"},
      {"AO:0", DataType::Boolean, Bool(true), "01 00", "00 01", "bool true"},
      {"AO:0:32", DataType::Float32, Num(1.0), "3F 80 00 00", "00 00 80 3F", "float32 1"},
      {"AO:0:32", DataType::Float32, Num(123456.0), "47 F1 20 00", "00 20 F1 47", "float32 123456"},
      {"AO:5", DataType::Uint8, Num(7), "07 00", "00 07", "uint8 7"},
      {"AO:0", DataType::Int8, Num(-1), "FF 00", "00 FF", "int8 -1"},
      {"AO:0:32", DataType::Int32, Num(-2), "FF FF FF FE", "FE FF FF FF", "int32 -2"},
      {"AO:0:64", DataType::Float64, Num(1.0), "3F F0 00 00 00 00 00 00", "00 00 00 00 00 00 F0 3F",
       "float64 1"},
      {"AO:0:128", DataType::Float64, Num(-2.5), "C0 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 04 C0", "float64 -2.5"},
      {"DO:0", DataType::Boolean, Bool(true), "01", "01", "bool true"},
      {"DO:0:8", DataType::Boolean, Bool(false), "00", "00", "bool false"},
      {"DI:0:16", DataType::Uint16, Num(0x0102), "01 02", "02 01", "uint16 258"},
      // Texts fill their location with zero bytes, which reading drops again; neither texts nor
      // arrays are reordered.
      {"AO:0:64", DataType::String,
       Text("Gr\xC3\xBC\xC3\x9F"
            "e"),
       "47 72 C3 BC C3 9F 65 00", "47 72 C3 BC C3 9F 65 00", "string 47 72 C3 BC C3 9F 65"},
      {"AO:0:32", DataType::Array, List({Num(1), Num(2), Num(3), Num(4)}), "04 03 02 01",
       "04 03 02 01", "bytes 04 03 02 01"},
      // Coil locations take texts and lists as they are, whatever their register size.
      {"DO:0:72", DataType::String, Text("abcdefghi"), "61 62 63 64 65 66 67 68 69",
       "61 62 63 64 65 66 67 68 69", "string 61 62 63 64 65 66 67 68 69"},
      {"DO:0:24", DataType::Array, List({Num(1), Num(2), Num(3)}), "03 02 01", "03 02 01",
       "bytes 03 02 01"},
  };
  for (const auto& row : rows) {
    const Item item = MakeItem(row.id, row.type);
    for (const auto& order : {kBig, kLittle}) {
      SCOPED_TRACE(fmt::format("{} {} {}", row.id, row.type, order.name));
      // The rows have two image columns, so the order must be one of kBig and kLittle; any other
      // would be compared with the little-endian column.
      const std::string& wire = order.order == ByteOrder::BigEndian ? row.big : row.little;
      const auto bytes = Marshal(item, &row.value, order.order);
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(Hex(*bytes), wire);
      // Decodes the hand-written image and not Marshal's output, so reading is checked on its own
      // even when writing is wrong.
      const auto native = Unmarshal(item, FromHex(wire), order.order);
      ASSERT_TRUE(native) << native.error().Text();
      EXPECT_EQ(Describe(*native), row.native);
    }
  }
}

// Register images of each word order, written out by hand from where the bytes A (most
// significant) to D land; float32 123.456 is 42 F6 E9 79 in IEEE 754.
TEST(Encoding, EveryWordOrderPlacesTheBytesOfWideTypes) {
  struct Row {
    std::string id;
    DataType type;
    Value value;
    std::string abcd, dcba, badc, cdab;
  };
  // For CDAB, ArrangedIndex sends byte i to 2 * (words - 1 - i / 2) + i % 2. With float64 1.0
  // there are 4 words, so byte 0 (3F) goes to 6 and byte 1 (F0) to 7. BADC flips the lowest bit of
  // the index, which moves 3F to 1. In a single register there is no other word to change places
  // with, so CDAB equals ABCD and BADC equals DCBA.
  const std::vector<Row> rows = {
      {"AO:0:32", DataType::Float32, Num(123.456), "42 F6 E9 79", "79 E9 F6 42", "F6 42 79 E9",
       "E9 79 42 F6"},
      {"AO:0:32", DataType::Uint32, Num(0x11223344), "11 22 33 44", "44 33 22 11", "22 11 44 33",
       "33 44 11 22"},
      {"AO:0:32", DataType::Int32, Num(-2), "FF FF FF FE", "FE FF FF FF", "FF FF FE FF",
       "FF FE FF FF"},
      // 0x0102030405060800, exact as a double.
      {"AO:0:64", DataType::Int64, Num(72623859790383104.0), "01 02 03 04 05 06 08 00",
       "00 08 06 05 04 03 02 01", "02 01 04 03 06 05 00 08", "08 00 05 06 03 04 01 02"},
      {"AO:0:64", DataType::Uint64, Num(72623859790383104.0), "01 02 03 04 05 06 08 00",
       "00 08 06 05 04 03 02 01", "02 01 04 03 06 05 00 08", "08 00 05 06 03 04 01 02"},
      {"AO:0:64", DataType::Float64, Num(1.0), "3F F0 00 00 00 00 00 00", "00 00 00 00 00 00 F0 3F",
       "F0 3F 00 00 00 00 00 00", "00 00 00 00 00 00 3F F0"},
      {"AO:0", DataType::Int16, Num(-2), "FF FE", "FE FF", "FE FF", "FF FE"},
      {"AO:0", DataType::Uint16, Num(0x1234), "12 34", "34 12", "34 12", "12 34"},
      // A value smaller than its location fills its first bytes before the order applies.
      {"AO:0:32", DataType::Uint16, Num(0x1234), "12 34 00 00", "00 00 34 12", "34 12 00 00",
       "00 00 12 34"},
      {"AO:0", DataType::Uint8, Num(7), "07 00", "00 07", "00 07", "07 00"},
      {"AO:0", DataType::Int8, Num(-1), "FF 00", "00 FF", "00 FF", "FF 00"},
      {"AO:0", DataType::Boolean, Bool(true), "01 00", "00 01", "00 01", "01 00"},
      // Text is never reordered.
      {"AO:0:32", DataType::String, Text("ab"), "61 62 00 00", "61 62 00 00", "61 62 00 00",
       "61 62 00 00"},
  };
  for (const auto& row : rows) {
    const Item item = MakeItem(row.id, row.type);
    // Pairs each order with its column. The pairs have to follow the column names, since nothing
    // else ties an image to its order.
    for (const auto& [order, image] :
         std::vector<std::pair<ByteOrder, std::string>>{{ByteOrder::BigEndian, row.abcd},
                                                        {ByteOrder::LittleEndian, row.dcba},
                                                        {ByteOrder::ByteSwap, row.badc},
                                                        {ByteOrder::WordSwap, row.cdab}}) {
      SCOPED_TRACE(fmt::format("{} {} order {}", row.id, row.type, static_cast<int>(order)));
      const auto bytes = Marshal(item, &row.value, order);
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(Hex(*bytes), image);
      const auto native = Unmarshal(item, FromHex(image), order);
      ASSERT_TRUE(native) << native.error().Text();
      // The value read is turned back into a protobuf Value and written again. Images are compared
      // rather than numbers, because a float32 holds 123.456 only rounded: the number that comes
      // back can differ from the one in the row and must still give 42 F6 E9 79.
      const auto protocolValue = agentkit::values::ToValue(*native);
      ASSERT_TRUE(protocolValue);
      const auto back = Marshal(item, &*protocolValue, order);
      ASSERT_TRUE(back);
      EXPECT_EQ(Hex(*back), image);
    }
  }
}

// The ends of a range belong to it. ExactInteger refuses a number below the type's minimum or at
// or above the first integer beyond its maximum, so for uint8 that bound is 256 and 255 passes,
// while for int8 -128 equals the minimum and passes. The list row does the same for its elements,
// 255 and 0, which are stored last first as 00 FF.
TEST(Marshal, IntegersThatFitAreStoredExactlyAndArrayElementsWrap) {
  struct Row {
    std::string id;
    DataType type;
    Value value;
    std::string big;
    std::string native;
  };
  const std::vector<Row> rows = {
      {"AO:0", DataType::Uint8, Num(255), "FF 00", "uint8 255"},
      {"AO:0", DataType::Int8, Num(-128), "80 00", "int8 -128"},
      {"AO:0", DataType::Uint16, Num(65535), "FF FF", "uint16 65535"},
      {"AO:0", DataType::Int16, Num(-32768), "80 00", "int16 -32768"},
      {"AO:0:32", DataType::Int32, Num(2147483647), "7F FF FF FF", "int32 2147483647"},
      {"AO:0:32", DataType::Int32, Num(-2147483648.0), "80 00 00 00", "int32 -2147483648"},
      {"AO:0:32", DataType::Uint32, Num(4294967295.0), "FF FF FF FF", "uint32 4294967295"},
      {"AO:0:64", DataType::Int64, Num(-2), "FF FF FF FF FF FF FF FE", "int64 -2"},
      // -2^63, and the largest double below 2^64.
      {"AO:0:64", DataType::Int64, Num(-9223372036854775808.0), "80 00 00 00 00 00 00 00",
       "int64 -9223372036854775808"},
      {"AO:0:64", DataType::Uint64, Num(18446744073709549568.0), "FF FF FF FF FF FF F8 00",
       "uint64 18446744073709549568"},
      {"AO:0", DataType::Array, List({Num(255), Num(0)}), "00 FF", "bytes 00 FF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.id, row.type, row.value.DebugString()));
    const Item item = MakeItem(row.id, row.type);
    const auto bytes = Marshal(item, &row.value, ByteOrder::BigEndian);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), row.big);
    const auto native = Unmarshal(item, *bytes, ByteOrder::BigEndian);
    ASSERT_TRUE(native) << native.error().Text();
    EXPECT_EQ(Describe(*native), row.native);
  }
}

// A number the item's type cannot hold as given is refused with what the type holds: cut or
// wrapped, it would store a value nobody asked for.
TEST(Marshal, RefusesNumbersTheTypeCannotHoldAsGiven) {
  struct Row {
    std::string id;
    DataType type;
    double number;
    std::string text;
  };
  // The range is checked before wholeness, so 2.9 and 0.5 reach the second check because they lie
  // inside their ranges. The bounds just past each maximum, such as 2^31 for int32, must fail.
  // 0x1.ffffffp+127 is the exact halfway point from the largest float to 2^128 and is refused too,
  // as the comparison there is >=. The expected texts follow fmt, which writes 10000000000 in full
  // but 2^63 with an exponent.
  const std::vector<Row> rows = {
      {"AO:0", DataType::Uint16, 70000, "invalid value: 70000 is outside uint16 (0..65535)"},
      {"AO:0", DataType::Uint16, -1, "invalid value: -1 is outside uint16 (0..65535)"},
      {"AO:0", DataType::Int16, 40000, "invalid value: 40000 is outside int16 (-32768..32767)"},
      {"AO:0", DataType::Uint8, 300, "invalid value: 300 is outside uint8 (0..255)"},
      {"AO:0", DataType::Int8, -129, "invalid value: -129 is outside int8 (-128..127)"},
      {"AO:0", DataType::Int16, 1e10,
       "invalid value: 10000000000 is outside int16 (-32768..32767)"},
      {"AO:0:32", DataType::Int32, 2147483648.0,
       "invalid value: 2147483648 is outside int32 (-2147483648..2147483647)"},
      {"AO:0:32", DataType::Uint32, 4294967296.0,
       "invalid value: 4294967296 is outside uint32 (0..4294967295)"},
      {"AO:0:64", DataType::Int64, 9223372036854775808.0,
       "invalid value: 9.223372036854776e+18 is outside int64 "
       "(-9223372036854775808..9223372036854775807)"},
      {"AO:0:64", DataType::Uint64, 18446744073709551616.0,
       "invalid value: 1.8446744073709552e+19 is outside uint64 (0..18446744073709551615)"},
      {"AO:0:32", DataType::Int32, 2.9, "invalid value: 2.9 is not a whole number, as int32 holds"},
      {"AO:0", DataType::Uint16, 0.5, "invalid value: 0.5 is not a whole number, as uint16 holds"},
      {"AO:0:32", DataType::Float32, 0x1.ffffffp+127,
       "invalid value: 3.4028235677973366e+38 is outside float32 (largest magnitude "
       "3.4028235e+38)"},
      {"AO:0:32", DataType::Float32, -1e39,
       "invalid value: -1e+39 is outside float32 (largest magnitude 3.4028235e+38)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.id, row.type, row.number));
    const Value value = Num(row.number);
    // The number is refused while it is converted, before its bytes are arranged, so the text must
    // not depend on the order.
    for (const auto order : {ByteOrder::BigEndian, ByteOrder::LittleEndian}) {
      const auto bytes = Marshal(MakeItem(row.id, row.type), &value, order);
      ASSERT_FALSE(bytes) << Hex(*bytes);
      EXPECT_EQ(bytes.error().Text(), row.text);
    }
  }
}

// Wrapped, a list element would store a byte nobody asked for.
TEST(Marshal, RefusesListElementsThatAreNoBytes) {
  // 256 is the first number past a byte and 2.5 lies inside the range but is no whole number. NaN
  // fails every comparison, which is why ReversedArray negates one joined condition instead of
  // testing for "too small" or "too large". The check has to come before the cast, since
  // converting a double that is out of range to an integer is undefined in C++.
  for (const double element : {300.0, -1.0, 2.5, 256.0, kNaN, 2147483648.0, -kInf}) {
    SCOPED_TRACE(element);
    // Two elements fill the two bytes of AO:0 exactly, so the size cannot be what is refused.
    // Elements are read from the back, so the bad one is met first.
    const Value value = List({Num(1), Num(element)});
    const auto bytes = Marshal(MakeItem("AO:0", DataType::Array), &value, ByteOrder::BigEndian);
    ASSERT_FALSE(bytes) << Hex(*bytes);
    EXPECT_EQ(bytes.error().Text(),
              fmt::format("invalid value: {} in the list is not a byte (a whole number 0 to 255)",
                          element));
  }
}

TEST(Marshal, FloatsKeepTheirIeeePatterns) {
  struct Row {
    DataType type;
    double number;
    std::string big;
  };
  // The 0.1 rows show rounding to the nearest value of each width. 1e-50 is smaller than half the
  // smallest float32, so it rounds to zero and is accepted: only overflow is refused. 3.4028235e38
  // is, as a double, slightly above the largest float and is clamped down to 7F 7F FF FF. NaN and
  // the infinities pass here, unlike for integer types.
  const std::vector<Row> rows = {
      {DataType::Float32, 0.1, "3D CC CC CD"},
      {DataType::Float32, -0.0, "80 00 00 00"},
      {DataType::Float32, 1e-50, "00 00 00 00"},
      {DataType::Float32, kNaN, "7F C0 00 00"},
      {DataType::Float32, kInf, "7F 80 00 00"},
      {DataType::Float32, -kInf, "FF 80 00 00"},
      {DataType::Float32, 3.4028235e38, "7F 7F FF FF"},
      // Beyond the largest float but nearer to it than halfway to 2^128: the nearest float.
      {DataType::Float32, 0x1.fffffefffffffp+127, "7F 7F FF FF"},
      {DataType::Float32, -0x1.fffffefffffffp+127, "FF 7F FF FF"},
      {DataType::Float64, 0.1, "3F B9 99 99 99 99 99 9A"},
      {DataType::Float64, kNaN, "7F F8 00 00 00 00 00 00"},
      {DataType::Float64, -kInf, "FF F0 00 00 00 00 00 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.type, row.number));
    const Value value = Num(row.number);
    // The location is exactly as wide as the type, so the image is the bare IEEE 754 pattern with
    // no padding.
    const Item item = MakeItem(row.type == DataType::Float32 ? "AO:0:32" : "AO:0:64", row.type);
    const auto bytes = Marshal(item, &value, ByteOrder::BigEndian);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), row.big);
  }
}

// A row for ExpectInvalidValue: the item, what is written to it, and the full error text.
struct Refusal {
  std::string id;
  DataType type;
  std::optional<Value> value;  // nothing: no value at all
  std::string error;
};

// Runs each row in both orders, as a refusal of the value must not depend on the order. Besides
// the text it requires the error to be a ValueRefusal, so a plain error with the same words would
// not pass.
void ExpectInvalidValue(const std::vector<Refusal>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.id, row.type,
                             row.value ? row.value->DebugString() : "missing"));
    for (const auto order : {ByteOrder::BigEndian, ByteOrder::LittleEndian}) {
      // A null pointer means that no value came at all. A row holding Value() passes a real object
      // without a kind instead, and both must end in "none given".
      const auto bytes =
          Marshal(MakeItem(row.id, row.type), row.value ? &*row.value : nullptr, order);
      ASSERT_FALSE(bytes) << Hex(*bytes);
      EXPECT_EQ(bytes.error().Text(), row.error);
      // A refusal of the value, which the device names with its property.
      EXPECT_NE(bytes.error().As<ValueRefusal>(), nullptr);
    }
  }
}

// What came, and what the type wants: a value of another kind is never written as a zero.
TEST(Marshal, RefusesValuesOfAnotherKind) {
  const std::string number = " is not a number";
  const std::string boolean = " is not a boolean (true or false)";
  const std::string text = " is not a text";
  const std::string list = " is not a list of bytes";
  // Nothing is converted between kinds, in either direction: true is no number, 1 is no boolean
  // and "12" is no number. A list with a wrong element complains of a number and not of a list,
  // since its elements go through Number. In {1, "2"} the text is last and so is read first.
  ExpectInvalidValue({
      {"AO:0", DataType::Int16, Text("12"), "invalid value: \"12\"" + number},
      {"AO:0", DataType::Int16, Bool(true), "invalid value: true" + number},
      {"AO:0", DataType::Int16, Null(), "invalid value: null" + number},
      {"AO:0", DataType::Int16, std::nullopt, "invalid value: none given, want a number"},
      {"AO:0", DataType::Int16, Value(), "invalid value: none given, want a number"},
      {"AO:0", DataType::Int16, Object(), "invalid value: (a structure)" + number},
      {"AO:0", DataType::Int16, List({Num(1)}), "invalid value: (a list)" + number},
      {"AO:0:32", DataType::Uint32, Text("1"), "invalid value: \"1\"" + number},
      {"AO:0:32", DataType::Float32, Text("1.0"), "invalid value: \"1.0\"" + number},
      {"AO:0:64", DataType::Float64, Null(), "invalid value: null" + number},
      {"AO:0", DataType::Boolean, Num(1), "invalid value: 1" + boolean},
      {"DO:0", DataType::Boolean, Text("true"), "invalid value: \"true\"" + boolean},
      {"DO:0", DataType::Boolean, Null(), "invalid value: null" + boolean},
      {"DO:0", DataType::Boolean, std::nullopt,
       "invalid value: none given, want a boolean (true or false)"},
      {"AO:0:64", DataType::String, Num(1), "invalid value: 1" + text},
      {"AO:0:64", DataType::String, List({Text("a")}), "invalid value: (a list)" + text},
      {"AO:0:64", DataType::String, std::nullopt, "invalid value: none given, want a text"},
      {"AO:0:32", DataType::Array, Text("abc"), "invalid value: \"abc\"" + list},
      {"AO:0:32", DataType::Array, Num(1), "invalid value: 1" + list},
      {"AO:0:32", DataType::Array, std::nullopt, "invalid value: none given, want a list of bytes"},
      {"AO:0:32", DataType::Array, List({Num(1), Text("2")}), "invalid value: \"2\"" + number},
      {"AO:0:32", DataType::Array, List({Null()}), "invalid value: null" + number},
      {"AO:0:32", DataType::Array, List({Bool(true)}), "invalid value: true" + number},
  });
}

// The test for a finite number must come first in ExactInteger. NaN is neither below the minimum
// nor at or above the end, so it would pass the range check and be reported as not whole, and the
// infinities would be reported as out of range.
TEST(Marshal, RefusesIntegersThatAreNotFinite) {
  ExpectInvalidValue({
      {"AO:0:32", DataType::Int32, Num(kNaN), "invalid value: nan is not a finite number"},
      {"AO:0:32", DataType::Int32, Num(kInf), "invalid value: inf is not a finite number"},
      {"AO:0:32", DataType::Int32, Num(-kInf), "invalid value: -inf is not a finite number"},
      {"AO:0", DataType::Uint16, Num(kNaN), "invalid value: nan is not a finite number"},
      {"AO:0:32", DataType::Uint32, Num(kInf), "invalid value: inf is not a finite number"},
      {"AO:0:64", DataType::Int64, Num(-kInf), "invalid value: -inf is not a finite number"},
      {"AO:0:64", DataType::Uint64, Num(kNaN), "invalid value: nan is not a finite number"},
  });
}

TEST(Marshal, RefusesValuesTooLongForARegisterLocation) {
  struct Row {
    std::string id;
    DataType type;
    Value value;
  };
  // Each value is one byte longer than its location: 9 bytes against 8, and 3 against 2. The
  // message has no "invalid value:" in front, as Marshal gives a plain error here rather than an
  // InvalidValue, so these rows cannot go through ExpectInvalidValue.
  const std::vector<Row> rows = {
      {"AO:0:64", DataType::String, Text("abcdefghi")},
      {"AI:0", DataType::String, Text("abc")},
      {"AO:0", DataType::Array, List({Num(1), Num(2), Num(3)})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto bytes = Marshal(MakeItem(row.id, row.type), &row.value, ByteOrder::BigEndian);
    ASSERT_FALSE(bytes) << Hex(*bytes);
    EXPECT_EQ(bytes.error().Text(), "value size exceeds the limit");
  }
}

// Marshal makes this check before it pads text. Padded first, an empty text would become one zero
// byte for the single coil and would switch it off.
TEST(Marshal, AnEmptyTextOrListSetsNoCoil) {
  Value emptyList;
  // The call alone gives the Value its list kind. Without it the refusal would be "none given,
  // want a list of bytes" and the check for an empty list would not be reached.
  emptyList.mutable_list_value();
  for (const Value& value : {Text(""), emptyList}) {
    SCOPED_TRACE(value.DebugString());
    const auto type = value.has_string_value() ? DataType::String : DataType::Array;
    const auto bytes = Marshal(MakeItem("DO:3", type), &value, ByteOrder::BigEndian);
    ASSERT_FALSE(bytes) << Hex(*bytes);
    EXPECT_EQ(bytes.error().Text(), "invalid value: an empty text or list sets no coil");
  }
}

// A new ByteOrder has to be added here by hand, or the coil rows marked for every order will pass
// it by.
constexpr ByteOrder kEveryOrder[] = {ByteOrder::BigEndian, ByteOrder::LittleEndian,
                                     ByteOrder::ByteSwap, ByteOrder::WordSwap};

// A device stores only the coils written: a value that sets a bit of the packed image beyond them
// is refused, one that does not is encoded as it is and reads back the same.
TEST(Marshal, OnCoilsTakesOnlyWhatTheCoilsHold) {
  struct Row {
    std::string id;
    DataType type;
    Value value;
    std::vector<ByteOrder> orders;
    std::string result;  // the bytes written, or the refusal
  };
  const std::vector<ByteOrder> every(std::begin(kEveryOrder), std::end(kEveryOrder));
  // Where a byte's value lands in a two-byte image: its first byte, or its second.
  const std::vector<ByteOrder> first = {ByteOrder::BigEndian, ByteOrder::WordSwap};
  // In two bytes, both of these orders exchange the bytes, so a one-byte value moves to the
  // second. WordSwap is in the other group because a single word has no partner to change places
  // with.
  const std::vector<ByteOrder> second = {ByteOrder::LittleEndian, ByteOrder::ByteSwap};
  // On 12 coils the first byte has all 8 bits and the second only 4, so the limit depends on where
  // the order puts the value. Uint8 255 is FF 00 in the first group and fits, while 16 is 00 10 in
  // the second and sets a bit outside 0F. Bytes wholly past the coils allow no bit at all: the
  // ninth character on 64 coils fails, as does the second list element on one coil.
  const std::vector<Row> rows = {
      {"DO:0:4", DataType::Uint8, Num(255), every,
       "invalid value: 255 needs more than the location's 4 coils (they hold 0..15)"},
      {"DO:0:4", DataType::Uint8, Num(16), every,
       "invalid value: 16 needs more than the location's 4 coils (they hold 0..15)"},
      {"DO:0:4", DataType::Int8, Num(-1), every,
       "invalid value: -1 needs more than the location's 4 coils (they hold 0..15)"},
      {"DO:0", DataType::Uint8, Num(2), every,
       "invalid value: 2 needs more than the location's 1 coil (they hold 0..1)"},
      {"DO:0:7", DataType::Int8, Num(-128), every,
       "invalid value: -128 needs more than the location's 7 coils (they hold 0..127)"},
      {"DO:0:12", DataType::Uint8, Num(16), second,
       "invalid value: 16 needs more than the location's 12 coils (they hold 0..15)"},
      {"DO:0:9", DataType::Uint8, Num(2), second,
       "invalid value: 2 needs more than the location's 9 coils (they hold 0..1)"},
      {"DO:0:15", DataType::Int8, Num(-1), second,
       "invalid value: -1 needs more than the location's 15 coils (they hold 0..127)"},
      {"DO:0:12", DataType::String, Text("AB"), every,
       "invalid value: the text needs more than the location's 12 coils"},
      {"DO:0", DataType::String, Text("A"), every,
       "invalid value: the text needs more than the location's 1 coil"},
      {"DO:0:64", DataType::String, Text("abcdefghi"), every,
       "invalid value: the text needs more than the location's 64 coils"},
      {"DO:0:12", DataType::Array, List({Num(0x10), Num(1)}), every,
       "invalid value: the list needs more than the location's 12 coils"},
      {"DO:0", DataType::Array, List({Num(1), Num(1)}), every,
       "invalid value: the list needs more than the location's 1 coil"},
      // What fits is written as it is.
      {"DO:0:4", DataType::Uint8, Num(15), every, "0F"},
      {"DO:0:4", DataType::Int8, Num(9), every, "09"},
      {"DO:0", DataType::Uint8, Num(1), every, "01"},
      {"DO:0:12", DataType::Uint8, Num(255), first, "FF 00"},
      {"DO:0:12", DataType::Uint8, Num(15), second, "00 0F"},
      {"DO:0:15", DataType::Int8, Num(-1), first, "FF 00"},
      {"DO:0:12", DataType::String, Text("A\x0F"), every, "41 0F"},
      {"DO:0:12", DataType::Array, List({Num(1), Num(0x41)}), every, "41 01"},
      {"DO:0:16", DataType::Uint16, Num(65535), every, "FF FF"},
  };
  for (const Row& row : rows) {
    const Item item = MakeItem(row.id, row.type);
    for (const ByteOrder order : row.orders) {
      SCOPED_TRACE(fmt::format("{} {} {} order {}", row.id, row.type, row.value.ShortDebugString(),
                               static_cast<int>(order)));
      const auto bytes = Marshal(item, &row.value, order);
      // The result column holds either kind of outcome, and a hex image cannot begin with these
      // words.
      if (row.result.starts_with("invalid value")) {
        ASSERT_FALSE(bytes) << Hex(*bytes);
        EXPECT_EQ(bytes.error().Text(), row.result);
        continue;
      }
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(Hex(*bytes), row.result);
      // Marshal stores a list last element first, but Unmarshal hands the bytes over as they lie:
      // {1, 0x41} is written as 41 01 and read as 41 01, so comparing it with the row's value
      // would fail.
      if (row.type == DataType::Array) continue;  // read back in the order of the coils
      const auto back = Unmarshal(item, *bytes, order);
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_EQ(agentkit::values::ToValue(*back)->ShortDebugString(), row.value.ShortDebugString());
    }
  }
}

TEST(Unmarshal, TakesFixedSizeValuesFromTheOrdersEnd) {
  struct Row {
    std::string id;
    DataType type;
    std::string data;
    Order order;
    std::string native;
  };
  // Decoding asks ArrangedIndex where each leading byte lies within the data, so little-endian
  // reads from the end: 01 02 03 04 as int16 takes 04, then 03, which is 0x0403 or 1027. The
  // boolean rows on a register show the same, as only one of its two bytes counts. Among the
  // texts, E2 82 is a sequence cut short, ED A0 80 encodes a surrogate and C0 AF is an overlong
  // form; each of their bytes is replaced separately.
  const std::vector<Row> rows = {
      {"AO:5", DataType::Uint8, "12 34", kBig, "uint8 18"},
      {"AO:5", DataType::Uint8, "12 34", kLittle, "uint8 52"},
      {"AO:0:32", DataType::Int16, "01 02 03 04", kBig, "int16 258"},
      {"AO:0:32", DataType::Int16, "01 02 03 04", kLittle, "int16 1027"},
      {"AO:0", DataType::Boolean, "00 01", kBig, "bool false"},
      {"AO:0", DataType::Boolean, "00 01", kLittle, "bool true"},
      // The whole first byte of the coil image counts: any of the eight coils.
      {"DO:0:8", DataType::Boolean, "80", kBig, "bool true"},
      {"DO:0:8", DataType::Boolean, "10", kLittle, "bool true"},
      {"DO:0:8", DataType::Boolean, "00", kBig, "bool false"},
      // Int64 and uint64 take four registers.
      {"AO:0:64", DataType::Int64, "FF FF FF FF FF FF FF FE", kBig, "int64 -2"},
      {"AO:0:64", DataType::Uint64, "01 00 00 00 00 00 00 00", kLittle, "uint64 1"},
      // Text ends before the zero bytes that pad it; a zero inside it stays. A byte that is
      // not part of valid UTF-8 becomes U+FFFD, so the gateway always gets valid text.
      {"AI:0:32", DataType::String, "41 00 42 00", kLittle, "string 41 00 42"},
      {"AI:0:32", DataType::String, "00 00", kBig, "string "},
      {"AI:0:32", DataType::String, "", kBig, "string "},
      {"AI:0:32", DataType::String, "C3 BC 41", kBig, "string C3 BC 41"},
      {"AI:0:32", DataType::String, "41 FF 42", kBig, "string 41 EF BF BD 42"},
      {"AI:0:32", DataType::String, "C3 41", kBig, "string EF BF BD 41"},
      {"AI:0:32", DataType::String, "E2 82", kBig, "string EF BF BD EF BF BD"},
      {"AI:0:32", DataType::String, "ED A0 80", kBig, "string EF BF BD EF BF BD EF BF BD"},
      {"AI:0:32", DataType::String, "C0 AF", kBig, "string EF BF BD EF BF BD"},
      // Arrays take all bytes as they are.
      {"AO:0:32", DataType::Array, "04 03 02 01", kLittle, "bytes 04 03 02 01"},
      {"AO:0:32", DataType::Array, "", kLittle, "bytes "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", row.id, row.type, row.data, row.order.name));
    // Several text rows have fewer bytes than the item's location. Unmarshal goes by the length of
    // the data it is given, not by the size of the location.
    const auto native = Unmarshal(MakeItem(row.id, row.type), FromHex(row.data), row.order.order);
    ASSERT_TRUE(native) << native.error().Text();
    EXPECT_EQ(Describe(*native), row.native);
  }
}

TEST(Unmarshal, RefusesDataShorterThanTheType) {
  struct Row {
    std::string id;
    DataType type;
    std::string data;
    std::string text;
  };
  // The least length is that of the type and not of the location. DecodedFixed checks it before
  // Decoded indexes the data, which would otherwise read past its end. Text and lists have no such
  // minimum and accept empty data.
  const std::vector<Row> rows = {
      {"AO:0:32", DataType::Int32, "01 02", "response too short for int32: 2 of 4 bytes"},
      {"AO:0", DataType::Uint16, "01", "response too short for uint16: 1 of 2 bytes"},
      {"DO:0", DataType::Boolean, "", "response too short for boolean: 0 of 1 bytes"},
      {"AO:0:64", DataType::Float64, "01 02 03 04 05 06 07",
       "response too short for float64: 7 of 8 bytes"},
  };
  for (const auto& row : rows) {
    for (const auto& order : {kBig, kLittle}) {
      SCOPED_TRACE(fmt::format("{} {} {}", row.id, row.type, order.name));
      const auto native = Unmarshal(MakeItem(row.id, row.type), FromHex(row.data), order.order);
      ASSERT_FALSE(native) << Describe(*native);
      EXPECT_EQ(native.error().Text(), row.text);
    }
  }
}

TEST(RegisterBit, IsCountedInTheRegisterAsTheDeviceOrdersIt) {
  // 0x8001 on the wire: bits 0 and 15 as carried, bits 7 and 8 once the bytes swap.
  const Bytes wire = FromHex("80 01");
  struct Row {
    ByteOrder order;
    std::vector<int> set;
  };
  const std::vector<Row> rows = {
      {ByteOrder::BigEndian, {0, 15}},
      {ByteOrder::WordSwap, {0, 15}},
      {ByteOrder::LittleEndian, {7, 8}},
      {ByteOrder::ByteSwap, {7, 8}},
  };
  for (const Row& row : rows) {
    for (int bit = 0; bit < 16; ++bit) {
      SCOPED_TRACE(fmt::format("order {} bit {}", static_cast<int>(row.order), bit));
      // The bit is part of the id, so a separate item is needed for each of the 16 bits.
      const Item item = MakeItem(fmt::format("AO:0.{}", bit), DataType::Boolean);
      const bool want = std::find(row.set.begin(), row.set.end(), bit) != row.set.end();
      EXPECT_EQ(Describe(Unmarshal(item, wire, row.order).value()), fmt::format("bool {}", want));
      // A write of the bit changes the same bit of the register as carried.
      const Value on = Bool(true);
      const auto update = BitUpdate(item, &on, row.order);
      ASSERT_TRUE(update);
      // A first entry of 0 marks the orders that keep the register's bytes in place. For the
      // others a bit moves by 8, wrapping at 16: bit 7 is carried as 15 and bit 8 as 0. The same
      // step also leads back, so reading and writing agree.
      const int wireBit = row.set[0] == 0 ? bit : (bit + 8) % 16;
      EXPECT_EQ(update->mask, 1u << wireBit);
      // Writing true sets the one bit that changes. Writing false, checked below, leaves bits at
      // 0, and the mask is what still names the bit to clear.
      EXPECT_EQ(update->bits, update->mask);
    }
  }
  const Item bit = MakeItem("AI:3.4", DataType::Boolean);
  const Value off = Bool(false);
  EXPECT_EQ(BitUpdate(bit, &off, ByteOrder::BigEndian)->bits, 0u);
  const Value one = Num(1);
  EXPECT_EQ(BitUpdate(bit, &one, ByteOrder::BigEndian).error().Text(),
            "invalid value: 1 is not a boolean (true or false)");
  // A bit needs both bytes of its register, even though bit 4 lies in just one of them.
  EXPECT_FALSE(Unmarshal(bit, FromHex("80"), ByteOrder::BigEndian));
}

TEST(TextOrder, LowFirstSwapsTheBytesOfEachRegisterBothWays) {
  ItemOptions lowFirst;
  lowFirst.textOrder = TextOrder::LowFirst;
  const Item swapped = NewItem("AO:0:48", DataType::String, lowFirst).value();
  const Item plain = MakeItem("AO:0:48", DataType::String);
  const Value text = Text("ABCDE");
  EXPECT_EQ(Hex(Marshal(plain, &text, ByteOrder::BigEndian).value()), "41 42 43 44 45 00");
  // Padding comes before swapping. "ABCDE" first becomes 41 42 43 44 45 00 and its last pair then
  // turns into 00 45. Swapped first, the odd 45 would have no partner and would stay in the wrong
  // half of its register.
  EXPECT_EQ(Hex(Marshal(swapped, &text, ByteOrder::BigEndian).value()), "42 41 44 43 00 45");
  // The device's byte order does not touch text.
  EXPECT_EQ(Hex(Marshal(swapped, &text, ByteOrder::LittleEndian).value()), "42 41 44 43 00 45");
  // Reading swaps the pairs back before it drops the zeros at the end. The other way round, the
  // zero would still be inside the text when the trimming looked for it.
  EXPECT_EQ(
      Describe(Unmarshal(swapped, FromHex("42 41 44 43 00 45"), ByteOrder::BigEndian).value()),
      "string 41 42 43 44 45");
  // Without the option the same bytes keep their order, and the zero stays as well because it is
  // not at the end.
  EXPECT_EQ(Describe(Unmarshal(plain, FromHex("42 41 44 43 00 45"), ByteOrder::BigEndian).value()),
            "string 42 41 44 43 00 45");
}

TEST(Scaling, ReadsEngineeringValuesAndWritesTheirRawNumbers) {
  ItemOptions hundredths;
  hundredths.scale = 0.01;
  const Item item = NewItem("AO:0", DataType::Int16, hundredths).value();
  // 0A 5D is 2653, which times 0.01 is 26.53. The shortest digits are compared, so an error in the
  // last binary place of the result would show.
  EXPECT_EQ(Describe(Unmarshal(item, FromHex("0A 5D"), ByteOrder::BigEndian).value()),
            "float64 26.53");
  EXPECT_EQ(Describe(Unmarshal(item, FromHex("5D 0A"), ByteOrder::LittleEndian).value()),
            "float64 26.53");
  // Neither 26.54 nor 0.01 is exact in binary, yet an integer type accepts whole numbers only. The
  // write therefore succeeds only if RawNumber delivers exactly 2654.
  const Value wanted = Num(26.54);
  EXPECT_EQ(Hex(Marshal(item, &wanted, ByteOrder::BigEndian).value()), "0A 5E");  // 2654
  // The raw number is -32768, the lowest int16, so the range applies to the raw number and not to
  // the engineering value.
  const Value negative = Num(-327.68);
  EXPECT_EQ(Hex(Marshal(item, &negative, ByteOrder::BigEndian).value()), "80 00");
  // Beyond what the type holds once unscaled: refused, naming the raw number.
  const Value tooLarge = Num(327.68);
  const auto refused = Marshal(item, &tooLarge, ByteOrder::BigEndian);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "invalid value: 32768 is outside int16 (-32768..32767)");
  // Marshal requires a number before it scales, so the refusal names the text as it was given.
  const Value text = Text("26.5");
  EXPECT_EQ(Marshal(item, &text, ByteOrder::BigEndian).error().Text(),
            "invalid value: \"26.5\" is not a number");

  // An offset alone makes an item scaled. 2 is written as 2 - 0.5 = 1.5, and reading gives a
  // float64 although the register holds a float32.
  ItemOptions offsetOnly;
  offsetOnly.offset = 0.5;
  const Item floating = NewItem("AO:0:32", DataType::Float32, offsetOnly).value();
  const Value two = Num(2);
  const auto bytes = Marshal(floating, &two, ByteOrder::BigEndian);
  EXPECT_EQ(Hex(bytes.value()), "3F C0 00 00");  // 1.5
  EXPECT_EQ(Describe(Unmarshal(floating, *bytes, ByteOrder::BigEndian).value()), "float64 2");
}

// A finite value whose raw number overflows would be stored as infinity: refused, whatever the
// type. Values that are not finite keep what their type does with them.
TEST(Scaling, RefusesAFiniteValueWhoseRawNumberOverflows) {
  // The two options overflow at different steps. With the tiny scale, 1e10 / 1e-300 is 1e310,
  // beyond the largest double of about 1.8e308. With the far offset, the subtraction already
  // fails: 1e308 + 1e308 is 2e308.
  ItemOptions tiny;
  tiny.scale = 1e-300;
  ItemOptions farOffset;
  farOffset.offset = -1e308;
  const std::string overflows =
      " overflows once scaled to its raw value ((value - offset) / scale)";
  struct Row {
    ItemOptions options;
    DataType type;
    const char* id;
    double written;
    std::string refusal;  // empty: accepted
  };
  // The int32 row shows that the overflow check comes before conversion, which would otherwise
  // report "inf", a number nobody wrote. The accepted rows mark the limits of the check: 1e-290
  // gives a raw 1e10, 0 with the far offset gives a finite 1e308, and an infinity that was asked
  // for is stored as a float64.
  const std::vector<Row> rows = {
      {tiny, DataType::Float32, "AO:0:32", 1e10, "invalid value: 10000000000" + overflows},
      {tiny, DataType::Float64, "AO:0:64", 1e10, "invalid value: 10000000000" + overflows},
      {tiny, DataType::Float64, "AO:0:64", -1e10, "invalid value: -10000000000" + overflows},
      {tiny, DataType::Int32, "AO:0:32", 1e10, "invalid value: 10000000000" + overflows},
      {farOffset, DataType::Float64, "AO:0:64", 1e308, "invalid value: 1e+308" + overflows},
      {tiny, DataType::Float64, "AO:0:64", 1e-290, ""},
      {tiny, DataType::Float64, "AO:0:64", kInf, ""},
      {farOffset, DataType::Float64, "AO:0:64", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.type, row.written));
    const Value written = Num(row.written);
    const auto encoded =
        Marshal(NewItem(row.id, row.type, row.options).value(), &written, kBig.order);
    // Success is mapped to an empty text, so one comparison covers both outcomes and a wrong
    // refusal shows its message.
    EXPECT_EQ(encoded ? std::string() : encoded.error().Text(), row.refusal);
  }
}

}  // namespace
}  // namespace device
