// The command stream of one gateway link and the dispatch of commands to the agent.
#include "agentkit/link/client.h"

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
  // A type of its own, so that ReplayPendingActions can tell a thrown exception from an error the
  // handler returned. The text is copied because the exception is gone after the catch.
  explicit HandlerFault(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Handlers are the agent's code: a fault in one costs that command, never the stream.
template <typename Handler>
base::Error Contained(Handler&& handler) {
  // Runs on the handler and replay threads, where an exception leaving the thread function would
  // end the process.
  try {
    return handler();
  } catch (const std::exception& e) {
    return base::Error(std::make_shared<HandlerFault>(e.what()));
  } catch (...) {
    return base::Error(std::make_shared<HandlerFault>("unknown fault in a command handler"));
  }
}

}  // namespace

// Stands outside the unnamed namespaces because client.h declares it extern.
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
    // Listed instead of a default label, so that a compiler's switch warning can point out a
    // member added later.
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  return "none";
}
}  // namespace

// Passing communicationErrors_ to calls_ relies on the header declaring it first: members are
// initialised in declaration order. Nothing runs until Initialize.
GrpcClient::GrpcClient(Metadata metadata, std::shared_ptr<agentkit::BaseAgent> agent,
                       std::shared_ptr<grpc::Channel> channel,
                       std::shared_ptr<GatewayThread> gateway)
    : agent_(std::move(agent)),
      gateway_(std::move(gateway)),
      calls_(std::make_shared<LinkCalls>(std::move(metadata), std::move(channel),
                                         communicationErrors_)) {}

GrpcClient::~GrpcClient() { Shutdown(); }

// Runs again from the destructor after an explicit call; the joinable check and the emptied list
// keep a thread from being joined twice. It must not be called on the handler thread or a replay
// thread, which would then join itself.
void GrpcClient::Shutdown() {
  communicationErrors_->Close();
  cancelCalls_ = {};
  // The stream and the calls still open must not keep the handler waiting.
  calls_->CancelAll();
  commands_.Close();
  // Joined before replayThreads_ is touched: the handler thread fills and clears that list in
  // ReplayPendingActions without a lock.
  if (handlerThread_.joinable()) handlerThread_.join();
  // Null when Initialize never ran. The stream's callbacks hold a bare `this`, so the stream has
  // to finish before the members go.
  if (stream_) stream_->Finished().wait();
  // Threads are left here only when a replay was cut short. They use agent_, so they end before it
  // is released.
  for (auto& replay : replayThreads_) replay.join();
  replayThreads_.clear();
  // A call in flight may still hold this link; the agent must not end with it on that thread.
  agent_.reset();
}

// Initialize takes a single failure from this queue, so the first one decides and a failure that
// finds no room can be dropped.
void GrpcClient::ReportFailure(const base::Error& failure) {
  communicationErrors_->TryPush(failure);
}

// The contexts are set before the stream opens and the handler thread starts, because both are
// then read from other threads without a lock. The call returns with the handler thread possibly
// still running; Shutdown joins it.
base::Error GrpcClient::Initialize(const base::Context& linkCtx, const base::Context& agentCtx,
                                   std::shared_ptr<ErrorQueue> runtimeErrors) {
  grpcCtx_ = linkCtx;
  agentCtx_ = agentCtx;
  calls_->SetContext(linkCtx);
  // Captures calls_ and not `this`, so the callback doesn't depend on the link being alive.
  cancelCalls_ = grpcCtx_.OnCancel([calls = calls_] { calls->CancelAll(); });

  stream_ = CommandStream::Open(
      *gateway_, calls_,
      {.command = [this](WireMessage wire) { (void)commands_.TryPush(std::move(wire)); },
       .end = [this](base::Error failure) { ReportFailure(failure); }});
  // Started after stream_ is set, since HandleCommands uses it without a null check.
  handlerThread_ = std::jthread([this, runtimeErrors] {
    base::NameThisThread("agent-handler");
    HandleCommands(runtimeErrors);
  });
  auto failure = communicationErrors_->Pop(grpcCtx_);
  // Once the link context has ended, the stream's cancellation is no failure of the link.
  if (!failure || grpcCtx_.Done()) return base::Error();
  return *failure;
}

void GrpcClient::HandleCommands(const std::shared_ptr<ErrorQueue>& runtimeErrors) {
  logging::Debug("Gateway Handler started");
  while (!grpcCtx_.Done()) {
    auto wire = commands_.Pop(grpcCtx_);
    // A command taken just as the link context ends is dropped without an ack.
    if (!wire || grpcCtx_.Done()) break;
    // Reported before the handler runs, so that a slow command no longer counts as waiting in the
    // queue.
    stream_->Taken();
    Answer(*wire, runtimeErrors);
  }
  logging::Debug("Gateway Handler canceled");
}

// Sends one ack whatever happens: it starts as SUCCESS, and a decoding error, a returned error or
// a thrown exception turns it into FAILURE with the error's text.
void GrpcClient::Answer(const WireMessage& wire, const std::shared_ptr<ErrorQueue>& runtimeErrors) {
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
  stream_->Ack(std::move(ack));
}

