// Calls to the gateway with completion tokens; a failed call ends the current link.
#include "agentkit/link/service.h"

#include <grpcpp/alarm.h>

#include <mutex>
#include <thread>

#include "agentkit/link/client.h"
#include "agentkit/link/status.h"
#include "agentkit/link/token.h"
#include "agentkit/utils/timer.h"
#include "agentkit/values/to_value.h"
#include "base/thread_name.h"

namespace agentkit::link {
// Unary calls complete on one completion queue served by one thread: no thread per call. (gRPC's
// callback API was tried first; in 1.51 its shared completion queue crashed under reconnects.)
class GatewayService::CallQueue {
 public:
  // A call or an alarm in flight; Complete runs on the queue's thread and releases it. `ok` is
  // false for an alarm that was cancelled.
  struct Pending {
    virtual ~Pending() = default;
    virtual void Complete(bool ok) = 0;
  };

  CallQueue()
      : thread_([this] {
          base::NameThisThread("agent-calls");
          Serve();
        }) {}
  ~CallQueue() {
    // Pending calls still complete (their links have been cancelled), then Next() ends.
    queue_.Shutdown();
    thread_.join();
  }
  grpc::CompletionQueue* Queue() { return &queue_; }

 private:
  void Serve() {
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) static_cast<Pending*>(tag)->Complete(ok);
  }

  grpc::CompletionQueue queue_;
  std::thread thread_;
};

namespace {

using agentkit::WaitTokenPtr;

// Everything one unary call needs until its completion. It owns itself until then; the link's
// cancellation hook holds it only weakly.
template <typename Request>
struct UnaryCall final : GatewayService::CallQueue::Pending {
  void Complete(bool /*ok*/) override {
    const auto keep = std::move(self);
    const base::Error err = StatusError(status);
    token->Done(&response, err);
    if (!err) return;
    // A failed call ends the link that is current now.
    if (auto current = currentLink->load()) current->ReportFailure(err);
  }

  grpc::ClientContext context;
  Request request;
  api::Ack response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> reader;
  std::shared_ptr<link::Token> token;
  std::shared_ptr<GatewayService::CurrentLink> currentLink;
  std::shared_ptr<UnaryCall> self;
  base::CallbackRegistration cancelOnLinkEnd;
};

template <typename Request>
using Method = std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> (
    gateway::Gateway::Stub::*)(grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

template <typename Request>
WaitTokenPtr Call(const std::shared_ptr<GatewayService::CurrentLink>& currentLink,
                  grpc::CompletionQueue* queue, Method<Request> method, Request request) {
  const auto link = currentLink->load();
  if (!link) {
    auto token = link::NewToken(base::Context::Background());
    token->Done(nullptr, StatusError(grpc::StatusCode::UNAVAILABLE, "no gateway link"));
    return token;
  }
  auto call = std::make_shared<UnaryCall<Request>>();
  call->request = std::move(request);
  call->token = link::NewToken(link->LinkContext());
  call->currentLink = currentLink;
  link->PrepareContext(call->context);
  call->reader = (link->Stub().*method)(&call->context, call->request, queue);
  call->self = call;
  std::weak_ptr<UnaryCall<Request>> weakCall = call;
  call->cancelOnLinkEnd = link->LinkContext().OnCancel([weakCall] {
    if (auto pending = weakCall.lock()) pending->context.TryCancel();
  });
  call->reader->StartCall();
  call->reader->Finish(&call->response, &call->status,
                       static_cast<GatewayService::CallQueue::Pending*>(call.get()));
  return call->token;
}

// A callback due at a time, as an alarm on the call queue. The mutex makes dropping the handle
// wait for a callback that is running, so that the callback may use what its owner holds.
struct Alarm final : GatewayService::CallQueue::Pending {
  void Complete(bool ok) override {
    const auto keep = std::move(self);
    std::lock_guard lock(mu);
    if (ok && !dropped) callback();
  }
  // The handle's end: the callback will not run, or has run.
  void Drop() {
    std::lock_guard lock(mu);
    dropped = true;
    alarm.Cancel();
  }

  grpc::Alarm alarm;
  std::function<void()> callback;
  std::mutex mu;
  bool dropped = false;
  std::shared_ptr<Alarm> self;
};

}  // namespace

GatewayService::GatewayService() : calls_(std::make_unique<CallQueue>()) {}

std::shared_ptr<void> GatewayService::After(std::chrono::milliseconds delay,
                                            std::function<void()> callback) {
  auto alarm = std::make_shared<Alarm>();
  alarm->callback = std::move(callback);
  alarm->self = alarm;
  alarm->alarm.Set(calls_->Queue(), std::chrono::system_clock::now() + delay,
                   static_cast<CallQueue::Pending*>(alarm.get()));
  std::weak_ptr<Alarm> weak = alarm;
  return std::shared_ptr<void>(nullptr, [weak](void*) {
    if (auto pending = weak.lock()) pending->Drop();
  });
}

GatewayService::~GatewayService() = default;

gateway::Update ToUpdate(std::uint64_t thingId,
                         const std::vector<agentkit::values::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type) {
  // Built in place: a cycle's update carries a delta per item, and copying or re-allocating
  // per value is most of what reporting costs.
  gateway::Update update;
  update.mutable_deltas()->Reserve(static_cast<int>(deltas.size()));
  const std::int64_t now = utils::UnixMilli();
  api::ValueUpdated updated;
  for (const auto& delta : deltas) {
    if (delta.name.empty()) continue;
    // Reused across deltas: its value message stays allocated.
    updated.set_timestamp(delta.timestamp <= 0 ? now : delta.timestamp);
    if (auto value = values::ToValue(delta.value)) {
      updated.mutable_value()->Swap(&*value);
    } else {
      updated.clear_value();
    }
    gateway::Delta* added = update.add_deltas();
    added->mutable_id()->set_thingid(thingId);
    added->mutable_id()->set_name(delta.name);
    added->set_type(type);
    updated.SerializeToString(added->mutable_value());
  }
  return update;
}

gateway::Trigger ToTrigger(std::uint64_t thingId, const std::string& name, std::int64_t timestamp,
                           const values::NativeValue& value) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  if (auto converted = values::ToValue(value)) *updated.mutable_value() = std::move(*converted);
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(thingId);
  trigger.mutable_id()->set_name(name);
  updated.SerializeToString(trigger.mutable_value());
  return trigger;
}

