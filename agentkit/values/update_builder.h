// UpdateBuilder: assembles a value Update, each delta's value serialized as a ValueUpdated.
//
//   auto builder = UpdateBuilder();
//   builder.AddDelta(id, gateway::Delta::READ, &value).AddTimedDelta(id2, ts, gateway::Delta::READ,
//   nullptr); std::shared_ptr<gateway::Update> update = builder.Get();   // shared: later calls
//   change it
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.pb.h"

namespace agentkit::values {

class UpdateBuilder {
 public:
  UpdateBuilder() : update_(std::make_shared<gateway::Update>()) {}

  // Stamped with the current time; a null value leaves the ValueUpdated without a value.
  UpdateBuilder& AddDelta(const api::ID& id, gateway::Delta::DeltaType typ,
                          const google::protobuf::Value* val);
  UpdateBuilder& AddTimedDelta(const api::ID& id, std::int64_t timestamp,
                               gateway::Delta::DeltaType typ, const google::protobuf::Value* val);
  // Appended as they are: nothing is encoded.
  UpdateBuilder& AppendSingleDelta(const gateway::Delta& delta);
  UpdateBuilder& AppendMultiDelta(const std::vector<gateway::Delta>& deltas);

  int Count() const { return update_->deltas_size(); }
  std::shared_ptr<gateway::Update> Get() const { return update_; }

 private:
  std::shared_ptr<gateway::Update> update_;
};

}  // namespace agentkit::values
