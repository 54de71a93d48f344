/*
 * Checks the builders that assemble gateway messages by reading back what they produce. Updates
 * carry their value and timestamp as serialized bytes inside a delta, and commands carry a
 * serialized Struct as payload, so the tests parse those bytes again before comparing. The struct
 * tests look at the fields directly and at the JSON and binary encodings. The process clock is
 * replaced where a delta takes its timestamp from it.
 */
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "agentkit/utils/timer.h"
#include "agentkit/values/command_builder.h"
#include "agentkit/values/struct_builder.h"
#include "agentkit/values/update_builder.h"

namespace agentkit::values {
namespace {

api::ID Id(std::uint64_t thing, const std::string& name) {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

// Uses EXPECT because ASSERT cannot return from a function that has a result; on bad bytes the
// failure is recorded and the checks in the caller still run.
api::ValueUpdated Decoded(const gateway::Delta& delta) {
  api::ValueUpdated updated;
  EXPECT_TRUE(updated.ParseFromString(delta.value()));
  return updated;
}

TEST(UpdateBuilder, DeltasCarrySerializedValueUpdates) {
  // Held in an optional so that the clock can be put back in mid-test. The checks after the reset
  // then prove that the timestamp was taken when the delta was added.
  std::optional<utils::ClockOverride> clock(
      std::in_place, [] { return utils::TimePoint(std::chrono::milliseconds(1700000000000)); });
  google::protobuf::Value value;
  value.set_number_value(42);

  auto builder = UpdateBuilder();
  EXPECT_EQ(builder.Count(), 0);
  auto update = builder.Get();
  // The first delta names no time and gets the clock's 1700000000000; the second brings its own.
  // Its null value must leave the field unset, not store an explicit null.
  builder.AddDelta(Id(1, "HR:0"), gateway::Delta::READ, &value)
      .AddTimedDelta(Id(1, "HR:1"), 1600000000000, gateway::Delta::WROTE, nullptr);
  clock.reset();

  ASSERT_EQ(update->deltas_size(), 2);  // the update handed out earlier sees the deltas
  EXPECT_EQ(builder.Count(), 2);
  const auto& first = update->deltas(0);
  EXPECT_EQ(first.id().name(), "HR:0");
  EXPECT_EQ(first.type(), gateway::Delta::READ);
  EXPECT_EQ(Decoded(first).timestamp(), 1700000000000);
  EXPECT_EQ(Decoded(first).value().number_value(), 42);

  const auto& second = update->deltas(1);
  EXPECT_EQ(second.type(), gateway::Delta::WROTE);
  EXPECT_EQ(Decoded(second).timestamp(), 1600000000000);
  EXPECT_FALSE(Decoded(second).has_value());
}

TEST(UpdateBuilder, AppendedDeltasAreKeptAsTheyAre) {
  gateway::Delta raw;
  *raw.mutable_id() = Id(2, "C:1");
  auto builder = UpdateBuilder();
  builder.AppendSingleDelta(raw).AppendMultiDelta({raw, raw});
  EXPECT_EQ(builder.Count(), 3);
  // The raw delta has no value, and the builder must not fill in one or add a timestamp.
  EXPECT_EQ(builder.Get()->deltas(2).value(), "");
}

TEST(StructBuilder, EntriesAndListsFromNativeValues) {
  auto s = StructBuilder()
               .AddKeyValue("k", 1.0)
               .AddKeyValue("k", "second")
               .AddKeyMultiValue("list", std::int32_t{1}, "a", values::NativeValue())
               .AddKeyMultiValue("empty")
               .AddMap({{"m", true}})
               .Get();
  const auto& fields = s->fields();
  // The key was added twice, and the later entry replaces the earlier one.
  EXPECT_EQ(fields.at("k").string_value(), "second");
  const auto& list = fields.at("list").list_value();
  ASSERT_EQ(list.values_size(), 3);
  EXPECT_EQ(list.values(0).number_value(), 1);
  EXPECT_EQ(list.values(1).string_value(), "a");
  // A default native value becomes an explicit null entry, so the positions in the list are kept.
  EXPECT_EQ(list.values(2).kind_case(), google::protobuf::Value::kNullValue);
  // A key given without values still exists, with an empty list.
  EXPECT_EQ(fields.at("empty").list_value().values_size(), 0);
  EXPECT_TRUE(fields.at("m").bool_value());
}

TEST(StructBuilder, Encodings) {
  EXPECT_EQ(*StructBuilder().AddKeyValue("readOnly", true).MarshalJson(), R"({"readOnly":true})");
  // The keys are added as b, a, B but come out as B, a, b, in byte order, and the nested map is
  // sorted too. This lets the JSON be compared as plain text.
  EXPECT_EQ(*StructBuilder()
                 .AddKeyValue("b", 1.5)
                 .AddKeyValue("a", values::TextMap{{"z", std::int64_t{2}}, {"y", "t"}})
                 .AddKeyValue("B", values::Sequence{})
                 .MarshalJson(),
            R"({"B":[],"a":{"y":"t","z":2},"b":1.5})");
  // JSON has no number for NaN, so the encoding fails instead of writing a substitute.
  EXPECT_FALSE(StructBuilder().AddKeyValue("nan", std::nan("")).MarshalJson());

  const auto proto = StructBuilder().AddKeyValue("readOnly", true).MarshalProto();
  ASSERT_TRUE(proto);
  google::protobuf::Struct decoded;
  ASSERT_TRUE(decoded.ParseFromString(*proto));
  EXPECT_TRUE(decoded.fields().at("readOnly").bool_value());
}

TEST(SingleCommandBuilder, IdAndPayloadOnlyWhenGiven) {
  auto builder = CommandBuilder();
  // Before the first CreateCommand there is no request at all, so a caller gets a null pointer and
  // not an empty message.
  EXPECT_EQ(builder.Get(), nullptr);

  const auto payload = StructBuilder().AddKeyValue("readOnly", true).Get();
  auto request =
      builder.CreateCommand(7, "AI:0x10", gateway::CommandRequest::UPDATE_PROPERTY, payload.get())
          .Get();
  EXPECT_EQ(request->id().thingid(), 7u);
  EXPECT_EQ(request->id().name(), "AI:0x10");
  EXPECT_EQ(request->type(), gateway::CommandRequest::UPDATE_PROPERTY);
  google::protobuf::Struct decoded;
  ASSERT_TRUE(decoded.ParseFromString(request->payload()));
  EXPECT_TRUE(decoded.fields().at("readOnly").bool_value());

  // Reuses the builder that just made a full request, which also proves that neither the id nor
  // the payload carries over.
  request =
      builder.CreateCommand(0, "AI:0x10", gateway::CommandRequest::UPDATE_PROPERTY, nullptr).Get();
  // With thing 0 the name is dropped as well, although one was given.
  EXPECT_FALSE(request->has_id());
  EXPECT_EQ(request->payload(), "");

  // An empty Struct serializes to zero bytes, so its payload looks the same as that of a null one.
  const google::protobuf::Struct empty;
  request = builder.CreateCommand(1, "x", gateway::CommandRequest::UNKNOWN, &empty).Get();
  EXPECT_EQ(request->payload(), "");
}

}  // namespace
}  // namespace agentkit::values
