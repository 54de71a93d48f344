/*
 * Runs the service over a real gRPC channel to a fake gateway and checks both ends: what the
 * gateway received, and what the caller's token or result says. The fixture brings up one link per
 * test, whose Initialize runs on a second thread and returns when the link ends, so result_ tells
 * whether and how it ended. A test first sets the gateway's next answer, then calls the service,
 * then waits. Those that expect a failure to stay with its caller also check that result_ is still
 * pending.
 */
#include "agentkit/link/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "agentkit/link/client.h"
#include "agentkit/link/gateway_thread.h"
#include "agentkit/link/status.h"
#include "agentkit/link/testing/fake_gateway.h"
#include "agentkit/testing/fake_agent.h"
#include "agentkit/utils/timer.h"

namespace agentkit::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeGateway;

// Deltas and triggers carry their value as a serialized ValueUpdated. Bytes that don't parse fail
// the test but don't stop it.
api::ValueUpdated Decoded(const std::string& bytes) {
  api::ValueUpdated updated;
  EXPECT_TRUE(updated.ParseFromString(bytes));
  return updated;
}

// Member order matters: the channel needs the gateway's address, service_ is built from
// gatewayThread_, and destruction runs in reverse, so the gateway goes last.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel_ = grpc::CreateChannel(gateway_.Address(), grpc::InsecureChannelCredentials());
    link_ = NewGrpcClient({{"id", "agent-1"}, {"controller-id", ""}}, std::make_shared<FakeAgent>(),
                          channel_, gatewayThread_);
    service_->SetLink(link_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancelLink_ = cancel;
    // Initialize blocks for the link's whole life, hence its own thread; a deferred launch would
    // not run it until someone waited. The init capture copies the context out of the structured
    // binding.
    result_ = std::async(std::launch::async, [this, ctx = ctx] {
      return link_->Initialize(ctx, base::Context::Background(), nullptr);
    });
    // Without this wait a test could make its call while the link is still being set up on the
    // other thread.
    gateway_.WaitForAcks(1);
  }
  void TearDown() override {
    // Cancelling must come first: Initialize would otherwise not return, and the wait below would
    // hang.
    cancelLink_();
    // A test that has called result_.get() leaves the future invalid, and waiting on an invalid
    // future is undefined.
    if (result_.valid()) result_.wait();
    service_->SetLink(nullptr);
    // The stream may still be finishing on the gateway thread: it ends here, while that thread
    // lives, whoever else still holds the link.
    link_->Shutdown();
    // link_ is declared before gatewayThread_, so left to the destructor it would be released
    // after the fixture's hold on that thread.
    link_.reset();
  }

  FakeGateway gateway_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<GrpcClient> link_;
  std::shared_ptr<GatewayThread> gatewayThread_ = std::make_shared<GatewayThread>();
  std::shared_ptr<GatewayService> service_ = std::make_shared<GatewayService>(gatewayThread_);
  base::CancelFunc cancelLink_;
  std::future<base::Error> result_;
};

TEST_F(ServiceTest, PropertyValuesBecomeReadDeltasWithTheirTimes) {
  // Three deltas go in and two come out: the nameless one is dropped. A time of 0 is replaced by
  // the current time, while 1600000000000 is kept.
  const auto token = service_->UpdatePropertyValue(
      7, {{"HR:0", std::uint16_t{42}, 0}, {"", 1.0, 0}, {"HR:1", true, 1600000000000}});
  EXPECT_EQ(token->Wait(10s).status(), api::SUCCESS);

  const auto updates = gateway_.Updates();
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].deltas_size(), 2);
  const auto& first = updates[0].deltas(0);
  EXPECT_EQ(first.id().thingid(), 7u);
  EXPECT_EQ(first.id().name(), "HR:0");
  EXPECT_EQ(first.type(), gateway::Delta::READ);
  EXPECT_EQ(Decoded(first.value()).value().number_value(), 42);
  EXPECT_GT(Decoded(first.value()).timestamp(), 1600000000000);
  EXPECT_EQ(Decoded(updates[0].deltas(1).value()).timestamp(), 1600000000000);

  const auto metadata = gateway_.UnaryMetadata();
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].find("id")->second, "agent-1");
  EXPECT_EQ(metadata[0].count("controller-id"), 1u);
}

TEST_F(ServiceTest, UpdateWithoutNamedDeltasIsRejectedLocally) {
  const auto token = service_->ConfirmPropertyWrite(7, {{"", 1.0, 0}});
  // A zero wait is enough because SendUpdate completes the token before returning, without making
  // a call.
  const api::Ack ack = token->Wait(0s);
  EXPECT_EQ(ack.status(), api::REJECTED);
  EXPECT_EQ(ack.msg(), "no deltas to transmit");
  EXPECT_TRUE(gateway_.Updates().empty());
}

