// Value updates with serialized ValueUpdated deltas.
#include "agentkit/values/update_builder.h"

#include "agentkit/utils/timer.h"

namespace agentkit::values {

// Reads the clock on each call, so deltas that must share one timestamp go through AddTimedDelta.
UpdateBuilder& UpdateBuilder::AddDelta(const api::ID& id, gateway::Delta::DeltaType typ,
                                       const google::protobuf::Value* val) {
  return AddTimedDelta(id, utils::UnixMilli(), typ, val);
}

UpdateBuilder& UpdateBuilder::AddTimedDelta(const api::ID& id, std::int64_t timestamp,
                                            gateway::Delta::DeltaType typ,
                                            const google::protobuf::Value* val) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  // The value is copied, so the caller keeps ownership of `val` and may free it after the call.
  if (val != nullptr) *updated.mutable_value() = *val;

  // The new delta belongs to `update_`, which anyone holding the pointer from Get() shares.
  gateway::Delta* delta = update_->add_deltas();
  *delta->mutable_id() = id;
  delta->set_type(typ);
  updated.SerializeToString(delta->mutable_value());
  return *this;
}

UpdateBuilder& UpdateBuilder::AppendSingleDelta(const gateway::Delta& delta) {
  *update_->add_deltas() = delta;
  return *this;
}

UpdateBuilder& UpdateBuilder::AppendMultiDelta(const std::vector<gateway::Delta>& deltas) {
  // Keeps the vector's order after the deltas already there; an empty vector changes nothing.
  for (const auto& delta : deltas) AppendSingleDelta(delta);
  return *this;
}

}  // namespace agentkit::values
