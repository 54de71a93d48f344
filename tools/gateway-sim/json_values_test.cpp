// Protocol values to JSON and back.
#include "tools/gateway-sim/json_values.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

namespace gatewaysim {
namespace {

// Runs a table of protocol values through ToJson, compares each result with the expected JSON, and
// converts it back with ToProtoValue to see that the message survives the round trip. The list and
// the struct are built from the simpler values, so they exercise the recursion too. A second test
// covers the inputs for which ToProtoStruct gives an empty struct.
TEST(JsonValues, ProtocolValuesBecomeJson) {
  struct Row {
    const char* name;
    google::protobuf::Value value;
    nlohmann::json expected;
  };
  const auto number = [](double n) {
    google::protobuf::Value value;
    value.set_number_value(n);
    return value;
  };
  google::protobuf::Value text;
  text.set_string_value("Big-Endian");
  google::protobuf::Value flag;
  flag.set_bool_value(true);
  google::protobuf::Value null;
  null.set_null_value(google::protobuf::NULL_VALUE);
  google::protobuf::Value list;
  *list.mutable_list_value()->add_values() = number(1);
  *list.mutable_list_value()->add_values() = text;
  google::protobuf::Value fields;
  (*fields.mutable_struct_value()->mutable_fields())["rate"] = number(1000);
  (*fields.mutable_struct_value()->mutable_fields())["items"] = list;

  const std::vector<Row> rows = {
      {"whole number", number(42), 42},
      {"negative whole number", number(-7), -7},
      {"fraction", number(1.5), 1.5},
      {"beyond exact wholes", number(1e17), 1e17},
      {"text", text, "Big-Endian"},
      {"boolean", flag, true},
      {"null", null, nullptr},
      {"no kind", google::protobuf::Value(), nullptr},
      {"list", list, nlohmann::json::array({1, "Big-Endian"})},
      {"struct", fields, {{"rate", 1000}, {"items", {1, "Big-Endian"}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto json = ToJson(row.value);
    EXPECT_EQ(json, row.expected);
    // JSON equality compares numbers across types, so 42 == 42.0 would pass the check above; this
    // one tells an integer from a double.
    EXPECT_EQ(json.is_number_integer(), row.expected.is_number_integer());
    // An unset value comes back as an explicit null, which is a different message, so that row is
    // checked in one direction only.
    if (row.value.kind_case() != google::protobuf::Value::KIND_NOT_SET) {
      EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(ToProtoValue(json), row.value))
          << ToProtoValue(json).DebugString();
    }
  }
}

TEST(JsonValues, OnlyObjectsMakeStructs) {
  EXPECT_EQ(ToProtoStruct({{"slaveId", 1}}).fields().at("slaveId").number_value(), 1);
  EXPECT_TRUE(ToProtoStruct(nlohmann::json::array({1})).fields().empty());
  // The literal converts implicitly to a JSON string, not an object.
  EXPECT_TRUE(ToProtoStruct("address").fields().empty());
}

}  // namespace
}  // namespace gatewaysim
