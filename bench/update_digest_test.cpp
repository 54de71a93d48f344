/*
 * Builds gateway messages in memory and checks the records that DigestUpdate and DigestTrigger
 * extract from them. Number and Text make field values, Updated packs them into a serialized
 * payload, and AddDelta or TriggerOf puts that payload into the message under test. Payloads
 * travel as plain strings, so a test can also pass bytes that do not parse. The tests share no
 * state.
 */
#include "bench/update_digest.h"

#include <gtest/gtest.h>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace bench {
namespace {

// A serialized ValueUpdated whose value is an object of `fields`.
std::string Updated(std::int64_t timestamp,
                    const std::vector<std::pair<std::string, google::protobuf::Value>>& fields) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  // mutable_struct_value selects the object kind even when `fields` is empty, so Updated(5, {})
  // carries an empty object and not an unset value.
  auto& object = *updated.mutable_value()->mutable_struct_value()->mutable_fields();
  for (const auto& [key, value] : fields) object[key] = value;
  return updated.SerializeAsString();
}

google::protobuf::Value Number(double number) {
  google::protobuf::Value value;
  value.set_number_value(number);
  return value;
}

google::protobuf::Value Text(const std::string& text) {
  google::protobuf::Value value;
  value.set_string_value(text);
  return value;
}

void AddDelta(gateway::Update& update, std::uint64_t thing, const std::string& name,
              gateway::Delta::DeltaType type, const std::string& value) {
  // Deltas are appended, and the tests index `digest.cycles` in the order of these calls.
  gateway::Delta& delta = *update.add_deltas();
  delta.mutable_id()->set_thingid(thing);
  delta.mutable_id()->set_name(name);
  delta.set_type(type);
  delta.set_value(value);
}

TEST(UpdateDigest, KeepsEachCycleAndCountsOnlyReadItems) {
  gateway::Update update;
  for (int i = 0; i < 3; ++i) {
    AddDelta(update, 4, "AO:" + std::to_string(i), gateway::Delta::READ, Updated(5, {}));
  }
  // A write beside the three reads: itemValues must stay 3, not become 4.
  AddDelta(update, 4, "AO:9", gateway::Delta::WROTE, Updated(5, {}));
  AddDelta(update, 4, "last_poll", gateway::Delta::READ,
           Updated(1766000000123, {{"actual_rate", Number(1012)}}));
  // The error text is what makes this cycle failed; its rate is still kept.
  AddDelta(update, 8, "last_poll", gateway::Delta::READ,
           Updated(1766000000456, {{"actual_rate", Number(1000)}, {"error", Text("timeout")}}));

  const UpdateDigest digest = DigestUpdate(update);
  EXPECT_EQ(digest.itemValues, 3u);
  ASSERT_EQ(digest.cycles.size(), 2u);
  EXPECT_EQ(digest.cycles[0],
            (CycleRecord{
                .thing = 4, .timestampMs = 1766000000123, .actualRateMs = 1012, .failed = false}));
  EXPECT_EQ(digest.cycles[1],
            (CycleRecord{
                .thing = 8, .timestampMs = 1766000000456, .actualRateMs = 1000, .failed = true}));
}

TEST(UpdateDigest, ACycleWithoutRateHasNone) {
  gateway::Update update;
  AddDelta(update, 2, "last_poll", gateway::Delta::READ, Updated(7, {{"actual_rate", Text("x")}}));
  // An unreadable payload still yields a cycle, with only its thing filled in.
  AddDelta(update, 3, "last_poll", gateway::Delta::READ, "not a ValueUpdated \xff\xff");
  const UpdateDigest digest = DigestUpdate(update);
  ASSERT_EQ(digest.cycles.size(), 2u);
  EXPECT_EQ(digest.cycles[0].actualRateMs, -1);
  EXPECT_EQ(digest.cycles[0].timestampMs, 7);
  EXPECT_EQ(digest.cycles[1], (CycleRecord{.thing = 3}));
}

gateway::Trigger TriggerOf(std::uint64_t thing, const std::string& name, const std::string& value) {
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(thing);
  trigger.mutable_id()->set_name(name);
  trigger.set_value(value);
  return trigger;
}

TEST(UpdateDigest, KeepsTheStatusOfStateTriggersOnly) {
  // The arrival time is the 99 passed in, not the payload's timestamp 3.
  const auto state =
      DigestTrigger(TriggerOf(12, "state", Updated(3, {{"status", Text("online")}})), 99);
  // Stops the test here on an empty result, which the next line would dereference.
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (StateRecord{.thing = 12, .arrivalMs = 99, .status = "online"}));

  // Each refusal breaks one condition: the trigger's name, the kind of the status, then the
  // payload itself.
  EXPECT_FALSE(DigestTrigger(TriggerOf(12, "alarm", Updated(3, {{"status", Text("on")}})), 99));
  EXPECT_FALSE(DigestTrigger(TriggerOf(12, "state", Updated(3, {{"status", Number(1)}})), 99));
  EXPECT_FALSE(DigestTrigger(TriggerOf(12, "state", "\xff\xff garbage"), 99));
}

}  // namespace
}  // namespace bench
