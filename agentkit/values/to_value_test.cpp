/*
 * Checks the conversion of native values kind by kind, then the response built around a converted
 * value. Small helpers build the expected protocol values by hand, without ToValue, so a fault in
 * the conversion cannot hide in the expectation. Results are compared as whole messages, while
 * null references and the action response have tests of their own.
 */
#include "agentkit/values/to_value.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <limits>

#include "agentkit/utils/timer.h"

namespace agentkit::values {
namespace {

using google::protobuf::ListValue;
using google::protobuf::Struct;
using google::protobuf::Value;
using google::protobuf::util::MessageDifferencer;

Value Num(double n) {
  Value v;
  v.set_number_value(n);
  return v;
}
Value Str(const std::string& s) {
  Value v;
  v.set_string_value(s);
  return v;
}
Value Null() {
  Value v;
  v.set_null_value(google::protobuf::NULL_VALUE);
  return v;
}
Value List(std::vector<Value> elements) {
  Value v;
  // Sets the kind before the loop, so that List({}) is an empty list and not a value without a
  // kind. The empty bytes row depends on it.
  v.mutable_list_value();
  for (auto& e : elements) *v.mutable_list_value()->add_values() = e;
  return v;
}
Value Obj(std::map<std::string, Value> fields) {
  Value v;
  // Taken before the loop for the same reason: an empty map still yields a struct.
  auto* s = v.mutable_struct_value();
  for (auto& [k, e] : fields) (*s->mutable_fields())[k] = e;
  return v;
}

TEST(ToValue, EveryKind) {
  Value boolean;
  boolean.set_bool_value(true);
  auto given = std::make_shared<Value>(Str("as is"));
  struct Row {
    std::string name;
    NativeValue in;
    Value out;
  };
  // Numbers are expected as the nearest double. The largest uint64, 2^64 - 1, has no exact double
  // and becomes 2^64, while 0.1f keeps the float's own value, 0.10000000149011612. As a map key
  // the same uint64 keeps all its digits, since keys are written as text.
  const std::vector<Row> rows = {
      {"nothing", NativeValue(), Null()},
      {"bool", true, boolean},
      {"int8", std::int8_t{-1}, Num(-1)},
      {"int16", std::int16_t{-300}, Num(-300)},
      {"int32", std::int32_t{70000}, Num(70000)},
      {"int64", std::int64_t{-5}, Num(-5)},
      {"uint8", std::uint8_t{255}, Num(255)},
      {"uint16", std::uint16_t{65535}, Num(65535)},
      {"uint32", std::uint32_t{4000000000u}, Num(4000000000.0)},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), Num(18446744073709551616.0)},
      {"float32 widened exactly", 0.1f, Num(0.10000000149011612)},
      {"float64", 2.5, Num(2.5)},
      {"text", "abc", Str("abc")},
      {"bytes", Bytes{0x01, 0xFF}, List({Num(1), Num(255)})},
      {"empty bytes", Bytes{}, List({})},
      {"sequence of mixed", Sequence{"a", std::int32_t{1}, NativeValue()},
       List({Str("a"), Num(1), Null()})},
      {"text map", TextMap{{"k", 1.0}}, Obj({{"k", Num(1)}})},
      {"int map", IntMap{{1, "a"}, {2, "b"}}, Obj({{"1", Str("a")}, {"2", Str("b")}})},
      {"uint map", UintMap{{18446744073709551615u, true}},
       Obj({{"18446744073709551615", boolean}})},
      {"bool map", BoolMap{{false, 0.0}}, Obj({{"false", Num(0)}})},
      {"record", Record{{"Status", "online"}, {"Reason", ""}, {"ThingId", std::uint64_t{7}}},
       Obj({{"status", Str("online")}, {"reason", Str("")}, {"thingid", Num(7)}})},
      {"protocol value", ValueRef(given), Str("as is")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto converted = ToValue(row.in);
    // Ends the test at a missing value, since the next line dereferences it.
    ASSERT_TRUE(converted);
    // Equals also tells kinds apart, so a null does not pass for a value with no kind. The debug
    // text shows what was converted when a row fails.
    EXPECT_TRUE(MessageDifferencer::Equals(*converted, row.out)) << converted->DebugString();
  }
}

TEST(ToValue, ProtocolContainersAndNullReferences) {
  // A null ValueRef is the case with no value at all, unlike the null containers further down.
  EXPECT_FALSE(ToValue(ValueRef()));

  auto fields = std::make_shared<Struct>();
  (*fields->mutable_fields())["a"] = Num(1);
  EXPECT_TRUE(MessageDifferencer::Equals(*ToValue(StructRef(fields)), Obj({{"a", Num(1)}})));
  auto list = std::make_shared<ListValue>();
  *list->add_values() = Str("x");
  EXPECT_TRUE(MessageDifferencer::Equals(*ToValue(ListRef(list)), List({Str("x")})));

  // A null container reference gives a value without kind: nothing on the wire.
  for (const NativeValue& empty : {NativeValue(StructRef()), NativeValue(ListRef())}) {
    // Both references convert, so the optional is filled although the value inside it has no kind
    // and encodes to zero bytes.
    const auto converted = ToValue(empty);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->kind_case(), Value::KIND_NOT_SET);
    EXPECT_EQ(converted->ByteSizeLong(), 0u);
  }
}

TEST(ActionResponse, CarriesTheRequestAndTheSerializedResult) {
  // The lambda bounds the life of the clock override, which is gone before the checks run. The
  // response is built while it is in place, which is why the timestamp can be compared with the
  // exact figure 1600000000123 below.
  const auto response = [] {
    utils::ClockOverride clock(
        [] { return utils::TimePoint(std::chrono::milliseconds(1600000000123)); });
    return ActionResponse(5, "a-1", "connect", api::SUCCESS, "Device connected");
  }();

  EXPECT_EQ(response.id().thingid(), 5u);
  EXPECT_EQ(response.id().name(), "connect");
  api::ActionExecuted executed;
  // The result is carried as bytes and must be parsed before its fields can be read. The assertion
  // stops the test if they do not decode.
  ASSERT_TRUE(executed.ParseFromString(response.actionexecuted()));
  EXPECT_EQ(executed.action_id(), "a-1");
  EXPECT_EQ(executed.status(), api::SUCCESS);
  EXPECT_EQ(executed.timestamp(), 1600000000123);
  EXPECT_EQ(executed.output().string_value(), "Device connected");
}

}  // namespace
}  // namespace agentkit::values
