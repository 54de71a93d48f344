// GrpcClient: the agent's end of one gateway link. It opens the command stream, sends the hello
// ack, hands every command to the agent on its own thread, answers each with one ack, holds
// actions while the gateway initialises, and reports the link's first failure.
//
//   auto link = NewGrpcClient(metadata, agent, channel, after);
//   Error failure = link->Initialize(linkCtx, mainCtx, runtimeErrors);  // blocks while the link
//   lives
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentkit/base_agent.h"
#include "agentkit/link/wire_message.h"
#include "agentkit/utils/actions.h"
#include "agentkit/utils/bounded_queue.h"
#include "base/context.h"
#include "gateway/gateway.grpc.pb.h"

namespace agentkit::link {

using Metadata = std::vector<std::pair<std::string, std::string>>;
using ErrorQueue = utils::BoundedQueue<base::Error>;
// Runs a callback once a delay has passed, unless the returned handle is dropped first
// (GatewayService::After).
using Scheduler =
    std::function<std::shared_ptr<void>(std::chrono::milliseconds, std::function<void()>)>;

// The ack's text for a command from the gateway that is no encoding of a command at all.
extern const base::Error ErrUndecodableCommand;

class GrpcClient {
 public:
  GrpcClient(Metadata metadata, std::shared_ptr<agentkit::BaseAgent> agent,
             std::shared_ptr<grpc::Channel> channel, Scheduler after);
  ~GrpcClient();  // Shutdown()s

  // Joins the stream and replay threads and lets go of the agent; the link context must have
  // ended. The owner calls it: a call in flight may hold the last reference to the link, and
  // neither the link's threads nor the agent may end on that call's thread.
  void Shutdown();

  // Opens the stream, sends the hello ack, starts the stream thread and waits until the link
  // context ends (no error) or the link reports its first failure (that failure).
  base::Error Initialize(const base::Context& linkCtx, const base::Context& agentCtx,
                         std::shared_ptr<ErrorQueue> runtimeErrors);

  // Dispatches one command to the agent.
  base::Error HandleCommand(const gateway::AgentCommand& command);

  // For calls made on this link: the agent metadata, no waiting for a connection.
  void PrepareContext(grpc::ClientContext& context) const;
  gateway::Gateway::Stub& Stub() { return *stub_; }
  const base::Context& LinkContext() const { return grpcCtx_; }
  // Ends the link with this failure, unless it already has one; never waits.
  void ReportFailure(const base::Error& failure);

 private:
  void HandleStream(std::shared_ptr<ErrorQueue> runtimeErrors);
  base::Error FinishStream();
  base::Error HandleComState(const gateway::AgentCommand& command);
  base::Error HoldAction(const gateway::Action& action);
  void ReplayPendingActions();
  void ReportRuntimeError(const base::Error& err, const std::shared_ptr<ErrorQueue>& runtimeErrors);

  const Metadata metadata_;
  std::shared_ptr<agentkit::BaseAgent> agent_;  // let go of by Shutdown()
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<gateway::Gateway::Stub> stub_;
  const Scheduler after_;

  base::Context grpcCtx_ = base::Context::Background();
  base::Context agentCtx_ = base::Context::Background();
  std::shared_ptr<ErrorQueue> communicationErrors_ = std::make_shared<ErrorQueue>(3);
  std::map<std::uint64_t, std::shared_ptr<utils::ActionsQueue>> pendingActions_;
  gateway::ComState::ComStatus communicationStatus_ = gateway::ComState::ERROR;

  grpc::ClientContext streamContext_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, WireMessage>> stream_;
  base::CallbackRegistration cancelStream_;
  std::jthread streamThread_;
  std::vector<std::jthread> replayThreads_;
};

std::shared_ptr<GrpcClient> NewGrpcClient(Metadata metadata,
                                          std::shared_ptr<agentkit::BaseAgent> agent,
                                          std::shared_ptr<grpc::Channel> channel, Scheduler after);

}  // namespace agentkit::link
