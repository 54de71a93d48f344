// The single conversion of native values into google.protobuf.Value.
#include "agentkit/values/to_value.h"

#include <algorithm>
#include <cctype>

#include "agentkit/utils/timer.h"
#include "agentkit/values/utf8.h"

namespace agentkit::values {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;

Value Number(double number) {
  Value value;
  value.set_number_value(number);
  return value;
}

// Nothing converts to a null value inside containers; only a null ValueRef has no value, and a
// container cannot hold "no value", so it holds null there too.
Value Element(const NativeValue& element) {
  auto converted = ToValue(element);
  if (converted) return std::move(*converted);
  Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  return null;
}

// Shared by the map kinds; keyText turns a key into the text that a Struct needs, so the integer
// key 1 becomes "1".
template <typename Map, typename KeyText>
Value FromMap(const Map& map, KeyText keyText) {
  Value value;
  // Taking the mutable struct sets the kind even when the loop adds nothing, so an empty map
  // becomes an empty struct and not a value without a kind.
  auto& fields = *value.mutable_struct_value()->mutable_fields();
  for (const auto& [key, element] : map) fields[keyText(key)] = Element(element);
  return value;
}

template <typename Elements>
Value FromList(const Elements& elements) {
  Value value;
  auto* list = value.mutable_list_value();
  // Wrapping lets one template serve both element types: a byte becomes a uint8 value and then a
  // number, while an element of a Sequence is copied.
  for (const auto& element : elements) *list->add_values() = Element(NativeValue(element));
  return value;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Holds one overload for each kind in the variant. Containers call Element, which calls ToValue
// again, so nesting is followed to whatever depth the value has.
struct Converter {
  std::optional<Value> operator()(Nothing) const {
    Value value;
    value.set_null_value(google::protobuf::NULL_VALUE);
    return value;
  }
  std::optional<Value> operator()(bool flag) const {
    Value value;
    value.set_bool_value(flag);
    return value;
  }
  // Takes the integer and floating kinds; bool is arithmetic too, but its own non-template
  // overload wins. The parameter hides the helper Number, hence the qualified call. Integers
  // beyond 2^53 may round: the largest uint64 becomes 18446744073709551616.
  template <typename Number>
  requires std::is_arithmetic_v<Number> std::optional<Value>
  operator()(Number number) const { return values::Number(static_cast<double>(number)); }
  // Protocol text is UTF-8: bytes that are not become U+FFFD.
  std::optional<Value> operator()(const std::string& text) const {
    Value value;
    value.set_string_value(IsValidUtf8(text) ? text : ValidUtf8(text));
    return value;
  }
  std::optional<Value> operator()(const Bytes& bytes) const { return FromList(bytes); }
  std::optional<Value> operator()(const Sequence& sequence) const { return FromList(sequence); }
  std::optional<Value> operator()(const TextMap& map) const {
    return FromMap(map, [](const std::string& key) { return key; });
  }
  std::optional<Value> operator()(const IntMap& map) const {
    return FromMap(map, [](std::int64_t key) { return std::to_string(key); });
  }
  std::optional<Value> operator()(const UintMap& map) const {
    return FromMap(map, [](std::uint64_t key) { return std::to_string(key); });
  }
  std::optional<Value> operator()(const BoolMap& map) const {
    return FromMap(map, [](bool key) { return std::string(key ? "true" : "false"); });
  }
  std::optional<Value> operator()(const Record& record) const {
    Value value;
    auto& fields = *value.mutable_struct_value()->mutable_fields();
    // ThingId is stored as thingid. Names that differ only in case share one entry, and the later
    // field wins.
    for (const auto& field : record) fields[Lower(field.name)] = Element(field.value);
    return value;
  }
  std::optional<Value> operator()(const ValueRef& ref) const {
    // The one empty result. Element turns it into null inside a container, and ActionResponse
    // leaves the output unset.
    if (!ref) return std::nullopt;
    return *ref;
  }
  // A null reference gives a value with no kind set, which differs from the empty struct that a
  // reference to an empty Struct gives. The list overload below works alike.
  std::optional<Value> operator()(const StructRef& ref) const {
    Value value;
    if (ref) {
      *value.mutable_struct_value() = *ref;
    }
    return value;
  }
  std::optional<Value> operator()(const ListRef& ref) const {
    Value value;
    if (ref) {
      *value.mutable_list_value() = *ref;
    }
    return value;
  }
};

}  // namespace

std::optional<Value> ToValue(const NativeValue& value) {
  // A kind added to the variant needs a matching overload in Converter, or this call does not
  // compile.
  return std::visit(Converter{}, value.kind);
}

Struct NewStruct() { return Struct(); }

gateway::ActionResponse ActionResponse(std::uint64_t thingId, const std::string& actionId,
                                       const std::string& action, api::ResponseStatus status,
                                       const NativeValue& value) {
  api::ActionExecuted executed;
  executed.set_action_id(actionId);
  executed.set_timestamp(utils::UnixMilli());
  executed.set_status(status);
  if (auto output = ToValue(value)) *executed.mutable_output() = std::move(*output);

  gateway::ActionResponse response;
  response.mutable_id()->set_thingid(thingId);
  response.mutable_id()->set_name(action);
  // The result travels as bytes inside the response, so each field of executed must be set before
  // this line.
  executed.SerializeToString(response.mutable_actionexecuted());
  return response;
}

}  // namespace agentkit::values
