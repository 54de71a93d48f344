#include "device/encoding.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "agentkit/constants/errors.h"

namespace device {
namespace {

using agentkit::constants::ErrInvalidValue;
using agentkit::constants::ErrNotSupported;
using agentkit::kinds::DataType;
using agentkit::protoutils::Bytes;
using agentkit::protoutils::NativeValue;
using google::protobuf::Value;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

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
Value Null() {
  Value value;
  value.set_null_value(google::protobuf::NULL_VALUE);
  return value;
}
Value List(const std::vector<Value>& elements) {
  Value value;
  for (const auto& element : elements) *value.mutable_list_value()->add_values() = element;
  return value;
}
Value Object() {
  Value value;
  (*value.mutable_struct_value()->mutable_fields())["a"] = Num(1);
  return value;
}

Item MakeItem(const std::string& id, DataType type) { return NewItem(id, type).value(); }

std::string Hex(std::span<const std::uint8_t> bytes) {
  return fmt::format("{:02X}", fmt::join(bytes, " "));
}

Bytes FromHex(const std::string& hex) {
  Bytes bytes;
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
        if constexpr (std::is_same_v<T, bool>) return fmt::format("bool {}", held);
        if constexpr (std::is_same_v<T, std::int8_t>) return fmt::format("int8 {}", held);
        if constexpr (std::is_same_v<T, std::int16_t>) return fmt::format("int16 {}", held);
        if constexpr (std::is_same_v<T, std::int32_t>) return fmt::format("int32 {}", held);
        if constexpr (std::is_same_v<T, std::uint8_t>) return fmt::format("uint8 {}", held);
        if constexpr (std::is_same_v<T, std::uint16_t>) return fmt::format("uint16 {}", held);
        if constexpr (std::is_same_v<T, std::uint32_t>) return fmt::format("uint32 {}", held);
        if constexpr (std::is_same_v<T, float>) return fmt::format("float32 {}", held);
        if constexpr (std::is_same_v<T, double>) return fmt::format("float64 {}", held);
        if constexpr (std::is_same_v<T, std::string>) {
          return "string " + Hex({reinterpret_cast<const std::uint8_t*>(held.data()), held.size()});
        }
        if constexpr (std::is_same_v<T, Bytes>) return "bytes " + Hex(held);
        return "another kind";
      },
      value.kind);
}

struct Order {
  ByteOrder order;
  const char* name;
};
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
      // Texts and arrays are never reordered or padded.
      {"AO:0:64", DataType::String,
       Text("Gr\xC3\xBC\xC3\x9F"
            "e"),
       "47 72 65", "47 72 65", "string 47 72 65"},
      {"AO:0:32", DataType::Array, List({Num(1), Num(2), Num(3), Num(4)}), "04 03 02 01",
       "04 03 02 01", "bytes 04 03 02 01"},
      // Discrete locations are not bounded by their size.
      {"DO:0:64", DataType::String, Text("abcdefghi"), "61 62 63 64 65 66 67 68 69",
       "61 62 63 64 65 66 67 68 69", "string 61 62 63 64 65 66 67 68 69"},
      {"DO:0", DataType::Array, List({Num(1), Num(2), Num(3)}), "03 02 01", "03 02 01",
       "bytes 03 02 01"},
  };
  for (const auto& row : rows) {
    const Item item = MakeItem(row.id, row.type);
    for (const auto& order : {kBig, kLittle}) {
      SCOPED_TRACE(fmt::format("{} {} {}", row.id, row.type, order.name));
      const std::string& wire = order.order == ByteOrder::BigEndian ? row.big : row.little;
      const auto bytes = Marshal(item, &row.value, order.order);
      ASSERT_TRUE(bytes) << bytes.error().Text();
      EXPECT_EQ(Hex(*bytes), wire);
      const auto native = Unmarshal(item, FromHex(wire), order.order);
      ASSERT_TRUE(native) << native.error().Text();
      EXPECT_EQ(Describe(*native), row.native);
    }
  }
}