TEST_F(ServiceTest, ThingStateIsATriggerNamedState) {
  // The lambda limits the clock override to the call itself. That suffices, since the timestamp is
  // taken on the caller's thread before the call starts.
  const auto token = [&] {
    utils::ClockOverride clock(
        [] { return utils::TimePoint(std::chrono::milliseconds(1700000000000)); });
    return service_->UpdateThingState(7, values::StatusOffline, {});
  }();
  EXPECT_EQ(token->Wait(10s).status(), api::SUCCESS);

  const auto triggers = gateway_.Triggers();
  ASSERT_EQ(triggers.size(), 1u);
  EXPECT_EQ(triggers[0].id().thingid(), 7u);
  EXPECT_EQ(triggers[0].id().name(), "state");
  const auto updated = Decoded(triggers[0].value());
  EXPECT_EQ(updated.timestamp(), 1700000000000);
  const auto& fields = updated.value().struct_value().fields();
  EXPECT_EQ(fields.at("status").string_value(), "offline");
  EXPECT_EQ(fields.at("reason").string_value(), "");
}

TEST_F(ServiceTest, WaitShorterThanTheCallTimesOut) {
  gateway_.AnswerUnary(grpc::Status::OK, 300ms);
  const auto token = service_->ResponseToAction(gateway::ActionResponse());
  api::Ack ack = token->Wait(1ms);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "took too long");
  // The first timeout settles the token: a longer second wait reports it again instead of the OK
  // that arrives after 300 ms.
  EXPECT_EQ(token->Wait(1h).msg(), "took too long");
}

TEST_F(ServiceTest, AFailedCallEndsTheLink) {
  gateway_.AnswerUnary(grpc::Status(grpc::StatusCode::NOT_FOUND, "who are you"));
  const auto ack = service_->TriggerEvent(7, "alarm", "high")->Wait(10s);
  EXPECT_EQ(ack.status(), api::FAILURE);
  EXPECT_EQ(ack.msg(), "rpc error: code = NotFound desc = who are you");
  // Complete reports the failure to the link before it completes the token, so Initialize returns
  // with the same code the caller saw.
  const base::Error ended = result_.get();
  EXPECT_EQ(RpcCode(ended), grpc::StatusCode::NOT_FOUND);
}

// Calls failing together each fail, and the link ends with their failure.
TEST_F(ServiceTest, CallsFailingTogetherEachFailAndEndTheLink) {
  // The delay lets the calls pile up before the first failure. One that starts after the link has
  // ended fails as well, with ErrLinkEnded.
  gateway_.AnswerUnary(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"), 50ms);
  std::vector<WaitTokenPtr> tokens;
  for (int i = 0; i < 20; ++i) tokens.push_back(service_->TriggerEvent(7, "alarm", i));
  const base::Error ended = result_.get();
  EXPECT_EQ(RpcCode(ended), grpc::StatusCode::UNAVAILABLE);
  for (const auto& token : tokens) EXPECT_EQ(token->Wait(10s).status(), api::FAILURE);
}

// What the calls in flight hold makes the service congested until they are answered; a link
// that ends cancels them, and none is left waiting.
TEST_F(ServiceTest, CallsInFlightCongestTheServiceAndTheLinksEndCancelsThem) {
  // Each call counts 16 KiB plus its request, so under a 20 KiB limit one call fits and two, at
  // over 32 KiB, do not. This service keeps its own count, apart from service_.
  auto small = std::make_shared<GatewayService>(gatewayThread_, 20 * 1024);
  small->SetLink(link_);
  gateway_.AnswerUnary(grpc::Status::OK, 200ms);
  auto first = small->UpdatePropertyValue(7, {{"HR:0", std::uint16_t{1}, 0}});
  EXPECT_FALSE(small->Congested());
  auto second = small->UpdatePropertyValue(7, {{"HR:0", std::uint16_t{2}, 0}});
  auto third = small->UpdatePropertyValue(7, {{"HR:0", std::uint16_t{3}, 0}});
  EXPECT_TRUE(small->Congested());
  // Left while congested, a wake-up runs once an answer leaves room.
  std::promise<void> woken;
  small->WhenRoom([&woken] {
    woken.set_value();
    return true;
  });
  for (const auto& token : {first, second, third}) {
    EXPECT_EQ(token->Wait(10s).status(), api::SUCCESS);
  }
  EXPECT_EQ(woken.get_future().wait_for(10s), std::future_status::ready);
  // No race here: Settle takes a call's bytes off the count before completing its token, so after
  // three answers the count is down.
  EXPECT_FALSE(small->Congested());

  gateway_.AnswerUnary(grpc::Status::OK, 1h);
  std::vector<WaitTokenPtr> held;
  for (int i = 0; i < 10; ++i) held.push_back(small->TriggerEvent(7, "alarm", i));
  EXPECT_TRUE(small->Congested());
  cancelLink_();
  // Cancelling is a normal end, so the link reports no error even though its cancelled calls fail.
  EXPECT_FALSE(result_.get());
  for (const auto& token : held) {
    EXPECT_EQ(token->Wait(10s).msg(), "rpc error: code = Canceled desc = CANCELLED");
  }
  EXPECT_FALSE(small->Congested());
  small->SetLink(nullptr);
}

// Picks the command's member by number; the ids equal that number so that a test can tell which
// command survived. Another number leaves the command without a member.
gateway::AgentCommand Command(int member) {
  gateway::AgentCommand command;
  switch (member) {
    case 1:
      command.mutable_thing()->mutable_id()->set_thingid(1);
      break;
    case 2:
      command.mutable_property()->mutable_id()->set_thingid(2);
      break;
    case 6:
      command.mutable_action();
      break;
  }
  return command;
}

gateway::AgentCommand Marker(gateway::ComState::ComStatus status, const std::string& msg = "") {
  gateway::AgentCommand command;
  command.mutable_communicationstatus()->set_status(status);
  command.mutable_communicationstatus()->set_msg(msg);
  return command;
}

TEST_F(ServiceTest, SynchronousAnswersFollowTheMarkers) {
  // Command 2 is collected, INITIALIZE clears it, command 1 is collected and READY changes
  // nothing, which leaves just command 1.
  gateway_.AnswerSync({Command(2), Marker(gateway::ComState::INITIALIZE), Command(1),
                       Marker(gateway::ComState::READY)});
  auto answer = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_EQ(answer->size(), 1u);
  EXPECT_EQ((*answer)[0].thing().id().thingid(), 1u);

  // The action is refused, and the refusal replaces the whole answer, including the command
  // collected before it.
  gateway_.AnswerSync({Command(1), Command(6)});
  answer = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  ASSERT_FALSE(answer);
  EXPECT_THAT(answer.error().Text(), ::testing::StartsWith("command type not supported: "));

  // The marker's message becomes the error text as it is, without the "rpc error" prefix of a gRPC
  // status.
  gateway_.AnswerSync({Marker(gateway::ComState::ERROR, "property unknown")});
  answer = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "property unknown");
}

