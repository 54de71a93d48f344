// The stand-in gateway as a command channel.
#include "bench/command_channel.h"

namespace bench {
namespace {

// Forwards each call to a GatewayServer in this process, so that benchmarks can use it through the
// CommandChannel interface. Of an opened stream it passes on just the number; errors go back to
// the caller as they are.
class ServerChannel final : public CommandChannel {
 public:
  explicit ServerChannel(gatewaysim::GatewayServer& server) : server_(server) {}

  base::Result<std::uint64_t> WaitForStream(std::chrono::milliseconds timeout,
                                            std::uint64_t afterStream) override {
    auto opened = server_.WaitForStream(timeout, afterStream);
    if (!opened) return base::Fail(opened.error());
    return opened->stream;
  }
  base::Result<gatewaysim::SentCommand> Send(const gateway::AgentCommand& command) override {
    return server_.Send(command);
  }
  base::Result<gatewaysim::AckReceived> WaitForAck(const gatewaysim::SentCommand& sent,
                                                   std::chrono::milliseconds timeout) override {
    return server_.WaitForAck(sent, timeout);
  }

 private:
  gatewaysim::GatewayServer& server_;
};

}  // namespace

// The channel holds a reference and does not own the server, which must outlive it.
std::unique_ptr<CommandChannel> ChannelOf(gatewaysim::GatewayServer& server) {
  return std::make_unique<ServerChannel>(server);
}

}  // namespace bench