TEST(Marshal, IntegersWrapToTheirWidth) {
  struct Row {
    std::string id;
    DataType type;
    Value value;
    std::string big;
    std::string native;
  };
  const std::vector<Row> rows = {
      {"AO:0", DataType::Uint8, Num(300), "2C 00", "uint8 44"},
      {"AO:0", DataType::Uint16, Num(-1), "FF FF", "uint16 65535"},
      {"AO:0", DataType::Int16, Num(40000), "9C 40", "int16 -25536"},
      {"AO:0", DataType::Int8, Num(-129), "7F 00", "int8 127"},
      {"AO:0", DataType::Int8, Num(128), "80 00", "int8 -128"},
      {"AO:0:32", DataType::Int32, Num(2.9), "00 00 00 02", "int32 2"},
      {"AO:0:32", DataType::Int32, Num(-2.9), "FF FF FF FE", "int32 -2"},
      {"AO:0:32", DataType::Int32, Num(2147483647.9), "7F FF FF FF", "int32 2147483647"},
      {"AO:0:32", DataType::Int32, Num(-2147483648.9), "80 00 00 00", "int32 -2147483648"},
      {"AO:0:32", DataType::Uint32, Num(-1), "FF FF FF FF", "uint32 4294967295"},
      {"AO:0:32", DataType::Uint32, Num(4294967301.0), "00 00 00 05", "uint32 5"},
      // The largest double below 2^63, and -2^63.
      {"AO:0:32", DataType::Uint32, Num(9223372036854774784.0), "FF FF FC 00", "uint32 4294966272"},
      {"AO:0:32", DataType::Uint32, Num(-9223372036854775808.0), "00 00 00 00", "uint32 0"},
      {"AO:0", DataType::Array, List({Num(300), Num(-1)}), "FF 2C", "bytes FF 2C"},
      {"AO:0", DataType::Array, List({Num(2.9), Num(-2.9)}), "FE 02", "bytes FE 02"},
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

TEST(Marshal, FloatsKeepTheirIeeePatterns) {
  struct Row {
    DataType type;
    double number;
    std::string big;
  };
  const std::vector<Row> rows = {
      {DataType::Float32, 0.1, "3D CC CC CD"},
      {DataType::Float32, -0.0, "80 00 00 00"},
      {DataType::Float32, 1e-50, "00 00 00 00"},
      {DataType::Float32, kNaN, "7F C0 00 00"},
      {DataType::Float32, kInf, "7F 80 00 00"},
      {DataType::Float32, -kInf, "FF 80 00 00"},
      {DataType::Float32, 3.4028235e38, "7F 7F FF FF"},
      // Beyond the largest float: nearer to it than halfway to 2^128 rounds down, from
      // halfway on rounds to infinity.
      {DataType::Float32, 0x1.fffffefffffffp+127, "7F 7F FF FF"},
      {DataType::Float32, -0x1.fffffefffffffp+127, "FF 7F FF FF"},
      {DataType::Float32, 0x1.ffffffp+127, "7F 80 00 00"},
      {DataType::Float32, 1e39, "7F 80 00 00"},
      {DataType::Float32, -1e39, "FF 80 00 00"},
      {DataType::Float32, std::numeric_limits<double>::max(), "7F 80 00 00"},
      {DataType::Float64, 0.1, "3F B9 99 99 99 99 99 9A"},
      {DataType::Float64, kNaN, "7F F8 00 00 00 00 00 00"},
      {DataType::Float64, -kInf, "FF F0 00 00 00 00 00 00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.type, row.number));
    const Value value = Num(row.number);
    const Item item = MakeItem(row.type == DataType::Float32 ? "AO:0:32" : "AO:0:64", row.type);
    const auto bytes = Marshal(item, &value, ByteOrder::BigEndian);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    EXPECT_EQ(Hex(*bytes), row.big);
  }
}

struct Refusal {
  std::string id;
  DataType type;
  std::optional<Value> value;  // nothing: no value at all
};

void ExpectInvalidValue(const std::vector<Refusal>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {}", row.id, row.type,
                             row.value ? row.value->DebugString() : "missing"));
    for (const auto order : {ByteOrder::BigEndian, ByteOrder::LittleEndian}) {
      const auto bytes =
          Marshal(MakeItem(row.id, row.type), row.value ? &*row.value : nullptr, order);
      ASSERT_FALSE(bytes) << Hex(*bytes);
      EXPECT_EQ(bytes.error(), ErrInvalidValue) << bytes.error().Text();
    }
  }
}

