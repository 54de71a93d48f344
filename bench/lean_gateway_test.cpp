/*
 * Runs a real gateway on a free loopback port and plays both of its peers: the agent, through a
 * gRPC stub, and the driver, through Submit() and the output lines. The gateway's serving thread
 * appends its output to a shared text, and the test thread blocks until an expected line shows up
 * there. Waiting on lines, not sleeping, is what orders the steps of each test.
 */
#include "bench/lean_gateway.h"

#include <grpc/support/time.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace bench {
namespace {

using namespace std::chrono_literals;

// What the gateway outputs, for waiting on a line.
class Collected {
 public:
  // The returned function holds this object's address and runs on the serving thread, so the
  // object must outlive the gateway.
  LeanGateway::Output Sink() {
    return [this](std::string_view lines) {
      std::lock_guard lock(mu_);
      text_.append(lines);
      changed_.notify_all();
    };
  }
  // Waits until the output holds `line` as a whole line.
  bool WaitForLine(const std::string& line) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 30s, [&] {
      // The text is never cleared, so a line that arrived before the call counts too. Both ends
      // are anchored: "o 1" does not match within "o 12".
      return text_.starts_with(line + "\n") || text_.find("\n" + line + "\n") != std::string::npos;
    });
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string text_;
};

class LeanGatewayTest : public ::testing::Test {
 protected:
  void StartGateway(std::chrono::milliseconds updateAnswerDelay = 0ms) {
    auto started = LeanGateway::Start({.updateAnswerDelay = updateAnswerDelay}, output_.Sink());
    ASSERT_TRUE(started) << started.error().Text();
    gateway_ = std::move(*started);
    stub_ = gateway::Gateway::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(gateway_->Port()), grpc::InsecureChannelCredentials()));
  }

  // Everything the gateway received before is in the output once this returns true.
  bool Sync(std::uint64_t marker) {
    // The gateway puts out its pending item count ahead of the marker and writes both at once. Use
    // a new marker for each call in a test, since an old one would match immediately.
    gateway_->Submit(SyncRequest{.marker = marker});
    return output_.WaitForLine("y " + std::to_string(marker));
  }

  static gateway::Update CycleUpdate(std::uint64_t thing, int items) {
    gateway::Update update;
    // Runs once more than `items`: the last delta is the last_poll value. CycleUpdate(5, 1) holds
    // AO:0 and last_poll.
    for (int i = 0; i <= items; ++i) {
      gateway::Delta& delta = *update.add_deltas();
      delta.mutable_id()->set_thingid(thing);
      delta.mutable_id()->set_name(i == items ? "last_poll" : "AO:" + std::to_string(i));
      delta.set_type(gateway::Delta::READ);
      api::ValueUpdated value;
      value.set_timestamp(1766000000000);
      (*value.mutable_value()->mutable_struct_value()->mutable_fields())["actual_rate"]
          .set_number_value(1000);
      delta.set_value(value.SerializeAsString());
    }
    return update;
  }

  // Members are destroyed in reverse order, so the gateway stops, possibly writing its last
  // records, while the output is still alive.
  Collected output_;
  std::unique_ptr<LeanGateway> gateway_;
  std::unique_ptr<gateway::Gateway::Stub> stub_;
};

TEST_F(LeanGatewayTest, AnswersUpdatesAndOutputsWhatTheLedgerNeeds) {
  StartGateway();
  for (std::uint64_t thing : {3, 4}) {
    grpc::ClientContext context;
    api::Ack ack;
    ASSERT_TRUE(stub_->SendValueUpdate(&context, CycleUpdate(thing, 10), &ack).ok());
    EXPECT_EQ(ack.status(), api::SUCCESS);
  }
  ASSERT_TRUE(Sync(1));
  const std::string text = output_.Text();
  EXPECT_NE(text.find("c 3 1766000000000 1000 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("c 4 1766000000000 1000 0\n"), std::string::npos) << text;
  // Counted items come out before the marker that follows them.
  std::uint64_t items = 0;
  // Counts may be split over several batches, for example 10 and 10, or come as one 20, so they
  // are summed. The last_poll values are not among them.
  for (std::size_t at = 0; (at = text.find("\nv ", at)) != std::string::npos; ++at) {
    items += std::stoull(text.substr(at + 3));
  }
  EXPECT_EQ(items, 20u) << text;
}

TEST_F(LeanGatewayTest, CarriesCommandsToTheStreamAndAcksBack) {
  StartGateway();
  grpc::ClientContext context;
  auto stream = stub_->ReceiveCommand(&context);
  api::Ack hello;
  hello.set_status(api::SUCCESS);
  ASSERT_TRUE(stream->Write(hello));
  ASSERT_TRUE(output_.WaitForLine("o 1"));
  // The trailing space stays because the empty message still follows its separator.
  ASSERT_TRUE(output_.WaitForLine("a 1 0 SUCCESS "));

  gateway::AgentCommand command;
  command.mutable_thing()->mutable_id()->set_thingid(77);
  gateway_->Submit(SendRequest{.stream = 1, .command = command.SerializeAsString()});
  gateway::AgentCommand received;
  ASSERT_TRUE(stream->Read(&received));
  EXPECT_EQ(received.thing().id().thingid(), 77u);
  api::Ack refusal;
  refusal.set_status(api::FAILURE);
  refusal.set_msg("no room");
  ASSERT_TRUE(stream->Write(refusal));
  EXPECT_TRUE(output_.WaitForLine("a 1 1 FAILURE no room"));

  // A command for a stream that is not the current one is not sent; its stream reads as closed.
  gateway_->Submit(SendRequest{.stream = 9, .command = command.SerializeAsString()});
  EXPECT_TRUE(output_.WaitForLine("x 9 not the current stream"));

  // Half-closing makes the gateway's pending read fail, which it takes as a normal end: it
  // finishes the stream with OK.
  stream->WritesDone();
  EXPECT_TRUE(output_.WaitForLine("x 1 agent closed the stream"));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(LeanGatewayTest, HoldsUpdatesForTheDelayAndStoppingAnswersThem) {
  // The delay is far longer than the test can run, so only stopping can bring the answer.
  StartGateway(24h);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  api::Ack ack;
  grpc::Status status;
  auto call = stub_->AsyncSendValueUpdate(&context, CycleUpdate(5, 1), &queue);
  int callTag = 0;
  call->Finish(&ack, &status, &callTag);
  // The gateway keeps an update's records before it queues the answer, so this line proves that
  // the update has arrived.
  ASSERT_TRUE(output_.WaitForLine("c 5 1766000000000 1000 0"));
  // Answered at once on the same connection: an update answered at once would be back first.
  grpc::ClientContext other;
  api::Ack otherAck;
  ASSERT_TRUE(stub_->SendActionResponse(&other, gateway::ActionResponse(), &otherAck).ok());
  void* tag = nullptr;
  bool ok = false;
  // A deadline long past makes this a poll: it reports TIMEOUT at once if no answer is there.
  const auto early = queue.AsyncNext(&tag, &ok, gpr_time_0(GPR_CLOCK_MONOTONIC));
  EXPECT_EQ(early, grpc::CompletionQueue::TIMEOUT) << "answered before the delay";

  gateway_->Stop();
  // If the poll already took the only completion, another Next() would block forever.
  if (early == grpc::CompletionQueue::TIMEOUT) ASSERT_TRUE(queue.Next(&tag, &ok));
  EXPECT_EQ(tag, &callTag);
  EXPECT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(ack.status(), api::SUCCESS);
  // gRPC requires a completion queue to be shut down and drained before it is destroyed.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
}

}  // namespace
}  // namespace bench
