// The connection supervisor's loop, its signal thread and its watcher of runtime errors.
#include "agentkit/rpc/runner.h"

#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <thread>

#include "agentkit/logger/log.h"
#include "agentkit/rpc/client.h"
#include "agentkit/rpc/credentials.h"
#include "agentkit/rpc/dial_log.h"
#include "agentkit/rpc/link_metrics.h"
#include "agentkit/rpc/service.h"
#include "agentkit/rpc/status.h"
#include "agentkit/utils/retry.h"
#include "agentkit/utils/thread_name.h"

namespace agentkit::rpc {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 30s;
constexpr auto kDialPause = 500ms;

// Shared by the blocking and the waiting side: sigtimedwait only takes signals reliably when they
// are blocked, so the two sets must be the same.
sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) sigaddset(&signals, signal);
  return signals;
}

// Which configuration file was read, and what in it the agent does not know.
void LogConfigurationSource(const agentconfig::Config& config) {
  if (config.ConfigFile.empty()) {
    logger::Info("No configuration file read");
    return;
  }
  logger::Info("Configuration file read", {{"path", config.ConfigFile}});
  if (!config.UnknownKeys.empty()) {
    logger::Warn("Unknown keys in the configuration file",
                 {{"path", config.ConfigFile},
                  {"keys", fmt::format("{}", fmt::join(config.UnknownKeys, ", "))}});
  }
}

Metadata AgentMetadata(const agentconfig::Config& config) {
  return {{"protocol_version", "v2.0.0"},
          {"type", config.Type},
          {"id", config.Id},
          {"token", config.Token},
          {"controller-id", config.ControllerId},
          {"controller-secret", config.ControllerSecret}};
}

// Opens a connection and waits until it is ready: a refused connection fails at once, an
// unreachable address when the dial deadline passes.
Result<std::shared_ptr<grpc::Channel>> Dial(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    const context::Context& ctx) {
  grpc::ChannelArguments args;
  // A ping after 180 seconds of silence and 30 more for its answer: a dead link is noticed after
  // about 210 seconds.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 180'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the client stops pinging an idle link after two pings.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A private subchannel: no reconnect back-off shared with the previous link's channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto channel = grpc::CreateCustomChannel(target, credentials, args);

  // Derived from `ctx`, so the wait ends on a stop as well as after kDialTimeout.
  auto [dialCtx, releaseDial] = context::WithTimeout(ctx, kDialTimeout);
  for (;;) {
    // The argument asks an idle channel to start connecting; without it nothing would trigger the
    // dial and the loop would run into the deadline.
    const grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return channel;
    // gRPC would go on reconnecting by itself after a transient failure. Giving up here leaves the
    // pace to the loop in connect, which dials again on a new channel.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return Fail(Error::Format(
          "connection error: desc = \"transport: error while dialing {}: connection failed\"",
          target));
    }
    if (dialCtx.Done()) return Fail(dialCtx.Err());
    // Short slices, so that a stop is noticed promptly.
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + 100ms);
  }
}

class client final : public baseagent::Runnable {
 public:
  client(agentconfig::Config config, RestartParameters restarts, logger::Writer logWriter)
      : agentConfig_(std::move(config)), restarts_(restarts), logWriter_(std::move(logWriter)) {}

  // Blocks until the agent is done. The logger is created before the two threads because they log
  // through it, and connect runs on the calling thread.
  void Run(std::shared_ptr<baseagent::BaseAgent> agent, const context::Context& parent) override {
    auto runtimeErrors = std::make_shared<ErrorQueue>(1);
    auto [mainCtx, cancelMain] = context::WithCancel(parent);
    if (logWriter_) {
      logger::CreateLogger(agentConfig_, logWriter_);
    } else {
      logger::CreateLogger(agentConfig_);
    }
    LogConfigurationSource(agentConfig_);

    std::jthread signals([mainCtx = mainCtx, cancelMain = cancelMain] {
      utils::NameThisThread("agent-signals");
      const sigset_t stop = StopSignals();
      // 200 milliseconds: the longest this thread takes to notice that the context was cancelled
      // elsewhere.
      const timespec slice{0, 200'000'000};
      while (!mainCtx.Done()) {
        // A positive result is a signal number; a timeout gives -1 and the loop checks the context
        // again.
        if (sigtimedwait(&stop, nullptr, &slice) > 0) cancelMain();
      }
    });
    std::jthread watcher([mainCtx = mainCtx, runtimeErrors] {
      utils::NameThisThread("agent-watcher");
      while (auto err = runtimeErrors->Pop(mainCtx)) {
        logger::Error("Runtime error", {{"error", *err}});
      }
      // From now on handlers log their errors themselves.
      runtimeErrors->Close();
      // Writes what was queued before the close. The main context is done by now, so the drain
      // waits on one that never ends.
      while (auto err = runtimeErrors->Pop(context::Context::Background())) {
        logger::Error("Runtime error", {{"error", *err}});
      }
    });

    if (Error err = connect(mainCtx, agent, runtimeErrors)) {
      logger::Error("Agent error", {{"error", err}});
    }
    // Needed when connect returns by itself, for example once retries are refused: the signal
    // thread would otherwise loop on and the join below would hang.
    cancelMain();
    signals.join();
    watcher.join();
    logger::Info("Exiting");
    // Last, after both threads have ended, so that their records are flushed too.
    logger::Flush();
  }

