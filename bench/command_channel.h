// Where the benchmarks send the agent its commands and find its acks: the stand-in gateway in
// this process, or the lean gateway's process.
//
//   std::unique_ptr<CommandChannel> channel = ChannelOf(*gatewayServer);
//   auto sent = channel->Send(ThingCommand(1));   auto ack = channel->WaitForAck(*sent, 60s);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "tools/gateway-sim/gateway_server.h"

namespace bench {

class CommandChannel {
 public:
  virtual ~CommandChannel() = default;

  // The current command stream's number once one numbered above `afterStream` is open.
  virtual base::Result<std::uint64_t> WaitForStream(std::chrono::milliseconds timeout,
                                                    std::uint64_t afterStream) = 0;
  // Writes a command on the current stream. From one thread at a time.
  virtual base::Result<gatewaysim::SentCommand> Send(const gateway::AgentCommand& command) = 0;
  // The ack of `sent` (command 0 is the hello); fails when its stream closes first. Only status
  // and message are filled in.
  virtual base::Result<gatewaysim::AckReceived> WaitForAck(const gatewaysim::SentCommand& sent,
                                                           std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<CommandChannel> ChannelOf(gatewaysim::GatewayServer& server);

}  // namespace bench
