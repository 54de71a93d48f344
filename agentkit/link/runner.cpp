// The connection supervisor's loop, its signal thread and its watcher of runtime errors.
#include "agentkit/link/runner.h"

#include <fmt/ranges.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <thread>

#include "agentkit/link/client.h"
#include "agentkit/link/credentials.h"
#include "agentkit/link/dial_log.h"
#include "agentkit/link/gateway_thread.h"
#include "agentkit/link/link_metrics.h"
#include "agentkit/link/service.h"
#include "agentkit/link/status.h"
#include "agentkit/logging/log.h"
#include "agentkit/utils/retry.h"
#include "base/thread_name.h"

namespace agentkit::link {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialTimeout = 30s;
const base::Error ErrDialTimedOut = base::Error::New("context deadline exceeded");
constexpr auto kDialPause = 500ms;

sigset_t StopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGABRT}) sigaddset(&signals, signal);
  return signals;
}

// A thread that sleeps in sigwait until a stop signal arrives, then cancels `cancelMain`. It is
// created with the stop signals blocked, whatever the caller's mask, so that StopSignalThread's
// wake-up is always held for sigwait and never reaches another thread.
std::jthread StartSignalThread(base::CancelFunc cancelMain) {
  const sigset_t stop = StopSignals();
  sigset_t callers{};
  pthread_sigmask(SIG_BLOCK, &stop, &callers);
  std::jthread thread([cancelMain = std::move(cancelMain), stop] {
    base::NameThisThread("agent-signals");
    int signal = 0;
    sigwait(&stop, &signal);
    cancelMain();
  });
  pthread_sigmask(SIG_SETMASK, &callers, nullptr);
  return thread;
}

// Ends the signal thread, if a signal has not ended it already.
void StopSignalThread(std::jthread& thread) {
  pthread_kill(thread.native_handle(), SIGTERM);
  thread.join();
}

// Which configuration file was read, and what in it the agent does not know.
void LogConfigurationSource(const config::Config& config) {
  if (config.configFile.empty()) {
    logging::Info("No configuration file read");
    return;
  }
  logging::Info("Configuration file read", {{"path", config.configFile}});
  if (!config.unknownKeys.empty()) {
    logging::Warn("Unknown keys in the configuration file",
                  {{"path", config.configFile},
                   {"keys", fmt::format("{}", fmt::join(config.unknownKeys, ", "))}});
  }
}

Metadata AgentMetadata(const config::Config& config) {
  return {{"protocol_version", "v2.0.0"},
          {"type", config.type},
          {"id", config.id},
          {"token", config.token},
          {"controller-id", config.controllerId},
          {"controller-secret", config.controllerSecret}};
}

// Opens a connection and waits until it is ready: a refused connection fails at once, an
// unreachable address when the dial deadline passes.
base::Result<std::shared_ptr<grpc::Channel>> Dial(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    const base::Context& ctx) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 180'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 30'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Without this the client stops pinging an idle link after two pings.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A private subchannel: no reconnect back-off shared with the previous link's channel.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Calls are never retried: the retry layer only kept a copy of every update in flight.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  auto channel = grpc::CreateCustomChannel(target, credentials, args);

  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(true);
    if (state == GRPC_CHANNEL_READY) return channel;
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return base::Fail(base::Error::Format(
          "connection error: desc = \"transport: error while dialing {}: connection failed\"",
          target));
    }
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail(ErrDialTimedOut);
    // Short slices, so that a stop is noticed promptly.
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + 100ms);
  }
}

// The gateway thread and the service that every link of the process uses.
struct LinkParts {
  std::shared_ptr<GatewayThread> gateway;
  std::shared_ptr<GatewayService> service;
};

class Supervisor final : public agentkit::Runnable {
 public:
  Supervisor(config::Config config, RestartParameters restarts, logging::Writer logWriter)
      : agentConfig_(std::move(config)), restarts_(restarts), logWriter_(std::move(logWriter)) {}

  void Serve(std::shared_ptr<agentkit::BaseAgent> agent, const base::Context& parent) override {
    auto runtimeErrors = std::make_shared<ErrorQueue>(1);
    auto [mainCtx, cancelMain] = base::WithCancel(parent);
    if (logWriter_) {
      logging::CreateLogger(agentConfig_, logWriter_);
    } else {
      logging::CreateLogger(agentConfig_);
    }
    LogConfigurationSource(agentConfig_);

    std::jthread signals = StartSignalThread(cancelMain);
    std::jthread watcher([mainCtx = mainCtx, runtimeErrors] {
      base::NameThisThread("agent-watcher");
      while (auto err = runtimeErrors->Pop(mainCtx)) {
        logging::Error("Runtime error", {{"error", *err}});
      }
      // From now on handlers log their errors themselves.
      runtimeErrors->Close();
      while (auto err = runtimeErrors->Pop(base::Context::Background())) {
        logging::Error("Runtime error", {{"error", *err}});
      }
    });

    if (base::Error err = Connect(mainCtx, agent, runtimeErrors)) {
      logging::Error("Agent error", {{"error", err}});
    }
    cancelMain();
    StopSignalThread(signals);
    watcher.join();
    logging::Info("Exiting");
    logging::Flush();
  }

