// The agent's side of the gateway protocol for tests, on gRPC's synchronous client API.
#include "tools/gateway-sim/stand_in_agent.h"

#include <grpcpp/grpcpp.h>

#include <chrono>

#include "gateway/gateway.grpc.pb.h"

namespace gatewaysim::testing {
namespace {

// Limits each call outside the command stream. The stream gets more time below, because it stays
// open across many commands and other calls.
constexpr auto kCallDeadline = std::chrono::seconds(30);
constexpr auto kStreamDeadline = std::chrono::seconds(120);

// gRPC's status enum has the canonical numbers, so the cast gives a code that StatusCodeName() can
// look up.
RpcStatus FromGrpc(const grpc::Status& status) {
  return {static_cast<int>(status.error_code()), status.error_message()};
}

// With an empty key and certificate the client presents none of its own and only verifies the
// server.
std::shared_ptr<grpc::ChannelCredentials> Credentials(const std::optional<ClientTls>& tls) {
  if (!tls) return grpc::InsecureChannelCredentials();
  return grpc::SslCredentials({.pem_root_certs = tls->server_ca,
                               .pem_private_key = tls->key,
                               .pem_cert_chain = tls->certificate});
}

}  // namespace

// gRPC requires metadata keys in lower case, which applies to any key added here.
Metadata AgentMetadata() {
  return {{"protocol_version", "v2.0.0"},
          {"type", "modbus.tcp"},
          {"id", "agent-1"},
          {"token", "secret-token"},
          {"controller-id", "ctrl-1"},
          {"controller-secret", "ctrl-secret"}};
}

// Holds all the gRPC objects, so that the header needs no gRPC types. stream_ is null while no
// stream is open.
class StandInAgent::Impl {
 public:
  Impl(const std::string& address, Metadata metadata, const std::optional<ClientTls>& tls)
      : metadata_(std::move(metadata)) {
    grpc::ChannelArguments arguments;
    // Each test's server is new: do not inherit another channel's reconnect back-off.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    stub_ =
        gateway::Gateway::NewStub(grpc::CreateCustomChannel(address, Credentials(tls), arguments));
  }

  // Has to run before the call starts, since metadata and deadline cannot be added later. The
  // deadline is a point in time, so it is worked out for each call, and each call needs a new
  // context.
  void Prepare(grpc::ClientContext& context, std::chrono::seconds deadline) const {
    for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
    context.set_deadline(std::chrono::system_clock::now() + deadline);
  }

  // `call` is a pointer to one of the stub's methods, which lets the four unary calls share this
  // code. The content of the ack is dropped; callers see the status only.
  template <typename Request, typename Call>
  RpcStatus Unary(const Request& request, Call call) {
    grpc::ClientContext context;
    Prepare(context, kCallDeadline);
    api::Ack ack;
    return FromGrpc((stub_.get()->*call)(&context, request, &ack));
  }

  void DropStream() {
    if (!stream_) return;
    // Finish() blocks until the call is over, so the call is cancelled first. Without that, an
    // open stream could hold up the destructor until its deadline.
    stream_context_->TryCancel();
    stream_->Finish();
    stream_.reset();
  }

  Metadata metadata_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
  // Declared before stream_ so that it is destroyed after it: the stream uses its context for as
  // long as it exists.
  std::unique_ptr<grpc::ClientContext> stream_context_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;
};

StandInAgent::StandInAgent(const std::string& address, Metadata metadata,
                           std::optional<ClientTls> tls)
    : impl_(std::make_unique<Impl>(address, std::move(metadata), tls)) {}

// Defined here because destroying impl_ needs the complete Impl type.
StandInAgent::~StandInAgent() { impl_->DropStream(); }

bool StandInAgent::OpenStream(bool hello) {
  // An earlier stream has to be gone before its context is replaced on the next line.
  impl_->DropStream();
  impl_->stream_context_ = std::make_unique<grpc::ClientContext>();
  impl_->Prepare(*impl_->stream_context_, kStreamDeadline);
  // A gateway that is still starting is waited for, within the deadline.
  impl_->stream_context_->set_wait_for_ready(true);
  impl_->stream_ = impl_->stub_->ReceiveCommand(impl_->stream_context_.get());
  return impl_->stream_ && (!hello || SendAck(api::SUCCESS));
}

// Blocks until a command arrives or the stream is over. A cancelled or expired stream also gives
// nothing; FinishStream() tells which it was. Needs a stream opened by OpenStream().
std::optional<gateway::AgentCommand> StandInAgent::ReadCommand() {
  gateway::AgentCommand command;
  if (!impl_->stream_->Read(&command)) return std::nullopt;
  return command;
}

// True means that gRPC took the message for sending, not that the gateway has handled it. False
// means that the stream is broken or over.
bool StandInAgent::SendAck(api::ResponseStatus status, const std::string& message) {
  api::Ack ack;
  ack.set_status(status);
  ack.set_msg(message);
  return impl_->stream_->Write(ack);
}

void StandInAgent::CloseSending() { impl_->stream_->WritesDone(); }

// Leaves stream_ in place, so FinishStream() can still collect the resulting status.
void StandInAgent::CancelStream() { impl_->stream_context_->TryCancel(); }

RpcStatus StandInAgent::FinishStream() {
  const auto status = FromGrpc(impl_->stream_->Finish());
  // Finish() may be called once per stream. The reset keeps DropStream() from calling it again.
  impl_->stream_.reset();
  return status;
}

RpcStatus StandInAgent::SendValueUpdate(const gateway::Update& update) {
  return impl_->Unary(update, &gateway::Gateway::Stub::SendValueUpdate);
}

RpcStatus StandInAgent::SendEventTrigger(const gateway::Trigger& trigger) {
  return impl_->Unary(trigger, &gateway::Gateway::Stub::SendEventTrigger);
}

RpcStatus StandInAgent::SendActionResponse(const gateway::ActionResponse& response) {
  return impl_->Unary(response, &gateway::Gateway::Stub::SendActionResponse);
}

RpcStatus StandInAgent::SendAsyncCommandRequest(const gateway::CommandRequest& request) {
  return impl_->Unary(request, &gateway::Gateway::Stub::SendAsyncCommandRequest);
}

std::pair<std::vector<gateway::AgentCommand>, RpcStatus> StandInAgent::SendSyncCommandRequest(
    const gateway::CommandRequest& request) {
  grpc::ClientContext context;
  impl_->Prepare(context, kCallDeadline);
  auto reader = impl_->stub_->SendSyncCommandRequest(&context, request);
  std::vector<gateway::AgentCommand> commands;
  // Read() fills the same message each time, so a copy is stored. Finish() follows only after
  // Read() has returned false, when the final status is available.
  for (gateway::AgentCommand command; reader->Read(&command);) commands.push_back(command);
  return {std::move(commands), FromGrpc(reader->Finish())};
}

}  // namespace gatewaysim::testing