void GrpcClient::ReportRuntimeError(const base::Error& err,
                                    const std::shared_ptr<ErrorQueue>& runtimeErrors) {
  // Once the watcher is gone nobody drains the queue: log the error here instead.
  if (!runtimeErrors || !runtimeErrors->Push(err, agentCtx_)) {
    logging::Error("Runtime error", {{"error", err}});
  }
}

// Reads and changes communicationStatus_ and pendingActions_ without a lock, so it must not run on
// two threads at once; the link itself calls it from the handler thread.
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
    // Each write is contained by itself, so one that fails or throws doesn't stop those after it.
    // With three writes and a fault in the second, all three are tried and the one ack carries the
    // failure.
    case AgentCommand::kWrites: {
      auto failures = utils::NewMultiError();
      for (const auto& write : command.writes().writes()) {
        failures->Append(Contained([&] { return agent_->HandleWrite(write); }));
      }
      return failures->Return();
    }
    case AgentCommand::kAction:
      // Before the first status arrives the field is ERROR, so actions go straight to the agent
      // until the gateway says INITIALIZE.
      if (communicationStatus_ == gateway::ComState::INITIALIZE)
        return HoldAction(command.action());
      return agent_->HandleAction(command.action());
    case AgentCommand::kConfig:
      // A configuration without a value and one whose value has no fields are different errors,
      // and neither reaches the agent.
      if (!command.config().has_value()) return utils::ErrConfigNotFound;
      if (command.config().value().fields().empty()) return utils::ErrConfigEmpty;
      return agent_->HandleConfiguration(command.config());
    case AgentCommand::kCommunicationStatus:
      return HandleComState(command);
    case AgentCommand::DATA_NOT_SET:
      break;
  }
  // Also reached by a member this build's schema doesn't know, which protobuf reports as not set.
  logging::Error("Command type not supported", {{"type", "none"}});
  return base::Error::New("command type not supported: the command has no member");
}

// Returning no error makes the ack a SUCCESS before the action has run, so its later result can't
// reach the gateway.
base::Error GrpcClient::HoldAction(const gateway::Action& action) {
  // An unset id would read as thing 0 and put the action in that thing's queue.
  if (!action.has_id()) {
    return base::Error::New("action without id: it cannot be held for a thing");
  }
  // The map creates a null pointer for a new thing, hence the check. The action is copied because
  // the command lives only as long as Answer.
  auto& queue = pendingActions_[action.id().thingid()];
  if (!queue) queue = utils::NewActionsQueue();
  queue->Append(std::make_shared<gateway::Action>(action));
  return base::Error();
}

// The status is stored first and stays even if the agent returns an error. If the agent throws,
// the replay is skipped and the held actions wait for the next READY. Otherwise the agent hears of
// READY before it gets them.
base::Error GrpcClient::HandleComState(const gateway::AgentCommand& command) {
  communicationStatus_ = command.communicationstatus().status();
  base::Error result = agent_->HandleComState(command.communicationstatus());
  if (communicationStatus_ == gateway::ComState::READY && !pendingActions_.empty()) {
    ReplayPendingActions();
  }
  return result;
}

// Gives each thing its own thread, so its actions keep their order while different things proceed
// side by side: three actions for one thing and one for another make two threads. The handler
// thread waits here meanwhile, so no later command overtakes a held action.
void GrpcClient::ReplayPendingActions() {
  logging::Debug("Processing pending actions");
  // Shared, because on shutdown this function returns while replay threads still use it.
  struct Progress {
    std::mutex mu;
    std::condition_variable done;
    std::size_t running = 0;
  };
  auto progress = std::make_shared<Progress>();
  // Set to the full count before a thread starts; counting up in the loop would let a quick thread
  // bring it to zero too early.
  progress->running = pendingActions_.size();

  for (auto& [thing, queue] : pendingActions_) {
    replayThreads_.emplace_back([this, queue = queue, progress] {
      base::NameThisThread("agent-replay");
      // Checked between actions: one under way is finished, the rest are given up when the agent
      // stops.
      while (!agentCtx_.Done()) {
        auto action = queue->Shift();
        if (!action) break;
        // Held actions were acknowledged when they arrived: only a fault is worth a record.
        const base::Error err = Contained([&] { return agent_->HandleAction(**action); });
        if (err.As<HandlerFault>() != nullptr) logging::Error("Runtime error", {{"error", err}});
      }
      // The count changes under the lock, so the waiter can't miss it between its test and falling
      // asleep.
      std::lock_guard lock(progress->mu);
      --progress->running;
      progress->done.notify_all();
    });
  }

  // The condition variable knows nothing of the context, so cancellation has to notify it. Taking
  // the lock closes the same gap as in the threads.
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
  // Emptied so that another READY doesn't start threads for things already served.
  pendingActions_.clear();
  logging::Debug("Processed pending actions");
}

std::shared_ptr<GrpcClient> NewGrpcClient(Metadata metadata,
                                          std::shared_ptr<agentkit::BaseAgent> agent,
                                          std::shared_ptr<grpc::Channel> channel,
                                          std::shared_ptr<GatewayThread> gateway) {
  return std::make_shared<GrpcClient>(std::move(metadata), std::move(agent), std::move(channel),
                                      std::move(gateway));
}

}  // namespace agentkit::link