 private:
  base::Error Connect(const base::Context& mainCtx,
                      const std::shared_ptr<agentkit::BaseAgent>& agent,
                      const std::shared_ptr<ErrorQueue>& runtimeErrors) {
    auto restart = utils::NewRetryHandler(restarts_.maxRetries, restarts_.maxInterval,
                                          restarts_.initialInterval, restarts_.clock);
    const Metadata metadata = AgentMetadata(agentConfig_);
    // Outlives every link and the service: each link ends before the next one dials.
    const auto gateway = std::make_shared<GatewayThread>();
    auto service = std::make_shared<GatewayService>(gateway);
    const auto credentials = ChannelCredentialsFor(agentConfig_);
    if (!credentials) return credentials.error();
    if (agentConfig_.caFile.empty() && !IsLoopbackAddress(agentConfig_.gateway)) {
      logging::Warn("TLS is off: the token travels unencrypted to the gateway",
                    {{"gateway", agentConfig_.gateway}});
    }
    DialLog dials(restarts_.clock);
    try {
      while (!mainCtx.Done()) {
        dials.Attempt(agentConfig_.gateway);
        auto channel = Dial(agentConfig_.gateway, *credentials, mainCtx);
        if (!channel) {
          dials.Failed(channel.error());
          (void)mainCtx.WaitFor(kDialPause);
          continue;
        }
        dials.Connected(agentConfig_.gateway);

        const auto served = ServeLink(mainCtx, agent, {gateway, service}, std::move(*channel),
                                      metadata, runtimeErrors, *restart);
        if (!served) return served.error();
        const base::Error failure = *served;

        const auto code = RpcCode(failure);
        if (code == grpc::StatusCode::NOT_FOUND || code == grpc::StatusCode::FAILED_PRECONDITION) {
          return failure;
        }
        if (mainCtx.Done()) continue;
        if (base::Error refused = restart->Retry()) return refused;
        RecordLinkRestart();
        logging::Warn("Restart", {{"backoff", restart->WaitTime()}, {"retry", restart->Retries()}});
        (void)mainCtx.WaitFor(restart->WaitTime());
      }
    } catch (const std::exception& fault) {
      logging::Error(fmt::format("Critical error: {}", fault.what()));
    }
    return base::Error();
  }

  // One link over a ready channel: initialises the agent on it, runs the command stream until
  // the link fails or the process stops, then closes the agent. Returns the link's failure;
  // fails when the agent cannot be initialised, which the process does not recover from.
  base::Result<base::Error> ServeLink(
      const base::Context& mainCtx, const std::shared_ptr<agentkit::BaseAgent>& agent,
      const LinkParts& parts, std::shared_ptr<grpc::Channel> channel, const Metadata& metadata,
      const std::shared_ptr<ErrorQueue>& runtimeErrors, utils::RetryHandler& restart) {
    auto [linkCtx, cancelLink] = base::WithCancel(mainCtx);
    const auto& service = parts.service;
    if (agent->Initialize(linkCtx, service)) {
      CloseAgent(*agent);
      cancelLink();
      return base::Fail(base::Error::New("agent initialization failed, canceling"));
    }
    logging::Debug("Establishing communication");

    base::Error failure;
    {
      auto link = NewGrpcClient(metadata, agent, channel, parts.gateway);
      service->SetLink(link);
      restart.Update();
      RecordLinkUp(true);
      failure = link->Initialize(linkCtx, mainCtx, runtimeErrors);
      RecordLinkUp(false);
      if (failure) logging::Error("Gateway communication error", {{"error", failure}});
      cancelLink();
      // The agent holds the service, which held this link, which holds the agent.
      service->SetLink(nullptr);
      // No handler runs once the agent closes.
      link->Shutdown();
    }
    channel.reset();
    CloseAgent(*agent);
    return failure;
  }

  static void CloseAgent(agentkit::BaseAgent& agent) {
    if (base::Error closing = agent.Close()) {
      logging::Error("Error closing the agent", {{"error", closing}});
    }
  }

  const config::Config agentConfig_;
  const RestartParameters restarts_;
  const logging::Writer logWriter_;
};

}  // namespace

void BlockStopSignals() {
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

std::shared_ptr<agentkit::Runnable> NewSupervisor(config::Config config, RestartParameters restarts,
                                                  logging::Writer logWriter) {
  return std::make_shared<Supervisor>(std::move(config), restarts, std::move(logWriter));
}

}  // namespace agentkit::link
