// StandInAgent: the agent's side of the gateway protocol, reduced to what tests of the stand-in
// gateway need. Every call is bounded by a deadline so that a broken test fails instead of
// hanging.
//
//   StandInAgent agent(server->Address());
//   agent.OpenStream();                        // metadata, then the hello ack
//   auto command = agent.ReadCommand();        // nothing once the gateway ended the stream
//   agent.SendAck(api::SUCCESS);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "gateway/gateway.pb.h"
#include "tools/gateway-sim/events.h"
#include "tools/gateway-sim/status_codes.h"

namespace gatewaysim::testing {

// The agent's identity as it sends it with every call.
Metadata AgentMetadata();

// PEM texts for a TLS channel.
struct ClientTls {
  std::string server_ca{};    // verifies the server's certificate
  std::string certificate{};  // the agent's own, for a server that asks for one; may be empty
  std::string key{};
};

class StandInAgent {
 public:
  // Plaintext without `tls`.
  explicit StandInAgent(const std::string& address, Metadata metadata = AgentMetadata(),
                        std::optional<ClientTls> tls = std::nullopt);
  ~StandInAgent();  // cancels an open stream

  // Opens ReceiveCommand, waiting for the gateway to listen; with `hello`, sends the hello ack.
  // False when the stream could not be opened or the hello not sent.
  bool OpenStream(bool hello = true);
  // The next command; nothing once the stream has ended.
  std::optional<gateway::AgentCommand> ReadCommand();
  bool SendAck(api::ResponseStatus status, const std::string& message = "");
  // Half-closes the stream: the agent sends nothing more.
  void CloseSending();
  void CancelStream();
  // The status the gateway ended the stream with; call after ReadCommand() gave nothing.
  RpcStatus FinishStream();

  RpcStatus SendValueUpdate(const gateway::Update& update);
  RpcStatus SendEventTrigger(const gateway::Trigger& trigger);
  RpcStatus SendActionResponse(const gateway::ActionResponse& response);
  RpcStatus SendAsyncCommandRequest(const gateway::CommandRequest& request);
  // Reads the answer to its end: the commands and the status the stream ended with.
  std::pair<std::vector<gateway::AgentCommand>, RpcStatus> SendSyncCommandRequest(
      const gateway::CommandRequest& request);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gatewaysim::testing
