// Calls to the gateway with completion tokens; a failed call ends the current link.
#include "agentkit/rpc/service.h"

#include "agentkit/builders/update_builder.h"
#include "agentkit/protoutils/to_value.h"
#include "agentkit/rpc/client.h"
#include "agentkit/rpc/status.h"
#include "agentkit/token/token.h"
#include "agentkit/utils/timer.h"

namespace agentkit::rpc {
namespace {

using baseagent::WaitTokenPtr;

// Everything one unary call needs until its completion. Shared with the link's cancellation
// hook, so that a cancellation in progress keeps the call's context alive.
template <typename Request>
struct UnaryCall {
  // gRPC gets the context, request and response by address and uses them until the call completes,
  // so they live together in one heap object that never moves.
  grpc::ClientContext context;
  Request request;
  api::Ack response;
  std::shared_ptr<token::Token> token;
  context::CallbackRegistration cancelOnLinkEnd;
};

// Spelling out the parameter types picks the callback overload of a unary stub method. Each such
// method must answer with an Ack to fit here.
template <typename Request>
using Method = void (gateway::Gateway::Stub::async_interface::*)(grpc::ClientContext*,
                                                                 const Request*, api::Ack*,
                                                                 std::function<void(grpc::Status)>);

// Starts one unary call and returns its token without waiting. The completion callback completes
// that token and, on failure, tells the service. Without a link nothing is sent and the token
// comes back already completed with UNAVAILABLE, so callers always get a token and need no null
// check.
template <typename Request>
WaitTokenPtr Call(const std::shared_ptr<gatewayService>& service,
                  const std::shared_ptr<grpcClient>& link, Method<Request> method,
                  Request request) {
  if (!link) {
    auto token = token::NewToken(context::Context::Background());
    token->Done(nullptr, StatusError(grpc::StatusCode::UNAVAILABLE, "no gateway link"));
    return token;
  }
  auto call = std::make_shared<UnaryCall<Request>>();
  call->request = std::move(request);
  // Tied to the link's context, unlike the background token above, which is finished before anyone
  // sees it.
  call->token = token::NewToken(link->LinkContext());
  link->PrepareContext(call->context);
  // The registration is stored in the call itself, so a strong pointer in the hook would form a
  // cycle and could keep the call alive after its completion.
  std::weak_ptr<UnaryCall<Request>> weakCall = call;
  call->cancelOnLinkEnd = link->LinkContext().OnCancel([weakCall] {
    if (auto pending = weakCall.lock()) pending->context.TryCancel();
  });

  // Taken before the call is moved into the callback below. Argument evaluation order is
  // unspecified, so reading through `call` in the same expression could hit a null pointer, and
  // the return needs the token after the move.
  auto token = call->token;
  auto* context = &call->context;
  auto* requestPtr = &call->request;
  auto* response = &call->response;
  (link->Stub().async()->*method)(
      context, requestPtr, response,
      [call = std::move(call), weakService = std::weak_ptr(service)](grpc::Status status) mutable {
        // Released at the end of this callback, which gRPC allows; the cancellation hook may
        // still hold it for a moment.
        const auto self = std::move(call);
        const Error err = StatusError(status);
        // The response belongs to this call, so the pointer is good only while `self` lives. It is
        // passed on failure too, together with the error.
        self->token->Done(&self->response, err);
        if (!err) return;
        // A weak pointer, so that a pending call does not prolong the service's life. If the
        // service has gone, the failure reaches the token alone.
        if (auto owner = weakService.lock()) owner->ReportCallFailure(err);
      });
  return token;
}

}  // namespace

// Loads the link once, so that the null check and the call see the same object.
void gatewayService::ReportCallFailure(const Error& err) {
  if (auto current = gatewayClient_.load()) current->ReportFailure(err);
}

// Turns property deltas into one update in which every delta has the same type. Unnamed deltas are
// skipped, so the result can be empty even when the input is not; UpdateValue answers that case.
gateway::Update ToUpdate(std::uint64_t thingId, const std::vector<baseagent::PropertyDelta>& deltas,
                         gateway::Delta::DeltaType type) {
  auto builder = builders::UpdateBuilder();
  for (const auto& delta : deltas) {
    if (delta.Name.empty()) continue;
    const auto value = protoutils::ToValue(delta.Value);
    // Null when the value has no protocol form. Otherwise it points into `value`, which lasts only
    // for this iteration.
    const google::protobuf::Value* valuePtr = value ? &*value : nullptr;
    api::ID id;
    id.set_thingid(thingId);
    id.set_name(delta.Name);
    // Zero or a negative number means the delta carries no time of its own: 0 goes to AddDelta,
    // 1500 to AddTimedDelta.
    if (delta.Timestamp <= 0) {
      builder.AddDelta(id, type, valuePtr);
    } else {
      builder.AddTimedDelta(id, delta.Timestamp, type, valuePtr);
    }
  }
  return *builder.Get();
}

// Wraps the value twice: value and time go into a ValueUpdated, whose serialized bytes become the
// trigger's value. The receiver has to parse those bytes as a ValueUpdated.
gateway::Trigger toTrigger(std::uint64_t thingId, const std::string& name, std::int64_t timestamp,
                           const protoutils::NativeValue& value) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  // A value that cannot be converted leaves the field unset; the trigger still goes out with its
  // timestamp.
  if (auto converted = protoutils::ToValue(value)) *updated.mutable_value() = std::move(*converted);
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(thingId);
  trigger.mutable_id()->set_name(name);
  // Comes after all setters on `updated`, because later changes would not reach the bytes.
  updated.SerializeToString(trigger.mutable_value());
  return trigger;
}