WaitTokenPtr GatewayService::UpdateValue(const gateway::Update& update) {
  return SendUpdate(gateway::Update(update));
}

WaitTokenPtr GatewayService::SendUpdate(gateway::Update update) {
  if (update.deltas().empty()) {
    auto token = link::NewToken(base::Context::Background());
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    token->Done(&rejected, base::Error());
    return token;
  }
  return Call<gateway::Update>(gatewayClient_, calls_->Queue(),
                               &gateway::Gateway::Stub::PrepareAsyncSendValueUpdate,
                               std::move(update));
}

WaitTokenPtr GatewayService::UpdatePropertyValue(
    std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> deltas) {
  return SendUpdate(ToUpdate(thingId, deltas, gateway::Delta::READ));
}

WaitTokenPtr GatewayService::ConfirmPropertyWrite(
    std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> deltas) {
  return SendUpdate(ToUpdate(thingId, deltas, gateway::Delta::WROTE));
}

WaitTokenPtr GatewayService::UpdateThingState(std::uint64_t thingId,
                                              const values::ThingStatus& status,
                                              std::vector<values::StateOption> options) {
  const auto state = values::NewStateUpdate(status, options, utils::UnixMilli());
  return Call<gateway::Trigger>(gatewayClient_, calls_->Queue(),
                                &gateway::Gateway::Stub::PrepareAsyncSendEventTrigger,
                                ToTrigger(thingId, "state", state.timestamp, state.ToNative()));
}

WaitTokenPtr GatewayService::TriggerEvent(std::uint64_t thingId, const std::string& name,
                                          values::NativeValue value) {
  return Call<gateway::Trigger>(gatewayClient_, calls_->Queue(),
                                &gateway::Gateway::Stub::PrepareAsyncSendEventTrigger,
                                ToTrigger(thingId, name, utils::UnixMilli(), value));
}

WaitTokenPtr GatewayService::ResponseToAction(const gateway::ActionResponse& response) {
  return Call<gateway::ActionResponse>(gatewayClient_, calls_->Queue(),
                                       &gateway::Gateway::Stub::PrepareAsyncSendActionResponse,
                                       response);
}

WaitTokenPtr GatewayService::ASynchronousRequestCommand(const gateway::CommandRequest& request) {
  return Call<gateway::CommandRequest>(gatewayClient_, calls_->Queue(),
                                       &gateway::Gateway::Stub::PrepareAsyncSendAsyncCommandRequest,
                                       request);
}

namespace {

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

}  // namespace

base::Result<std::vector<gateway::AgentCommand>> GatewayService::SynchronousRequestCommand(
    const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) {
  const auto link = gatewayClient_->load();
  if (!link) return base::Fail(StatusError(grpc::StatusCode::UNAVAILABLE, "no gateway link"));

  grpc::ClientContext context;
  link->PrepareContext(context);
  // Bounded, so that a gateway that never ends its answer cannot hold up the command stream.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  auto cancelOnLinkEnd = link->LinkContext().OnCancel([&context] { context.TryCancel(); });
  auto reader = link->Stub().SendSyncCommandRequest(&context, request);

  std::vector<gateway::AgentCommand> collected;
  base::Error refusal;
  bool received = false;
  gateway::AgentCommand command;
  while (!refusal && reader->Read(&command)) {
    received = true;
    refusal = CollectAnswer(command, collected);
    command.Clear();
  }
  if (refusal) {
    context.TryCancel();
    (void)reader->Finish();
    return base::Fail(refusal);
  }

  const grpc::Status status = reader->Finish();
  if (status.ok() || link->LinkContext().Done()) return collected;
  const base::Error failure = StatusError(status);
  // Only a call that could not be made (the channel is down) tells of a broken link. A status
  // the gateway answered with (NOT_FOUND, UNIMPLEMENTED, PERMISSION_DENIED...) is this
  // request's failure alone, and the deadline is the caller's business.
  if (!received && status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    link->ReportFailure(failure);
  }
  return base::Fail(failure);
}

}  // namespace agentkit::link
