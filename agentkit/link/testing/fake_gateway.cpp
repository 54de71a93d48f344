// The scripted in-process gateway for tests.
#include "agentkit/link/testing/fake_gateway.h"

#include <thread>

namespace agentkit::link::testing {
namespace {

// gRPC hands metadata out as views into the call's context that are not null-terminated, so key
// and value are copied by length and stay usable after the call has ended.
FakeGateway::Metadata MetadataOf(const grpc::ServerContext* context) {
  FakeGateway::Metadata metadata;
  for (const auto& [key, value] : context->client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

}  // namespace

FakeGateway::FakeGateway() {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, so several gateways can run side by side; port_ holds
  // the chosen one after BuildAndStart.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(this);
  server_ = builder.BuildAndStart();
}

// stopping_ is set and announced first so that open command streams return by themselves. Calls
// still running after one second are cancelled by Shutdown, which also ends held synchronous
// answers and long unary delays.
FakeGateway::~FakeGateway() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
}

void FakeGateway::Send(gateway::AgentCommand command) {
  {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(command));
  }
  changed_.notify_all();
}

// The status stays set, so a stream opened later also ends with it after its hello. Queued
// commands are then left unsent, because ReceiveCommand looks at endStreams_ before pending_.
void FakeGateway::EndStreams(grpc::Status status) {
  {
    std::lock_guard lock(mu_);
    endStreams_ = std::move(status);
  }
  changed_.notify_all();
}

void FakeGateway::AnswerUnary(grpc::Status status, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  unaryStatus_ = std::move(status);
  unaryDelay_ = delay;
}

void FakeGateway::AnswerSync(std::vector<gateway::AgentCommand> answer, bool hold,
                             grpc::Status status) {
  std::lock_guard lock(mu_);
  syncAnswer_ = std::move(answer);
  holdSync_ = hold;
  syncStatus_ = std::move(status);
}

// A time-out is not reported: the acks so far are returned and the caller checks how many there
// are. A new stream clears the list, so counting starts again with its hello.
std::vector<api::Ack> FakeGateway::WaitForAcks(std::size_t count,
                                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return acks_.size() >= count; });
  return acks_;
}

// The count runs over the gateway's whole life, so waiting for a second request takes 2, not 1. A
// time-out returns silently.
void FakeGateway::WaitForSyncAnswers(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return syncAnswered_ >= count; });
}

std::vector<FakeGateway::Metadata> FakeGateway::StreamMetadata() const {
  std::lock_guard lock(mu_);
  return streamMetadata_;
}

std::vector<FakeGateway::Metadata> FakeGateway::UnaryMetadata() const {
  std::lock_guard lock(mu_);
  return unaryMetadata_;
}

std::vector<gateway::Update> FakeGateway::Updates() const {
  std::lock_guard lock(mu_);
  return updates_;
}

std::vector<gateway::Trigger> FakeGateway::Triggers() const {
  std::lock_guard lock(mu_);
  return triggers_;
}

std::vector<gateway::ActionResponse> FakeGateway::ActionResponses() const {
  std::lock_guard lock(mu_);
  return actionResponses_;
}

int FakeGateway::StreamsOpened() const {
  std::lock_guard lock(mu_);
  return streams_;
}

grpc::Status FakeGateway::ReceiveCommand(
    grpc::ServerContext* context,
    grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>* stream) {
  {
    std::lock_guard lock(mu_);
    ++streams_;
    acks_.clear();
    streamMetadata_.push_back(MetadataOf(context));
  }
  api::Ack hello;
  if (!stream->Read(&hello)) return grpc::Status::OK;
  {
    std::lock_guard lock(mu_);
    acks_.push_back(hello);
  }
  changed_.notify_all();

  for (;;) {
    gateway::AgentCommand command;
    {
      std::unique_lock lock(mu_);
      // A cancelled call does not signal changed_, so the wait ends after 50 ms at the latest to
      // look at IsCancelled. Without that limit an abandoned stream would sit here until some
      // other change woke it.
      changed_.wait_for(lock, std::chrono::milliseconds(50),
                        [&] { return stopping_ || endStreams_ || !pending_.empty(); });
      if (stopping_ || context->IsCancelled()) return grpc::Status::CANCELLED;
      if (endStreams_) return *endStreams_;
      if (pending_.empty()) continue;
      // Taken out under the lock but written after it, so a slow agent does not block the test's
      // own calls.
      command = std::move(pending_.front());
      pending_.pop_front();
    }
    api::Ack ack;
    // Reading the ack before the next round keeps at most one command unacknowledged on a stream.
    if (!stream->Write(command) || !stream->Read(&ack)) return grpc::Status::OK;
    {
      std::lock_guard lock(mu_);
      acks_.push_back(ack);
    }
    changed_.notify_all();
  }
}

// The metadata is recorded before the delay, so a test can see a call that is still pending.
// Status and delay are copied, so a later AnswerUnary affects new calls only.
grpc::Status FakeGateway::Unary(grpc::ServerContext* context, api::Ack* response) {
  grpc::Status status;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    unaryMetadata_.push_back(MetadataOf(context));
    status = unaryStatus_;
    delay = unaryDelay_;
  }
  // A call the agent cancels ends the wait: a late answer holds no test up.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !context->IsCancelled()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (status.ok()) response->set_status(api::SUCCESS);
  return status;
}

grpc::Status FakeGateway::SendValueUpdate(grpc::ServerContext* context,
                                          const gateway::Update* request, api::Ack* response) {
  {
    // Recorded before the answer is decided, so refused and cancelled calls show up too. The block
    // must end before Unary, which locks the non-recursive mu_ again.
    std::lock_guard lock(mu_);
    updates_.push_back(*request);
  }
  return Unary(context, response);
}

grpc::Status FakeGateway::SendActionResponse(grpc::ServerContext* context,
                                             const gateway::ActionResponse* request,
                                             api::Ack* response) {
  {
    std::lock_guard lock(mu_);
    actionResponses_.push_back(*request);
  }
  return Unary(context, response);
}

grpc::Status FakeGateway::SendEventTrigger(grpc::ServerContext* context,
                                           const gateway::Trigger* request, api::Ack* response) {
  {
    std::lock_guard lock(mu_);
    triggers_.push_back(*request);
  }
  return Unary(context, response);
}

grpc::Status FakeGateway::SendSyncCommandRequest(
    grpc::ServerContext* context, const gateway::CommandRequest*,
    grpc::ServerWriter<gateway::AgentCommand>* writer) {
  std::vector<gateway::AgentCommand> answer;
  bool hold = false;
  grpc::Status status;
  {
    std::lock_guard lock(mu_);
    unaryMetadata_.push_back(MetadataOf(context));
    // Copied, not taken: later requests get the same answer until AnswerSync replaces it.
    answer = syncAnswer_;
    hold = holdSync_;
    status = syncStatus_;
  }
  for (const auto& command : answer) writer->Write(command);
  {
    std::lock_guard lock(mu_);
    // Counted before the hold loop, so WaitForSyncAnswers can return while a held stream is still
    // open.
    ++syncAnswered_;
  }
  changed_.notify_all();
  while (hold && !context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return status;
}

grpc::Status FakeGateway::SendAsyncCommandRequest(grpc::ServerContext* context,
                                                  const gateway::CommandRequest*,
                                                  api::Ack* response) {
  return Unary(context, response);
}

}  // namespace agentkit::link::testing