// Whatever status the gateway answers a synchronous request with fails that request alone; only
// a channel that is down ends the link.
TEST_F(ServiceTest, AGatewayStatusFailsTheSynchronousRequestOnly) {
  for (const auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::UNIMPLEMENTED,
                          grpc::StatusCode::PERMISSION_DENIED, grpc::StatusCode::INTERNAL}) {
    SCOPED_TRACE(code);
    gateway_.AnswerSync({}, false, grpc::Status(code, "not here"));
    const auto answer = service_->SynchronousRequestCommand(gateway::CommandRequest(), 5s);
    ASSERT_FALSE(answer);
    EXPECT_EQ(RpcCode(answer.error()), code);
  }
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(service_->UpdateThingState(1, values::StatusOnline, {})->Wait(10s).status(),
            api::SUCCESS);
  // Checked again after a full round trip, in case the link's end came later than the first check.
  EXPECT_EQ(result_.wait_for(0s), std::future_status::timeout);
}

TEST_F(ServiceTest, ASynchronousAnswerThatNeverEndsFailsOnlyTheCaller) {
  gateway_.AnswerSync({Command(1)}, /*hold=*/true);
  // The one command received does not count as a partial answer: when the deadline passes, the
  // caller gets the error alone.
  const auto answer = service_->SynchronousRequestCommand(gateway::CommandRequest(), 200ms);
  ASSERT_FALSE(answer);
  EXPECT_EQ(RpcCode(answer.error()), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The link lives on.
  EXPECT_EQ(result_.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(service_->UpdateThingState(1, values::StatusOnline, {})->Wait(10s).status(),
            api::SUCCESS);
}

// A link that ends frees a handler waiting for a synchronous answer at once, whatever its bound.
TEST_F(ServiceTest, ALinksEndFreesTheSynchronousRequestInFlight) {
  gateway_.AnswerSync({Command(1)}, /*hold=*/true);
  auto answer = std::async(std::launch::async, [this] {
    return service_->SynchronousRequestCommand(gateway::CommandRequest(), 1h);
  });
  // Makes sure the request has reached the gateway, so that the cancel meets a call in flight and
  // not one yet to begin.
  gateway_.WaitForSyncAnswers(1);
  cancelLink_();
  EXPECT_FALSE(result_.get());
  // Only the prompt return is checked, 10 seconds against a bound of an hour. Once the link's
  // context is done, Outcome hands back what was collected instead of a failure.
  EXPECT_EQ(answer.wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace agentkit::link
