// GrpcClient: the agent's end of one gateway link. Its command stream runs on the gateway thread;
// every command is handed to the agent on the link's handler thread, one at a time in arrival
// order, and answered with one ack. It holds actions while the gateway initialises, and reports
// the link's first failure.
//
//   auto link = NewGrpcClient(metadata, agent, channel, gatewayThread);
//   Error failure = link->Initialize(linkCtx, mainCtx, runtimeErrors);  // blocks while the link
//   lives
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentkit/base_agent.h"
#include "agentkit/link/command_stream.h"
#include "agentkit/link/gateway_thread.h"
#include "agentkit/link/link_calls.h"
#include "agentkit/link/wire_message.h"
#include "agentkit/utils/actions.h"
#include "agentkit/utils/bounded_queue.h"
#include "base/context.h"
#include "gateway/gateway.grpc.pb.h"

namespace agentkit::link {

// The ack's text for a command from the gateway that is no encoding of a command at all.
extern const base::Error ErrUndecodableCommand;

class GrpcClient {
 public:
  GrpcClient(Metadata metadata, std::shared_ptr<agentkit::BaseAgent> agent,
             std::shared_ptr<grpc::Channel> channel, std::shared_ptr<GatewayThread> gateway);
  ~GrpcClient();  // Shutdown()s

  // Cancels what is in flight on the link, waits for the stream's end, joins the handler and
  // replay threads and lets go of the agent. The owner calls it, never the gateway thread.
  void Shutdown();

  // Opens the stream, which sends the hello ack, starts the handler thread and waits until the
  // link context ends (no error) or the link reports its first failure (that failure).
  base::Error Initialize(const base::Context& linkCtx, const base::Context& agentCtx,
                         std::shared_ptr<ErrorQueue> runtimeErrors);

  // Dispatches one command to the agent.
  base::Error HandleCommand(const gateway::AgentCommand& command);

  // What calls made on this link share.
  const std::shared_ptr<LinkCalls>& Calls() const { return calls_; }
  const base::Context& LinkContext() const { return grpcCtx_; }
  // Ends the link with this failure, unless it already has one; never waits.
  void ReportFailure(const base::Error& failure);

 private:
  void HandleCommands(const std::shared_ptr<ErrorQueue>& runtimeErrors);
  void Answer(const WireMessage& wire, const std::shared_ptr<ErrorQueue>& runtimeErrors);
  base::Error HandleComState(const gateway::AgentCommand& command);
  base::Error HoldAction(const gateway::Action& action);
  void ReplayPendingActions();
  void ReportRuntimeError(const base::Error& err, const std::shared_ptr<ErrorQueue>& runtimeErrors);

  std::shared_ptr<agentkit::BaseAgent> agent_;  // let go of by Shutdown()
  const std::shared_ptr<GatewayThread> gateway_;
  const std::shared_ptr<ErrorQueue> communicationErrors_ = std::make_shared<ErrorQueue>(3);
  const std::shared_ptr<LinkCalls> calls_;

  base::Context grpcCtx_ = base::Context::Background();
  base::Context agentCtx_ = base::Context::Background();
  std::map<std::uint64_t, std::shared_ptr<utils::ActionsQueue>> pendingActions_;
  gateway::ComState::ComStatus communicationStatus_ = gateway::ComState::ERROR;

  std::shared_ptr<CommandStream> stream_;
  // Read ahead by the stream, which bounds how many wait here.
  utils::BoundedQueue<WireMessage> commands_{1024};
  base::CallbackRegistration cancelCalls_;
  std::jthread handlerThread_;
  std::vector<std::jthread> replayThreads_;
};

std::shared_ptr<GrpcClient> NewGrpcClient(Metadata metadata,
                                          std::shared_ptr<agentkit::BaseAgent> agent,
                                          std::shared_ptr<grpc::Channel> channel,
                                          std::shared_ptr<GatewayThread> gateway);

}  // namespace agentkit::link
