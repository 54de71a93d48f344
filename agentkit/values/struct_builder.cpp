// Structs built from native values, and their binary and JSON encodings.
#include "agentkit/values/struct_builder.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "agentkit/values/to_value.h"

namespace agentkit::values {
namespace {

using google::protobuf::Value;

// Recurses through structs and lists, switching on the kind that is set. The first failure in a
// nested value is handed up unchanged, so a caller gets a whole document or an error.
base::Result<nlohmann::json> ToJson(const Value& value) {
  switch (value.kind_case()) {
    case Value::kNullValue:
      return nullptr;
    case Value::kBoolValue:
      return value.bool_value();
    case Value::kStringValue:
      return value.string_value();
    case Value::kNumberValue: {
      const double number = value.number_value();
      // JSON has no literal for NaN or infinity, and nlohmann would write null for them, so they
      // end the conversion here.
      if (!std::isfinite(number)) {
        return base::Fail(base::Error::Format("json: invalid number value {} in a struct", number));
      }
      // Whole numbers print without a fraction, as the proto3 JSON mapping writes them.
      if (std::trunc(number) == number && std::fabs(number) < 9007199254740992.0) {
        // Below 2^53 a whole double is exact and fits an int64, so the cast loses nothing: 1000.0
        // prints as 1000. Larger numbers stay doubles.
        return static_cast<std::int64_t>(number);
      }
      return number;
    }
    case Value::kStructValue: {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& [key, member] : value.struct_value().fields()) {
        auto converted = ToJson(member);
        if (!converted) return converted;
        object[key] = std::move(*converted);
      }
      return object;
    }
    case Value::kListValue: {
      nlohmann::json array = nlohmann::json::array();
      for (const auto& element : value.list_value().values()) {
        auto converted = ToJson(element);
        if (!converted) return converted;
        array.push_back(std::move(*converted));
      }
      return array;
    }
    case Value::KIND_NOT_SET:
      break;
  }
  return base::Fail(base::Error::New("json: a struct value has no kind"));
}

}  // namespace

StructBuilder& StructBuilder::AddKeyValue(const std::string& key,
                                          const values::NativeValue& value) {
  // A null ValueRef converts to nothing. The key is still taken, by a Value without a kind, which
  // ToJson reports as an error.
  auto converted = values::ToValue(value);
  if (converted) {
    (*s_->mutable_fields())[key] = std::move(*converted);
  } else {
    (*s_->mutable_fields())[key] = Value();
  }
  return *this;
}

StructBuilder& StructBuilder::AddMap(const values::TextMap& map) {
  // Goes through AddKeyValue, so a map entry replaces one already stored under its key.
  for (const auto& [key, value] : map) AddKeyValue(key, value);
  return *this;
}

base::Result<std::string> StructBuilder::MarshalProto() const {
  std::string bytes;
  // Protobuf does not promise an order for map entries in the bytes, so equal structs may encode
  // differently.
  if (!s_->SerializeToString(&bytes))
    return base::Fail(base::Error::New("proto: cannot encode the struct"));
  return bytes;
}

base::Result<std::string> StructBuilder::MarshalJson() const {
  // ToJson takes a Value, so a copy of the struct is wrapped as its root. An empty struct gives
  // {}.
  Value wrapper;
  *wrapper.mutable_struct_value() = *s_;
  auto json = ToJson(wrapper);
  if (!json) return base::Fail(json.error());
  // nlohmann keeps object members sorted by key bytes; invalid UTF-8 is replaced, not thrown.
  return json->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace agentkit::values
