// SingleCommandBuilder: assembles a CommandRequest with its serialized Struct payload.
//
//   auto request = CommandBuilder()
//                      .CreateCommand(thingId, "AI:0x10", gateway::CommandRequest::UPDATE_PROPERTY,
//                                     payload.get())
//                      .Get();
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <memory>
#include <string>

#include "gateway/gateway.pb.h"

namespace agentkit::values {

class CommandBuilder {
 public:
  // Thing 0 gives a request without id; a null struct a request without payload.
  CommandBuilder& CreateCommand(std::uint64_t id, const std::string& name,
                                gateway::CommandRequest::CommandType typ,
                                const google::protobuf::Struct* val);
  // Nothing before the first CreateCommand.
  std::shared_ptr<gateway::CommandRequest> Get() const { return command_; }

 private:
  std::shared_ptr<gateway::CommandRequest> command_;
};

}  // namespace agentkit::values
