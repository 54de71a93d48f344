// The synchronous command request: the request goes out on the gateway thread, which reads the
// gateway's answer stream to its end, while the caller waits for the outcome.
//
//   auto answer = RequestAnswer(gateway, link->Calls(), request, 5s);   // never on the gateway
//   thread
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "agentkit/link/gateway_thread.h"
#include "agentkit/link/link_calls.h"
#include "base/error.h"
#include "gateway/gateway.pb.h"

namespace agentkit::link {

// The commands of the answer, from its last INITIALIZE marker on; fails when the gateway refuses
// (an ERROR marker, a member an answer cannot carry) or the call fails. A call that could not be
// made at all ends the link. `timeout` bounds the whole answer.
base::Result<std::vector<gateway::AgentCommand>> RequestAnswer(
    GatewayThread& gateway, std::shared_ptr<LinkCalls> calls,
    const gateway::CommandRequest& request, std::chrono::nanoseconds timeout);

}  // namespace agentkit::link
