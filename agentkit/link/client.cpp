// The command stream of one gateway link and the dispatch of commands to the agent.
#include "agentkit/link/client.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>

#include "agentkit/link/link_metrics.h"
#include "agentkit/link/status.h"
#include "agentkit/logging/log.h"
#include "agentkit/utils/errors.h"
#include "agentkit/utils/fixed_errors.h"
#include "agentkit/values/utf8.h"
#include "base/thread_name.h"

namespace agentkit::link {
namespace {

// An exception thrown by a handler, turned into an error.
class HandlerFault final : public base::ErrorDetail {
 public:
  explicit HandlerFault(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Handlers are the agent's code: a fault in one costs that command, never the stream.
template <typename Handler>
base::Error Contained(Handler&& handler) {
  try {
    return handler();
  } catch (const std::exception& e) {
    return base::Error(std::make_shared<HandlerFault>(e.what()));
  } catch (...) {
    return base::Error(std::make_shared<HandlerFault>("unknown fault in a command handler"));
  }
}

// How long a stream whose Read failed may take to deliver the gateway's status.
constexpr auto kFinishGrace = std::chrono::seconds(1);

}  // namespace

const base::Error ErrUndecodableCommand = base::Error::New(
    "the gateway sent a command that cannot be decoded: it is no encoding of a command");

namespace {

// The command's member, as the commands metric names it.
std::string_view CommandType(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      return "thing";
    case gateway::AgentCommand::kConfig:
      return "config";
    case gateway::AgentCommand::kProperty:
      return "property";
    case gateway::AgentCommand::kWrite:
      return "write";
    case gateway::AgentCommand::kWrites:
      return "writes";
    case gateway::AgentCommand::kDelete:
      return "delete";
    case gateway::AgentCommand::kAction:
      return "action";
    case gateway::AgentCommand::kCommunicationStatus:
      return "communication_status";
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return "none";
}

// The command stream's method, opened by hand so that commands arrive as bytes (WireMessage).
constexpr const char* kReceiveCommand = "/gateway.Gateway/ReceiveCommand";
const base::Error ErrStreamWithoutStatus =
    base::Error::New("the gateway's command stream stopped without a status; it is abandoned");
}  // namespace

GrpcClient::GrpcClient(Metadata metadata, std::shared_ptr<agentkit::BaseAgent> agent,
                       std::shared_ptr<grpc::Channel> channel, Scheduler after)
    : metadata_(std::move(metadata)),
      agent_(std::move(agent)),
      channel_(std::move(channel)),
      stub_(channel_ ? gateway::Gateway::NewStub(channel_) : nullptr),
      after_(std::move(after)) {}

GrpcClient::~GrpcClient() { Shutdown(); }

void GrpcClient::Shutdown() {
  communicationErrors_->Close();
  cancelStream_ = {};
  streamContext_.TryCancel();  // a stream still open must not keep its thread blocked
  if (streamThread_.joinable()) streamThread_.join();
  for (auto& replay : replayThreads_) replay.join();
  replayThreads_.clear();
  // A call in flight may still hold this link; the agent must not end with it on that thread.
  agent_.reset();
}

void GrpcClient::PrepareContext(grpc::ClientContext& context) const {
  for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
  context.set_wait_for_ready(false);
}

void GrpcClient::ReportFailure(const base::Error& failure) {
  communicationErrors_->TryPush(failure);
}

base::Error GrpcClient::Initialize(const base::Context& linkCtx, const base::Context& agentCtx,
                                   std::shared_ptr<ErrorQueue> runtimeErrors) {
  grpcCtx_ = linkCtx;
  agentCtx_ = agentCtx;

  PrepareContext(streamContext_);
  stream_ = std::unique_ptr<grpc::ClientReaderWriter<api::Ack, WireMessage>>(
      grpc::internal::ClientReaderWriterFactory<api::Ack, WireMessage>::Create(
          channel_.get(),
          grpc::internal::RpcMethod(kReceiveCommand, grpc::internal::RpcMethod::BIDI_STREAMING,
                                    channel_),
          &streamContext_));
  cancelStream_ = grpcCtx_.OnCancel([this] { streamContext_.TryCancel(); });

  api::Ack hello;
  hello.set_status(api::SUCCESS);
  if (!stream_->Write(hello)) {
    // A write on a refused stream only says "failed"; the status says why. A link ended while
    // the hello was on its way is no failure.
    const base::Error failure = StatusError(stream_->Finish(), true);
    return grpcCtx_.Done() ? base::Error() : failure;
  }

  streamThread_ = std::jthread([this, runtimeErrors] {
    base::NameThisThread("agent-stream");
    HandleStream(runtimeErrors);
  });
  auto failure = communicationErrors_->Pop(grpcCtx_);
  // Once the link context has ended, the stream's cancellation is no failure of the link.
  if (!failure || grpcCtx_.Done()) return base::Error();
  return *failure;
}

void GrpcClient::HandleStream(std::shared_ptr<ErrorQueue> runtimeErrors) {
  logging::Debug("Gateway Handler started");
  while (!grpcCtx_.Done()) {
    WireMessage wire;
    if (!stream_->Read(&wire)) break;

    api::Ack ack;
    ack.set_status(api::SUCCESS);
    gateway::AgentCommand command;
    const bool decoded = values::ParseWithValidText(wire.bytes, command);
    base::Error err =
        decoded ? Contained([&] { return HandleCommand(command); }) : ErrUndecodableCommand;
    RecordCommand(decoded ? CommandType(command) : "undecodable", !err);
    if (err) {
      ack.set_status(api::FAILURE);
      // The text may quote what the gateway sent; the ack carries valid UTF-8 only.
      ack.set_msg(values::ValidUtf8(err.Text()));
      ReportRuntimeError(err, runtimeErrors);
    }
    if (!stream_->Write(ack)) break;
  }
  ReportFailure(FinishStream());
  logging::Debug("Gateway Handler canceled");
}

base::Error GrpcClient::FinishStream() {
  // Read fails when the gateway ended the stream, and also when gRPC could not take a message
  // off it; the stream is still open then, and Finish would wait for the gateway's status for
  // ever.
  std::atomic<bool> abandoned = false;
  auto grace = after_(kFinishGrace, [&] {
    abandoned = true;
    streamContext_.TryCancel();
  });
  const grpc::Status status = stream_->Finish();
  grace.reset();
  if (abandoned && !grpcCtx_.Done()) return ErrStreamWithoutStatus;
  return StatusError(status, true);
}

void GrpcClient::ReportRuntimeError(const base::Error& err,
                                    const std::shared_ptr<ErrorQueue>& runtimeErrors) {
  // Once the watcher is gone nobody drains the queue: log the error here instead.
  if (!runtimeErrors || !runtimeErrors->Push(err, agentCtx_)) {
    logging::Error("Runtime error", {{"error", err}});
  }
}

base::Error GrpcClient::HandleCommand(const gateway::AgentCommand& command) {
  using gateway::AgentCommand;
  switch (command.data_case()) {
    case AgentCommand::kThing:
      return agent_->HandleThing(command.thing());
    case AgentCommand::kProperty:
      return agent_->HandleProperty(command.property());
    case AgentCommand::kDelete:
      return agent_->HandleDelete(command.delete_());
    case AgentCommand::kWrite:
      return agent_->HandleWrite(command.write());
    case AgentCommand::kWrites: {
      auto failures = utils::NewMultiError();
      for (const auto& write : command.writes().writes()) {
        failures->Append(Contained([&] { return agent_->HandleWrite(write); }));
      }
      return failures->Return();
    }
    case AgentCommand::kAction:
      if (communicationStatus_ == gateway::ComState::INITIALIZE)
        return HoldAction(command.action());
      return agent_->HandleAction(command.action());
    case AgentCommand::kConfig:
      if (!command.config().has_value()) return utils::ErrConfigNotFound;
      if (command.config().value().fields().empty()) return utils::ErrConfigEmpty;
      return agent_->HandleConfiguration(command.config());
    case AgentCommand::kCommunicationStatus:
      return HandleComState(command);
    case AgentCommand::DATA_NOT_SET:
      break;
  }
  logging::Error("Command type not supported", {{"type", "none"}});
  return base::Error::New("command type not supported: the command has no member");
}

base::Error GrpcClient::HoldAction(const gateway::Action& action) {
  if (!action.has_id()) {
    return base::Error::New("action without id: it cannot be held for a thing");
  }
  auto& queue = pendingActions_[action.id().thingid()];
  if (!queue) queue = utils::NewActionsQueue();
  queue->Append(std::make_shared<gateway::Action>(action));
  return base::Error();
}

base::Error GrpcClient::HandleComState(const gateway::AgentCommand& command) {
  communicationStatus_ = command.communicationstatus().status();
  base::Error result = agent_->HandleComState(command.communicationstatus());
  if (communicationStatus_ == gateway::ComState::READY && !pendingActions_.empty()) {
    ReplayPendingActions();
  }
  return result;
}

void GrpcClient::ReplayPendingActions() {
  logging::Debug("Processing pending actions");
  struct Progress {
    std::mutex mu;
    std::condition_variable done;
    std::size_t running = 0;
  };
  auto progress = std::make_shared<Progress>();
  progress->running = pendingActions_.size();

  for (auto& [thing, queue] : pendingActions_) {
    replayThreads_.emplace_back([this, queue = queue, progress] {
      base::NameThisThread("agent-replay");
      while (!agentCtx_.Done()) {
        auto action = queue->Shift();
        if (!action) break;
        // Held actions were acknowledged when they arrived: only a fault is worth a record.
        const base::Error err = Contained([&] { return agent_->HandleAction(**action); });
        if (err.As<HandlerFault>() != nullptr) logging::Error("Runtime error", {{"error", err}});
      }
      std::lock_guard lock(progress->mu);
      --progress->running;
      progress->done.notify_all();
    });
  }

  auto wake = agentCtx_.OnCancel([progress] {
    std::lock_guard lock(progress->mu);
    progress->done.notify_all();
  });
  std::unique_lock lock(progress->mu);
  progress->done.wait(lock, [&] { return progress->running == 0 || agentCtx_.Done(); });
  if (progress->running != 0) return;  // shutting down: the replay threads are joined later
  lock.unlock();
  for (auto& replay : replayThreads_) replay.join();
  replayThreads_.clear();
  pendingActions_.clear();
  logging::Debug("Processed pending actions");
}

std::shared_ptr<GrpcClient> NewGrpcClient(Metadata metadata,
                                          std::shared_ptr<agentkit::BaseAgent> agent,
                                          std::shared_ptr<grpc::Channel> channel, Scheduler after) {
  return std::make_shared<GrpcClient>(std::move(metadata), std::move(agent), std::move(channel),
                                      std::move(after));
}

}  // namespace agentkit::link
