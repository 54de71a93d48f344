// NativeValue: a value of the program's own kinds on its way to the gateway, where ToValue turns
// it into a google.protobuf.Value.
//
//   NativeValue reading = std::uint16_t{42};
//   NativeValue state = Record{{"Status", "online"}, {"Reason", ""}};
//   NativeValue raw = Bytes{0x01, 0xFF};     // becomes a list of numbers, not a string
//
// Protocol values are held by shared pointer so that a value the gateway sent can be passed on.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace google::protobuf {
class Value;
class Struct;
class ListValue;
}  // namespace google::protobuf

namespace agentkit::values {

struct NativeValue;
struct RecordField;

struct Nothing {
  friend bool operator==(Nothing, Nothing) { return true; }
};
using Bytes = std::vector<std::uint8_t>;
using Sequence = std::vector<NativeValue>;
using TextMap = std::map<std::string, NativeValue>;
using IntMap = std::map<std::int64_t, NativeValue>;
using UintMap = std::map<std::uint64_t, NativeValue>;
using BoolMap = std::map<bool, NativeValue>;
// A structure with named fields, in declaration order.
using Record = std::vector<RecordField>;
using ValueRef = std::shared_ptr<const google::protobuf::Value>;
using StructRef = std::shared_ptr<const google::protobuf::Struct>;
using ListRef = std::shared_ptr<const google::protobuf::ListValue>;

struct NativeValue {
  using Kind = std::variant<Nothing, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t,
                            std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, float,
                            double, std::string, Bytes, Sequence, TextMap, IntMap, UintMap, BoolMap,
                            Record, ValueRef, StructRef, ListRef>;

  // Defined below, once RecordField is complete: a variant holding a vector of an incomplete
  // type cannot define its special members yet.
  NativeValue();
  NativeValue(const NativeValue& other);
  NativeValue(NativeValue&& other) noexcept;
  NativeValue& operator=(const NativeValue& other);
  NativeValue& operator=(NativeValue&& other) noexcept;
  ~NativeValue();

  template <typename T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, NativeValue> && std::is_constructible_v<Kind, T>)
      NativeValue(T&& value)
      : kind(std::forward<T>(value)) {}
  NativeValue(const char* text);

  Kind kind;
};

struct RecordField {
  std::string name;
  NativeValue value;
};

inline NativeValue::NativeValue() = default;
inline NativeValue::NativeValue(const NativeValue& other) = default;
inline NativeValue::NativeValue(NativeValue&& other) noexcept = default;
inline NativeValue& NativeValue::operator=(const NativeValue& other) = default;
inline NativeValue& NativeValue::operator=(NativeValue&& other) noexcept = default;
inline NativeValue::~NativeValue() = default;
inline NativeValue::NativeValue(const char* text) : kind(std::string(text)) {}

}  // namespace agentkit::values