// An update without deltas never reaches the link. Its token completes with a REJECTED ack and no
// error, so a waiter must look at the ack's status as well as the error.
WaitTokenPtr gatewayService::UpdateValue(const gateway::Update& update) {
  if (update.deltas().empty()) {
    auto token = token::NewToken(context::Context::Background());
    api::Ack rejected;
    rejected.set_status(api::REJECTED);
    rejected.set_msg("no deltas to transmit");
    token->Done(&rejected, Error());
    return token;
  }
  // shared_from_this needs the service to be owned by a shared_ptr; this holds for every call made
  // here.
  return Call<gateway::Update>(shared_from_this(), gatewayClient_.load(),
                               &gateway::Gateway::Stub::async_interface::SendValueUpdate, update);
}

WaitTokenPtr gatewayService::UpdatePropertyValue(std::uint64_t thingId,
                                                 std::vector<baseagent::PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::READ));
}

WaitTokenPtr gatewayService::ConfirmPropertyWrite(std::uint64_t thingId,
                                                  std::vector<baseagent::PropertyDelta> deltas) {
  return UpdateValue(ToUpdate(thingId, deltas, gateway::Delta::WROTE));
}

WaitTokenPtr gatewayService::UpdateThingState(std::uint64_t thingId,
                                              const thingstate::ThingStatus& status,
                                              std::vector<thingstate::StateOption> options) {
  // One clock reading serves the state and the trigger. The options run inside NewStateUpdate, so
  // a reason they set is already in the value sent.
  const auto state = thingstate::NewStateUpdate(status, options, utils::UnixMilli());
  return Call<gateway::Trigger>(shared_from_this(), gatewayClient_.load(),
                                &gateway::Gateway::Stub::async_interface::SendEventTrigger,
                                toTrigger(thingId, "state", state.Timestamp, state.ToNative()));
}

// Uses the same gateway method as UpdateThingState, which sends its trigger under the name
// "state"; an event of that name differs only in its value.
WaitTokenPtr gatewayService::TriggerEvent(std::uint64_t thingId, const std::string& name,
                                          protoutils::NativeValue value) {
  return Call<gateway::Trigger>(shared_from_this(), gatewayClient_.load(),
                                &gateway::Gateway::Stub::async_interface::SendEventTrigger,
                                toTrigger(thingId, name, utils::UnixMilli(), value));
}

