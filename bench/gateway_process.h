// The lean gateway (bench-gateway) as a child process of the driver: it carries the driver's
// commands to the agent's stream, and feeds the ledger with what the gateway keeps of the
// agent's calls, read from its output on a thread of its own.
//
//   auto gateway = GatewayProcess::Start({.updateAnswerDelay = 0ms}, ledger);
//   ... agent dials (*gateway)->Address() ...
//   (*gateway)->CatchUp(60s);   // everything the gateway received until now is in the ledger
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "bench/command_channel.h"
#include "bench/gateway_wire.h"
#include "bench/ledger.h"

namespace bench {

struct GatewayProcessOptions {
  std::chrono::milliseconds updateAnswerDelay{0};
};

class GatewayProcess final : public CommandChannel {
 public:
  // Returns once the gateway listens. The ledger must outlive the process object.
  static base::Result<std::unique_ptr<GatewayProcess>> Start(const GatewayProcessOptions& options,
                                                             Ledger& ledger);
  // Closes the gateway's input, which stops it, and waits for it to exit.
  ~GatewayProcess() override;
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  std::string Address() const;
  pid_t Pid() const { return pid_; }

  base::Result<std::uint64_t> WaitForStream(std::chrono::milliseconds timeout,
                                            std::uint64_t afterStream) override;
  base::Result<gatewaysim::SentCommand> Send(const gateway::AgentCommand& command) override;
  base::Result<gatewaysim::AckReceived> WaitForAck(const gatewaysim::SentCommand& sent,
                                                   std::chrono::milliseconds timeout) override;

  // Waits until everything the gateway received before the call has reached the ledger.
  base::Error CatchUp(std::chrono::milliseconds timeout);

 private:
  GatewayProcess(pid_t pid, int input, int output, Ledger& ledger);
  void ReadOutput();
  // Applies one line's record; ledger reports are gathered in `reports`.
  void Apply(Record record, Ledger::Reports& reports);
  base::Error Write(const Request& request);

  const pid_t pid_;
  const int input_;   // the gateway's standard input
  const int output_;  // its standard output
  Ledger& ledger_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_:
  int port_ = 0;
  std::uint64_t stream_ = 0;        // the current stream, 0 when none
  std::uint64_t commandsSent_ = 0;  // on stream_
  std::map<std::pair<std::uint64_t, std::uint64_t>, AckRecord>
      acks_;  // unclaimed, by stream and command
  std::set<std::uint64_t> closed_;
  std::uint64_t syncs_ = 0;   // markers sent
  std::uint64_t synced_ = 0;  // the latest marker answered
  bool ended_ = false;        // the gateway's output ended
  std::string failure_;       // a malformed line, if any
  std::thread reader_;        // last: starts once the members above exist
};

}  // namespace bench
