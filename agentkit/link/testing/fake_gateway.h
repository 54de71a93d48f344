// A scripted in-process gateway for tests of the command stream and the service: it records what
// the agent sends and plays the commands a test queues.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway.grpc.pb.h"

namespace agentkit::link::testing {

class FakeGateway final : public gateway::Gateway::Service {
 public:
  using Metadata = std::multimap<std::string, std::string>;

  FakeGateway();
  ~FakeGateway() override;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Commands for the current or next stream, sent one at a time, each after the previous ack.
  void Send(gateway::AgentCommand command);
  // Ends every stream with this status from now on (OK ends it normally).
  void EndStreams(grpc::Status status);
  // Answers unary calls with this status (OK: with an Ack of status SUCCESS) after `delay`, or
  // when the agent cancels the call.
  void AnswerUnary(grpc::Status status, std::chrono::milliseconds delay = {});
  // The answer stream of a synchronous request; `hold` keeps the stream open until cancelled,
  // `status` ends it.
  void AnswerSync(std::vector<gateway::AgentCommand> answer, bool hold = false,
                  grpc::Status status = grpc::Status::OK);

  // Waits until `count` acks (hello included) arrived on the current stream.
  std::vector<api::Ack> WaitForAcks(std::size_t count,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until `count` synchronous requests had their answer written (a held one stays open).
  void WaitForSyncAnswers(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<Metadata> StreamMetadata() const;
  std::vector<Metadata> UnaryMetadata() const;
  std::vector<gateway::Update> Updates() const;
  std::vector<gateway::Trigger> Triggers() const;
  std::vector<gateway::ActionResponse> ActionResponses() const;
  int StreamsOpened() const;

  grpc::Status ReceiveCommand(
      grpc::ServerContext* context,
      grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>* stream) override;
  grpc::Status SendValueUpdate(grpc::ServerContext* context, const gateway::Update* request,
                               api::Ack* response) override;
  grpc::Status SendActionResponse(grpc::ServerContext* context,
                                  const gateway::ActionResponse* request,
                                  api::Ack* response) override;
  grpc::Status SendEventTrigger(grpc::ServerContext* context, const gateway::Trigger* request,
                                api::Ack* response) override;
  grpc::Status SendSyncCommandRequest(grpc::ServerContext* context,
                                      const gateway::CommandRequest* request,
                                      grpc::ServerWriter<gateway::AgentCommand>* writer) override;
  grpc::Status SendAsyncCommandRequest(grpc::ServerContext* context,
                                       const gateway::CommandRequest* request,
                                       api::Ack* response) override;

 private:
  grpc::Status Unary(grpc::ServerContext* context, api::Ack* response);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<gateway::AgentCommand> pending_;
  std::optional<grpc::Status> endStreams_;
  grpc::Status unaryStatus_ = grpc::Status::OK;
  std::chrono::milliseconds unaryDelay_{};
  std::vector<gateway::AgentCommand> syncAnswer_;
  bool holdSync_ = false;
  grpc::Status syncStatus_;
  int syncAnswered_ = 0;
  std::vector<api::Ack> acks_;
  std::vector<Metadata> streamMetadata_;
  std::vector<Metadata> unaryMetadata_;
  std::vector<gateway::Update> updates_;
  std::vector<gateway::Trigger> triggers_;
  std::vector<gateway::ActionResponse> actionResponses_;
  int streams_ = 0;
  bool stopping_ = false;

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace agentkit::link::testing