 private:
  // Returns an error for ends that no restart should follow: bad credentials, a failed agent
  // initialisation, a final answer from the gateway, or no retries left. A stop returns an empty
  // error.
  Error connect(const context::Context& mainCtx, const std::shared_ptr<baseagent::BaseAgent>& agent,
                const std::shared_ptr<ErrorQueue>& runtimeErrors) {
    auto restart = utils::NewRetryHandler(restarts_.maxRetries, restarts_.maxInterval,
                                          restarts_.initialInterval, restarts_.clock);
    const Metadata metadata = AgentMetadata(agentConfig_);
    // One service outlives all links; each new link is set as its client and taken out again when
    // it ends.
    auto service = std::make_shared<gatewayService>();
    const auto credentials = ChannelCredentialsFor(agentConfig_);
    if (!credentials) return credentials.error();
    if (agentConfig_.CaFile.empty() && !IsLoopbackAddress(agentConfig_.Gateway)) {
      logger::Warn("TLS is off: the token travels unencrypted to the gateway",
                   {{"gateway", agentConfig_.Gateway}});
    }
    // Outside the loop, since its counts must span successive dials.
    DialLog dials(restarts_.clock);
    try {
      while (!mainCtx.Done()) {
        dials.Attempt(agentConfig_.Gateway);
        auto channel = Dial(agentConfig_.Gateway, *credentials, mainCtx);
        if (!channel) {
          // A failed dial uses up no retry: the loop goes on dialling until it succeeds or is
          // stopped. Only links that were up and then ended are counted by `restart`.
          dials.Failed(channel.error());
          (void)mainCtx.WaitFor(kDialPause);
          continue;
        }
        dials.Connected(agentConfig_.Gateway);

        // A child of the main context: cancelling it ends this link alone, while a stop reaches
        // both.
        auto [linkCtx, cancelLink] = context::WithCancel(mainCtx);
        // Runs before this link is created, so the service has no client yet while the agent
        // initialises.
        if (agent->Initialize(linkCtx, service)) {
          if (Error closing = agent->Close()) {
            logger::Error("Error closing the agent", {{"error", closing}});
          }
          cancelLink();
          return Error::New("agent initialization failed, canceling");
        }
        logger::Debug("Establishing communication");

        // Declared outside the block because the link must be gone before the channel is released
        // and the agent closed, while its result is still needed after that.
        Error failure;
        {
          auto link = newGrpcClient(metadata, agent, *channel);
          service->SetClient(link);
          restart->Update();
          RecordLinkUp(true);
          failure = link->initialize(linkCtx, mainCtx, runtimeErrors);
          RecordLinkUp(false);
          if (failure) logger::Error("Gateway communication error", {{"error", failure}});
          // Order matters: the context is cancelled first so that work under it can end, then the
          // service lets go of the link, then the link shuts down, all before the agent is closed.
          cancelLink();
          // The agent holds the service, which held this link, which holds the agent.
          service->SetClient(nullptr);
          // No handler runs once the agent closes.
          link->Shutdown();
        }
        channel->reset();
        if (Error closing = agent->Close()) {
          logger::Error("Error closing the agent", {{"error", closing}});
        }

        const auto code = RpcCode(failure);
        // With these codes the loop ends and Run logs the failure; any other end of the link leads
        // to a restart.
        if (code == grpc::StatusCode::NOT_FOUND || code == grpc::StatusCode::FAILED_PRECONDITION) {
          return failure;
        }
        // Goes back to the loop condition, which ends the loop, so a stop neither uses up a retry
        // nor counts as a restart.
        if (mainCtx.Done()) continue;
        // Comes before WaitTime and Retries are read, so the record and the pause belong to this
        // retry.
        if (Error refused = restart->Retry()) return refused;
        RecordLinkRestart();
        logger::Warn("Restart", {{"backoff", restart->WaitTime()}, {"retry", restart->Retries()}});
        (void)mainCtx.WaitFor(restart->WaitTime());
      }
    } catch (const std::exception& fault) {
      // The try encloses the whole loop, so an exception ends it instead of leading to another
      // dial.
      logger::Error(fmt::format("Critical error: {}", fault.what()));
    }
    return Error();
  }

  const agentconfig::Config agentConfig_;
  const RestartParameters restarts_;
  const logger::Writer logWriter_;
};

}  // namespace

// To be called before other threads start: a new thread inherits the mask, and a stop signal
// reaching a thread that has not blocked it would end the process by default instead of waking the
// signal thread.
void BlockStopSignals() {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

std::shared_ptr<baseagent::Runnable> NewClient(agentconfig::Config config,
                                               RestartParameters restarts,
                                               logger::Writer logWriter) {
  return std::make_shared<client>(std::move(config), restarts, std::move(logWriter));
}

}  // namespace agentkit::rpc
