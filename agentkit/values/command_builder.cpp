// Command requests to the gateway.
#include "agentkit/values/command_builder.h"

namespace agentkit::values {

CommandBuilder& CommandBuilder::CreateCommand(std::uint64_t id, const std::string& name,
                                              gateway::CommandRequest::CommandType typ,
                                              const google::protobuf::Struct* val) {
  // A new message for each call leaves requests already handed out unchanged and carries nothing
  // over from the previous command.
  command_ = std::make_shared<gateway::CommandRequest>();
  command_->set_type(typ);
  // The name is stored inside the id, so thing 0 discards it too.
  if (id != 0) {
    command_->mutable_id()->set_thingid(id);
    command_->mutable_id()->set_name(name);
  }
  if (val != nullptr) val->SerializeToString(command_->mutable_payload());
  return *this;
}

}  // namespace agentkit::values