TEST(Marshal, RefusesValuesOfAnotherKind) {
  ExpectInvalidValue({
      {"AO:0", DataType::Int16, Text("12")},
      {"AO:0", DataType::Int16, Bool(true)},
      {"AO:0", DataType::Int16, Null()},
      {"AO:0", DataType::Int16, std::nullopt},
      {"AO:0", DataType::Int16, Value()},
      {"AO:0", DataType::Int16, Object()},
      {"AO:0", DataType::Int16, List({Num(1)})},
      {"AO:0:32", DataType::Uint32, Text("1")},
      {"AO:0:32", DataType::Float32, Text("1.0")},
      {"AO:0:64", DataType::Float64, Null()},
      {"AO:0", DataType::Boolean, Num(1)},
      {"DO:0", DataType::Boolean, Text("true")},
      {"DO:0", DataType::Boolean, Null()},
      {"DO:0", DataType::Boolean, std::nullopt},
      {"AO:0:64", DataType::String, Num(1)},
      {"AO:0:64", DataType::String, List({Text("a")})},
      {"AO:0:64", DataType::String, std::nullopt},
      {"AO:0:32", DataType::Array, Text("abc")},
      {"AO:0:32", DataType::Array, Num(1)},
      {"AO:0:32", DataType::Array, std::nullopt},
      {"AO:0:32", DataType::Array, List({Num(1), Text("2")})},
      {"AO:0:32", DataType::Array, List({Null()})},
      {"AO:0:32", DataType::Array, List({Bool(true)})},
  });
}

TEST(Marshal, RefusesIntegersThatAreNotFiniteOrTooWideToWrap) {
  ExpectInvalidValue({
      {"AO:0:32", DataType::Int32, Num(kNaN)},
      {"AO:0:32", DataType::Int32, Num(kInf)},
      {"AO:0:32", DataType::Int32, Num(-kInf)},
      {"AO:0:32", DataType::Int32, Num(2147483648.0)},
      {"AO:0:32", DataType::Int32, Num(-2147483649.0)},
      {"AO:0", DataType::Int16, Num(1e10)},
      {"AO:0", DataType::Uint8, Num(-3e9)},
      {"AO:0", DataType::Uint16, Num(kNaN)},
      {"AO:0:32", DataType::Uint32, Num(9223372036854775808.0)},
      {"AO:0:32", DataType::Uint32, Num(-9223372036854777856.0)},
      {"AO:0:32", DataType::Uint32, Num(kInf)},
      {"AO:0:32", DataType::Array, List({Num(1), Num(kNaN)})},
      {"AO:0:32", DataType::Array, List({Num(2147483648.0)})},
      {"AO:0:32", DataType::Array, List({Num(-kInf), Num(1)})},
  });
}

TEST(Marshal, RefusesValuesTooLongForARegisterLocation) {
  struct Row {
    std::string id;
    DataType type;
    Value value;
  };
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

TEST(Encoding, Int64AndUint64ItemsCannotBeEncodedNorDecoded) {
  struct Row {
    std::string id;
    DataType type;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"AO:0:64", DataType::Int64, "data type int64 (int64) is not supported"},
      {"DI:0:64", DataType::Uint64, "data type uint64 (uint64) is not supported"},
  };
  const Value number = Num(1);
  const Value text = Text("1");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const Item item = MakeItem(row.id, row.type);
    for (const Value* value : {&number, &text, static_cast<const Value*>(nullptr)}) {
      const auto bytes = Marshal(item, value, ByteOrder::BigEndian);
      ASSERT_FALSE(bytes);
      EXPECT_EQ(bytes.error().Text(), row.text);
    }
    for (const Bytes& data : {Bytes(8, 1), Bytes()}) {
      const auto native = Unmarshal(item, data, ByteOrder::LittleEndian);
      ASSERT_FALSE(native);
      EXPECT_EQ(native.error(), ErrNotSupported);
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
      // Variable-size values take all bytes as they are.
      {"AI:0:32", DataType::String, "41 00 42 00", kLittle, "string 41 00 42 00"},
      {"AI:0:32", DataType::String, "", kBig, "string "},
      {"AO:0:32", DataType::Array, "04 03 02 01", kLittle, "bytes 04 03 02 01"},
      {"AO:0:32", DataType::Array, "", kLittle, "bytes "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", row.id, row.type, row.data, row.order.name));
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

}  // namespace
}  // namespace device
