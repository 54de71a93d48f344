// The synchronous request's answer stream, read on the gateway thread.
#include "agentkit/link/sync_request.h"

#include <future>

#include "agentkit/link/status.h"

namespace agentkit::link {
namespace {

using Answer = base::Result<std::vector<gateway::AgentCommand>>;

// Takes one command of a synchronous answer into `collected`; a refusal ends the answer.
base::Error CollectAnswer(gateway::AgentCommand& command,
                          std::vector<gateway::AgentCommand>& collected) {
  const auto unsupported = [](const char* member) {
    return base::Error::Format("command type not supported: {} in a command answer", member);
  };
  using gateway::AgentCommand;
  switch (command.data_case()) {
    case AgentCommand::kThing:
    case AgentCommand::kProperty:
    case AgentCommand::kDelete:
    case AgentCommand::kWrite:
    case AgentCommand::kConfig:
      collected.push_back(std::move(command));
      return base::Error();
    case AgentCommand::kCommunicationStatus:
      if (command.communicationstatus().status() == gateway::ComState::ERROR) {
        return base::Error::New(command.communicationstatus().msg());
      }
      // The gateway starts its answer again.
      if (command.communicationstatus().status() == gateway::ComState::INITIALIZE) {
        collected.clear();
      }
      return base::Error();
    case AgentCommand::kAction:
      return unsupported("action");
    case AgentCommand::kWrites:
      return unsupported("writes");
    case AgentCommand::DATA_NOT_SET:
      return unsupported("no member");
  }
  return unsupported("no member");
}

// One request's stream, step by step on the gateway thread; it owns itself until its outcome.
struct AnswerStream final : GatewayThread::Completion {
  enum class Step { kStarting, kReading, kFinishing };

  void Start(grpc::CompletionQueue& queue) {
    // A link that has ended answers nothing, as a cancelled call would.
    if (!calls->Begin(inFlight)) return Settle(collected);
    reader = calls->Stub().PrepareAsyncSendSyncCommandRequest(&context, request, &queue);
    reader->StartCall(this);
  }

  void Complete(bool ok) override {
    switch (step) {
      case Step::kStarting:
        step = Step::kReading;
        return ok ? reader->Read(&command, this) : Finish();
      case Step::kReading:
        if (!ok) return Finish();
        received = true;
        refusal = CollectAnswer(command, collected);
        command.Clear();
        if (!refusal) return reader->Read(&command, this);
        context.TryCancel();
        return Finish();
      case Step::kFinishing:
        calls->End(inFlight);
        return Settle(Outcome());
    }
  }

  void Finish() {
    step = Step::kFinishing;
    reader->Finish(&status, this);
  }

  Answer Outcome() {
    if (refusal) return base::Fail(refusal);
    if (status.ok() || calls->Context().Done()) return collected;
    const base::Error failure = StatusError(status);
    // Only a call that could not be made (the channel is down) tells of a broken link. A status
    // the gateway answered with (NOT_FOUND, UNIMPLEMENTED, PERMISSION_DENIED...) is this
    // request's failure alone, and the deadline is the caller's business.
    if (!received && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      calls->ReportFailure(failure);
    }
    return base::Fail(failure);
  }

  void Settle(Answer answer) {
    const auto keep = std::move(self);
    outcome.set_value(std::move(answer));
  }

  Step step = Step::kStarting;
  gateway::CommandRequest request;
  grpc::ClientContext context;
  LinkCalls::InFlight inFlight{&context};
  std::unique_ptr<grpc::ClientAsyncReader<gateway::AgentCommand>> reader;
  gateway::AgentCommand command;
  std::vector<gateway::AgentCommand> collected;
  base::Error refusal;
  bool received = false;
  grpc::Status status;
  std::shared_ptr<LinkCalls> calls;
  std::promise<Answer> outcome;
  std::shared_ptr<AnswerStream> self;
};

}  // namespace

Answer RequestAnswer(GatewayThread& gateway, std::shared_ptr<LinkCalls> calls,
                     const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) {
  auto stream = std::make_shared<AnswerStream>();
  stream->request = request;
  stream->calls = std::move(calls);
  stream->calls->PrepareContext(stream->context);
  // Bounded, so that a gateway that never ends its answer cannot hold up the command stream.
  stream->context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  auto answer = stream->outcome.get_future();
  stream->self = stream;
  auto* raw = stream.get();
  if (!gateway.Post([raw](grpc::CompletionQueue& queue) { raw->Start(queue); })) {
    raw->Settle(base::Fail(ErrNoGatewayLink));
  }
  return answer.get();
}

}  // namespace agentkit::link
