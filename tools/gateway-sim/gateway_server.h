// GatewayServer: the stand-in gateway as an embeddable gRPC server. It serves the agent's command
// stream and calls, records everything that arrives as Events, and lets a test, the scenario
// player or the command line drive the conversation.
//
//   auto server = GatewayServer::Start({.listen = "127.0.0.1:0"});      // port 0: any free port
//   GatewayServer::Start({.listen = "127.0.0.1:0", .tls = {.certificate = "c.pem", .key =
//   "k.pem"}}); auto stream = (*server)->WaitForStream(30s);                          // the agent
//   dialled in auto ack = (*server)->Execute(ThingCommand(1), 10s);                  // send, await
//   its ack auto online = (*server)->WaitFor(IsState(1, "online"), 10s);
//   (*server)->RefuseStreams({5, "unknown agent"}, RefusalScope::kNewAndCurrent);  // NOT_FOUND
//
// Every operation is thread-safe. Only the newest open stream is current: commands go there.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tools/gateway-sim/events.h"
#include "tools/gateway-sim/status_codes.h"
#include "tools/gateway-sim/tls_files.h"

namespace gateway {
class AgentCommand;
}

namespace gatewaysim {

// Fixed errors of the waiting operations, compared by identity.
extern const base::Error ErrWaitTimedOut;   // "timed out"
extern const base::Error ErrServerStopped;  // "gateway-sim stopped"
extern const base::Error ErrNoStream;       // "no command stream is open"

struct ServerOptions {
  std::string listen = "127.0.0.1:9090";  // host:port; port 0 picks a free port
  // Events kept for Events() and WaitFor(); the oldest go first. 0 keeps every event. Counting
  // is not affected.
  std::size_t history_limit = 0;
  // Serves TLS when set, plaintext otherwise; with a client CA, clients without a certificate it
  // signed are refused during the handshake.
  TlsFiles tls{};
  // Lets a successor listen on the same address while this server still does, so that a test
  // restarts a gateway without ever giving its port away. Off: a busy port is an error.
  bool share_port = false;
  // How long value updates wait for their answer, as with a slow gateway; 0 answers at once.
  std::chrono::milliseconds update_answer_delay{0};
};

// A command written on a stream: command numbers count from 1 per stream.
struct SentCommand {
  std::uint64_t stream = 0;
  std::uint64_t command = 0;
  std::uint64_t sequence = 0;  // of its CommandSent event; acks are looked for after it
};

enum class RefusalScope { kNewStreams, kCurrentStream, kNewAndCurrent };

// Makes calls of one method (or of every method but ReceiveCommand) fail with a status.
struct CallFault {
  RpcStatus status{};
  std::optional<Method> method{};  // none: every call
  std::optional<int> times{};      // none: until ClearCallFaults()
};

class GatewayServer {
 public:
  // Listens at once; fails when a TLS file is unusable (see ReadTls) or the address cannot be
  // bound.
  static base::Result<std::unique_ptr<GatewayServer>> Start(const ServerOptions& options);
  ~GatewayServer();  // Stop()s
  GatewayServer(const GatewayServer&) = delete;
  GatewayServer& operator=(const GatewayServer&) = delete;

  int Port() const;
  std::string Address() const;  // host:port with the bound port

  // Ends every open stream with UNAVAILABLE, stops listening, and wakes every waiter with
  // ErrServerStopped. Returns once gRPC has let go of every call. Idempotent.
  void Stop();
  // Whether Stop() has finished: from then on no event is recorded.
  bool Stopped() const;

  // The current stream once one with a number above `after_stream` is open.
  base::Result<StreamOpened> WaitForStream(std::chrono::milliseconds timeout,
                                           std::uint64_t after_stream = 0);
  // The current stream's number, 0 when none is open.
  std::uint64_t CurrentStream() const;

  // Writes a command on the current stream (ErrNoStream without one).
  base::Result<SentCommand> Send(const gateway::AgentCommand& command);
  // The ack answering `sent` (command 0 is the hello); fails when its stream closes first.
  base::Result<AckReceived> WaitForAck(const SentCommand& sent, std::chrono::milliseconds timeout);
  // Send() and WaitForAck().
  base::Result<AckReceived> Execute(const gateway::AgentCommand& command,
                                    std::chrono::milliseconds timeout);

  // Ends the current stream with `status` (OK by default), as a gateway that hangs up.
  [[nodiscard]] base::Error EndStream(const RpcStatus& status = {});
  // Answers streams with `status` instead of serving them: new ones until AcceptStreams(), and
  // the current one at once. Refused streams are recorded and never become current.
  void RefuseStreams(const RpcStatus& status, RefusalScope scope);
  void AcceptStreams();

  // Faults apply in the order injected; ReceiveCommand is refused with RefuseStreams instead.
  [[nodiscard]] base::Error InjectCallFault(const CallFault& fault);
  void ClearCallFaults();

  // The sequence number of the newest event; 0 before the first.
  std::uint64_t LastSequence() const;
  // The first event after sequence number `after` that matches, waiting for it if needed.
  base::Result<Event> WaitFor(const EventPredicate& predicate, std::chrono::milliseconds timeout,
                              std::uint64_t after = 0);
  // The kept events after sequence number `after`.
  std::vector<Event> Events(std::uint64_t after = 0) const;
  // Like Events(), but waits until there is at least one or Stopped().
  std::vector<Event> WaitForEvents(std::uint64_t after, std::chrono::milliseconds timeout) const;

  // How many events of a kind arrived since the start; lock-free.
  template <typename Kind>
  std::uint64_t Count() const {
    return CountOf(KindIndex<Kind>::value);
  }

 private:
  class Impl;
  explicit GatewayServer(std::unique_ptr<Impl> impl);
  std::uint64_t CountOf(std::size_t kind) const;

  std::unique_ptr<Impl> impl_;
};

// Predicates for WaitFor(). An empty name matches any name.
EventPredicate IsValue(std::uint64_t thing, const std::string& name = "");
EventPredicate IsState(std::uint64_t thing, const std::string& status = "");
EventPredicate IsActionResponse(std::uint64_t thing, const std::string& action_id = "");
EventPredicate IsStreamClosed(std::uint64_t stream);

}  // namespace gatewaysim
