// Calls to the gateway with completion tokens, completed on the gateway thread; a failed call
// ends its link.
#include "agentkit/link/service.h"

#include <future>

#include "agentkit/link/client.h"
#include "agentkit/link/gateway_thread.h"
#include "agentkit/link/status.h"
#include "agentkit/link/sync_request.h"
#include "agentkit/link/token.h"
#include "agentkit/utils/timer.h"
#include "agentkit/values/to_value.h"

namespace agentkit::link {

const base::Error ErrNoGatewayLink = StatusError(grpc::StatusCode::UNAVAILABLE, "no gateway link");

namespace {

using agentkit::WaitTokenPtr;

// What gRPC holds for a unary call until its answer, besides the request: the call's arena and
// state and its HTTP/2 stream (measured: about 16 KiB an update with a fleet's updates in
// flight). It counts towards the bytes in flight.
constexpr std::int64_t kCallOverhead = 16 * 1024;

const base::Error ErrLinkEnded =
    StatusError(grpc::StatusCode::CANCELLED, "the link to the gateway has ended");

WaitTokenPtr Unavailable() {
  auto token = link::NewToken(base::Context::Background());
  token->Done(nullptr, ErrNoGatewayLink);
  return token;
}

template <typename Request>
using Method = std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> (
    gateway::Gateway::Stub::*)(grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

// Everything one unary call needs until its completion. It owns itself from its start until
// then.
template <typename Request>
struct UnaryCall final : GatewayThread::Completion {
  void Start(grpc::CompletionQueue& queue) {
    if (!calls->Begin(inFlight)) return Settle(ErrLinkEnded);
    started = true;
    reader = (calls->Stub().*method)(&context, request, &queue);
    reader->StartCall();
    reader->Finish(&response, &status, static_cast<GatewayThread::Completion*>(this));
  }
  void Complete(bool /*ok*/) override {
    calls->End(inFlight);
    const base::Error err = StatusError(status);
    // A failed call ends its link.
    if (err) calls->ReportFailure(err);
    Settle(err);
  }
  void Settle(const base::Error& err) {
    const auto keep = std::move(self);
    bytesInFlight->Remove(bytes);
    token->Done(started ? &response : nullptr, err);
  }

  Method<Request> method = nullptr;
  Request request;
  grpc::ClientContext context;
  LinkCalls::InFlight inFlight{&context};
  api::Ack response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> reader;
  std::shared_ptr<LinkCalls> calls;
  std::shared_ptr<link::Token> token;
  std::shared_ptr<BytesInFlight> bytesInFlight;
  std::int64_t bytes = 0;
  bool started = false;
  std::shared_ptr<UnaryCall> self;
};

}  // namespace

template <typename Request, typename StartMethod>
WaitTokenPtr GatewayService::Call(StartMethod method, Request request) {
  const auto link = gatewayClient_->load();
  if (!link) return Unavailable();
  auto call = std::make_shared<UnaryCall<Request>>();
  call->method = method;
  call->bytes = static_cast<std::int64_t>(request.ByteSizeLong()) + kCallOverhead;
  call->request = std::move(request);
  call->calls = link->Calls();
  call->token = link::NewToken(call->calls->Context());
  call->calls->PrepareContext(call->context);
  call->bytesInFlight = bytesInFlight_;
  bytesInFlight_->Add(call->bytes);
  call->self = call;
  // Started here, on the caller's thread, completed on the gateway thread's queue. Handing
  // every start to the gateway thread made that one thread the agent's bottleneck: with
  // 10,000 updates a second it took three quarters of a core of the two, and cycles came late;
  // started by the callers, the starts run on every core.
  auto token = call->token;
  call->Start(gateway_->Queue());
  return token;
}

GatewayService::GatewayService(std::shared_ptr<GatewayThread> gateway,
                               std::int64_t bytesInFlightLimit)
    : gateway_(std::move(gateway)),
      bytesInFlight_(std::make_shared<BytesInFlight>(bytesInFlightLimit)) {}

bool GatewayService::Congested() const { return bytesInFlight_->Full(); }

void GatewayService::WhenRoom(std::function<bool()> wake) {
  bytesInFlight_->WhenRoom(std::move(wake));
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
  return Call<gateway::Update>(&gateway::Gateway::Stub::PrepareAsyncSendValueUpdate,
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
  return Call<gateway::Trigger>(&gateway::Gateway::Stub::PrepareAsyncSendEventTrigger,
                                ToTrigger(thingId, "state", state.timestamp, state.ToNative()));
}

WaitTokenPtr GatewayService::TriggerEvent(std::uint64_t thingId, const std::string& name,
                                          values::NativeValue value) {
  return Call<gateway::Trigger>(&gateway::Gateway::Stub::PrepareAsyncSendEventTrigger,
                                ToTrigger(thingId, name, utils::UnixMilli(), value));
}

WaitTokenPtr GatewayService::ResponseToAction(const gateway::ActionResponse& response) {
  return Call<gateway::ActionResponse>(&gateway::Gateway::Stub::PrepareAsyncSendActionResponse,
                                       response);
}

WaitTokenPtr GatewayService::ASynchronousRequestCommand(const gateway::CommandRequest& request) {
  return Call<gateway::CommandRequest>(&gateway::Gateway::Stub::PrepareAsyncSendAsyncCommandRequest,
                                       request);
}

base::Result<std::vector<gateway::AgentCommand>> GatewayService::SynchronousRequestCommand(
    const gateway::CommandRequest& request, std::chrono::nanoseconds timeout) {
  const auto link = gatewayClient_->load();
  if (!link) return base::Fail(ErrNoGatewayLink);
  return RequestAnswer(*gateway_, link->Calls(), request, timeout);
}

}  // namespace agentkit::link
