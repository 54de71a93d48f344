// Decoding the few fields the ledger counts.
#include "bench/update_digest.h"

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace bench {
namespace {

// Reduces protobuf messages to the records the ledger counts. Deltas are told apart by name first
// and type second, and values are decoded only for last_poll and state. An undecodable last_poll
// still yields a cycle, while an undecodable state yields nothing.
constexpr char kLastPoll[] = "last_poll";
constexpr char kState[] = "state";

CycleRecord CycleOf(const gateway::Delta& delta) {
  CycleRecord cycle{.thing = delta.id().thingid()};
  api::ValueUpdated updated;
  // Undecodable: a cycle without time stamp or rate, as the stand-in gateway records it.
  if (!updated.ParseFromString(delta.value())) return cycle;
  cycle.timestampMs = updated.timestamp();
  const auto& fields = updated.value().struct_value().fields();
  // A missing or non-numeric rate leaves actualRateMs at its default.
  if (const auto rate = fields.find("actual_rate");
      rate != fields.end() && rate->second.has_number_value()) {
    cycle.actualRateMs = rate->second.number_value();
  }
  // The key's presence alone marks a failure, whatever its value.
  cycle.failed = fields.contains("error");
  return cycle;
}

}  // namespace

UpdateDigest DigestUpdate(const gateway::Update& update) {
  UpdateDigest digest;
  for (const gateway::Delta& delta : update.deltas()) {
    // Tested before the type, so a last_poll sent as READ is not also counted as an item.
    if (delta.id().name() == kLastPoll) {
      digest.cycles.push_back(CycleOf(delta));
    } else if (delta.type() == gateway::Delta::READ) {
      ++digest.itemValues;
    }
  }
  return digest;
}

std::optional<StateRecord> DigestTrigger(const gateway::Trigger& trigger, std::int64_t arrivalMs) {
  if (trigger.id().name() != kState) return std::nullopt;
  api::ValueUpdated updated;
  if (!updated.ParseFromString(trigger.value())) return std::nullopt;
  const auto& fields = updated.value().struct_value().fields();
  const auto status = fields.find("status");
  // A state without a textual status is dropped like an undecodable one.
  if (status == fields.end() || !status->second.has_string_value()) return std::nullopt;
  return StateRecord{.thing = trigger.id().thingid(),
                     .arrivalMs = arrivalMs,
                     .status = status->second.string_value()};
}

}  // namespace bench