WaitTokenPtr gatewayService::ResponseToAction(const gateway::ActionResponse& response) {
  return Call<gateway::ActionResponse>(shared_from_this(), gatewayClient_.load(),
                                       &gateway::Gateway::Stub::async_interface::SendActionResponse,
                                       response);
}

WaitTokenPtr gatewayService::ASynchronousRequestCommand(const gateway::CommandRequest& request) {
  return Call<gateway::CommandRequest>(
      shared_from_this(), gatewayClient_.load(),
      &gateway::Gateway::Stub::async_interface::SendAsyncCommandRequest, request);
}

// Reads the gateway's answer stream to its end on the caller's thread. A refused answer yields
// only the error, never the commands collected before it, and does not report the link as failed.
Result<std::vector<gateway::AgentCommand>> gatewayService::SynchronousRequestCommand(
    const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) {
  const auto link = gatewayClient_.load();
  if (!link) return Fail(StatusError(grpc::StatusCode::UNAVAILABLE, "no gateway link"));

  grpc::ClientContext context;
  link->PrepareContext(context);
  // Bounded, so that a gateway that never ends its answer cannot hold up the command stream.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
  // Declared after the context it refers to, so it is destroyed first.
  auto cancelOnLinkEnd = link->LinkContext().OnCancel([&context] { context.TryCancel(); });
  auto reader = link->Stub().SendSyncCommandRequest(&context, request);

  const auto unsupported = [](const char* member) {
    return Error::Format("command type not supported: {} in a command answer", member);
  };
  std::vector<gateway::AgentCommand> collected;
  Error refusal;
  bool received = false;
  gateway::AgentCommand command;
  while (!refusal && reader->Read(&command)) {
    // Set for any message, status messages included: it shows that the gateway did answer, which
    // decides below whether a failure counts against the link.
    received = true;
    using gateway::AgentCommand;
    switch (command.data_case()) {
      case AgentCommand::kThing:
      case AgentCommand::kProperty:
      case AgentCommand::kDelete:
      case AgentCommand::kWrite:
      case AgentCommand::kConfig:
        collected.push_back(std::move(command));
        break;
      case AgentCommand::kCommunicationStatus:
        switch (command.communicationstatus().status()) {
          case gateway::ComState::ERROR:
            refusal = Error::New(command.communicationstatus().msg());
            break;
          case gateway::ComState::INITIALIZE:
            // Starts the answer afresh: a thing, then INITIALIZE, then a property returns the
            // property alone.
            collected.clear();
            break;
          default:
            break;
        }
        break;
      case AgentCommand::kAction:
        // One unsupported member refuses the whole answer, even after supported commands.
        refusal = unsupported("action");
        break;
      case AgentCommand::kWrites:
        refusal = unsupported("writes");
        break;
      case AgentCommand::DATA_NOT_SET:
        refusal = unsupported("no member");
        break;
    }
    // The command may have been moved from, so it is reset before the next Read reuses it.
    command.Clear();
  }
  if (refusal) {
    // The gateway may still be sending. Cancelling first lets Finish return without waiting for
    // the rest of the stream.
    context.TryCancel();
    (void)reader->Finish();
    return Fail(refusal);
  }

  const grpc::Status status = reader->Finish();
  // Once the link's context is done, the commands collected so far are returned instead of the
  // status error.
  if (status.ok() || link->LinkContext().Done()) return collected;
  const Error failure = StatusError(status);
  // A failure before any answer means the request could not be made: the link is broken. The
  // deadline is the caller's business only.
  if (!received && status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
    link->ReportFailure(failure);
  }
  return Fail(failure);
}

}  // namespace agentkit::rpc
