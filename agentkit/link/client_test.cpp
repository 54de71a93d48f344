/*
 * Drives the client link against a fake gateway and checks what commands do to the agent and to
 * the acks. Small builders make the commands, the fixture opens the link and runs its Initialize
 * on another thread, and a test then sends commands, waits for a number of acks and compares both
 * sides. That number includes the hello ack, so it is one more than the commands sent so far.
 * Agent calls are compared as strings such as "Write:1:b", and the same strings select the outcome
 * a test wants. How the link ended is read from the future result_.
 */
#include "agentkit/link/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "agentkit/link/gateway_thread.h"
#include "agentkit/link/status.h"
#include "agentkit/link/testing/fake_gateway.h"
#include "agentkit/testing/fake_agent.h"

namespace agentkit::link {
namespace {

using ::testing::ElementsAre;
using testing::FakeAgent;
using testing::FakeGateway;
using ::testing::StartsWith;

gateway::AgentCommand State(gateway::ComState::ComStatus status) {
  gateway::AgentCommand command;
  command.mutable_communicationstatus()->set_status(status);
  return command;
}
gateway::AgentCommand Action(std::uint64_t thing, const std::string& name) {
  gateway::AgentCommand command;
  command.mutable_action()->mutable_id()->set_thingid(thing);
  command.mutable_action()->mutable_id()->set_name(name);
  // The action id is derived from the name, so "a1" travels with "a1-id" and actions with
  // different names have different ids.
  command.mutable_action()->mutable_request()->set_action_id(name + "-id");
  return command;
}
gateway::AgentCommand Write(std::uint64_t thing, const std::string& name) {
  gateway::AgentCommand command;
  command.mutable_write()->mutable_id()->set_thingid(thing);
  command.mutable_write()->mutable_id()->set_name(name);
  return command;
}
// Sets no name, so the agent records just "Thing:2"; a test that sets one sees it appended to that
// string.
gateway::AgentCommand Thing(std::uint64_t thing) {
  gateway::AgentCommand command;
  command.mutable_thing()->mutable_id()->set_thingid(thing);
  return command;
}

// Flattens each ack to its status name, followed by a space and the message only when there is
// one, so a plain success compares as "SUCCESS" and a failure as "FAILURE b failed".
std::vector<std::string> Statuses(const std::vector<api::Ack>& acks) {
  std::vector<std::string> out;
  for (const auto& ack : acks) {
    out.push_back(api::ResponseStatus_Name(ack.status()) +
                  (ack.msg().empty() ? "" : " " + ack.msg()));
  }
  return out;
}

// One link to the fake gateway with a recording agent; initialize runs on its own thread.
class LinkTest : public ::testing::Test {
 protected:
  // Each test calls this itself, after setting the agent's outcome or the gateway's state, because
  // commands can reach the agent as soon as Initialize runs.
  void Open() {
    channel_ = grpc::CreateChannel(gateway_.Address(), grpc::InsecureChannelCredentials());
    link_ = NewGrpcClient({{"protocol_version", "v2.0.0"}, {"token", "t"}}, agent_, channel_,
                          gatewayThread_);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancelLink_ = cancel;
    // The async policy forces a real thread. A deferred task would not start until get() or
    // wait(), and the link would never open for the tests that send commands first.
    result_ = std::async(std::launch::async, [this, ctx = ctx] {
      return link_->Initialize(ctx, base::Context::Background(), nullptr);
    });
  }
  void TearDown() override {
    // Cancelling comes before the wait, since Initialize may otherwise still be serving the stream
    // and the wait would not end. A test that already called get() leaves the future invalid, and
    // waiting on it then is not allowed.
    cancelLink_();
    if (result_.valid()) result_.wait();
    // The stream may still be finishing on the gateway thread: it ends here, while that thread
    // lives, whoever else still holds the link.
    if (link_) link_->Shutdown();
    link_.reset();
  }

  // Declared first and so destroyed last, after the channel and the link that talk to it.
  FakeGateway gateway_;
  std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
  std::shared_ptr<grpc::Channel> channel_;
  // Outlives the link, whose stream and calls it runs.
  std::shared_ptr<GatewayThread> gatewayThread_ = std::make_shared<GatewayThread>();
  std::shared_ptr<GrpcClient> link_;
  base::CancelFunc cancelLink_;
  std::future<base::Error> result_;
};

TEST_F(LinkTest, HelloFirstThenOneAckPerCommandInOrder) {
  // Covers both ways a handler can fail, a returned error and a thrown exception. Each must turn
  // into a FAILURE ack with its text and leave the commands behind it unaffected.
  agent_->outcome = [](const std::string& call) {
    if (call == "Thing:2") return base::Error::New("thing two is broken");
    if (call == "Thing:3") throw std::runtime_error("handler blew up");
    return base::Error();
  };
  Open();
  for (std::uint64_t thing : {1, 2, 3, 4}) gateway_.Send(Thing(thing));
  gateway::AgentCommand empty;
  gateway_.Send(empty);
  // Six acks: the hello, four things and the command with no member set, which is refused without
  // an agent call.
  const auto acks = gateway_.WaitForAcks(6);
  EXPECT_THAT(Statuses(acks), ElementsAre("SUCCESS", "SUCCESS", "FAILURE thing two is broken",
                                          "FAILURE handler blew up", "SUCCESS",
                                          StartsWith("FAILURE command type not supported: ")));
  EXPECT_THAT(agent_->Calls(), ElementsAre("Thing:1", "Thing:2", "Thing:3", "Thing:4"));
  const auto metadata = gateway_.StreamMetadata();
  // One metadata entry means one stream was opened; the assertion also guards the index below.
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0].find("protocol_version")->second, "v2.0.0");
}

TEST_F(LinkTest, WritesAreAllAttemptedAndFailuresAggregated) {
  agent_->outcome = [](const std::string& call) {
    return call == "Write:1:b" ? base::Error::New("b failed") : base::Error();
  };
  Open();
  gateway::AgentCommand writes;
  // Write() builds a whole command, of which only the inner write message is copied into the list.
  for (const char* name : {"a", "b", "c"})
    *writes.mutable_writes()->add_writes() = Write(1, name).write();
  gateway_.Send(writes);
  gateway_.Send(gateway::AgentCommand());  // no member at all, unlike an empty writes list
  gateway::AgentCommand none;
  // Touching the mutable accessor marks the list as present while leaving it empty, so there is
  // nothing to fail and the ack is SUCCESS.
  none.mutable_writes();
  gateway_.Send(none);
  const auto acks = gateway_.WaitForAcks(4);
  EXPECT_THAT(Statuses(acks), ElementsAre("SUCCESS", "FAILURE b failed",
                                          StartsWith("FAILURE command type"), "SUCCESS"));
  // "c" is still attempted after "b" failed, yet the three writes share a single ack carrying the
  // error of "b".
  EXPECT_THAT(agent_->Calls(), ElementsAre("Write:1:a", "Write:1:b", "Write:1:c"));
}

TEST_F(LinkTest, ConfigurationsWithoutValuesAreRefusedBeforeTheAgent) {
  Open();
  gateway::AgentCommand missing;
  missing.mutable_config()->mutable_id()->set_thingid(1);
  // Both refused forms have an id: the first has no value at all, the second has a value without
  // fields. They get different messages, and only the third command reaches the agent.
  gateway::AgentCommand empty = missing;
  empty.mutable_config()->mutable_value();
  gateway::AgentCommand good = missing;
  (*good.mutable_config()->mutable_value()->mutable_fields())["rate"].set_number_value(1);
  for (const auto& command : {missing, empty, good}) gateway_.Send(command);
  const auto acks = gateway_.WaitForAcks(4);
  EXPECT_THAT(Statuses(acks), ElementsAre("SUCCESS", "FAILURE configuration not found",
                                          "FAILURE empty configuration", "SUCCESS"));
  EXPECT_THAT(agent_->Calls(), ElementsAre("Config:1"));
}

TEST_F(LinkTest, ActionsAreHeldDuringInitializeAndReplayedPerThingBeforeTheReadyAck) {
  Open();
  gateway_.Send(Action(9, "direct"));  // no link state yet: straight to the agent
  gateway_.Send(State(gateway::ComState::INITIALIZE));
  gateway_.Send(Action(1, "a1"));
  gateway_.Send(Action(2, "b1"));
  gateway_.Send(Action(1, "a2"));
  gateway::AgentCommand noId;
  noId.mutable_action();
  gateway_.Send(noId);
  // The hello and six commands make seven acks. Held actions are acked while they wait, so these
  // acks do not show that the agent has run them; the call list below shows that it has not.
  ASSERT_EQ(gateway_.WaitForAcks(7).size(), 7u);
  EXPECT_THAT(agent_->Calls(), ElementsAre("Action:9:direct", "ComState:INITIALIZE"));

  gateway_.Send(State(gateway::ComState::READY));
  const auto acks = gateway_.WaitForAcks(8);
  EXPECT_THAT(Statuses(acks),
              ElementsAre("SUCCESS", "SUCCESS", "SUCCESS", "SUCCESS", "SUCCESS", "SUCCESS",
                          StartsWith("FAILURE action without id"), "SUCCESS"));
  // The READY ack came after the replay: all held actions were handled by then.
  const auto calls = agent_->Calls();
  // Two calls from before, the READY state and three replayed actions make six. The size is
  // asserted first because the index and the iterator offset below rely on it.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2], "ComState:READY");
  const std::vector<std::string> replayed(calls.begin() + 3, calls.end());
  // A call that is absent gives the size of the list, 3 here, so comparing with 3 checks presence.
  // Order is required only within one thing: "a1" before "a2", with "b1" free to fall anywhere.
  const auto position = [&](const std::string& call) {
    return std::find(replayed.begin(), replayed.end(), call) - replayed.begin();
  };
  EXPECT_LT(position("Action:1:a1"), position("Action:1:a2"));
  EXPECT_LT(position("Action:2:b1"), 3);

  // A second initialisation holds again.
  gateway_.Send(State(gateway::ComState::INITIALIZE));
  gateway_.Send(Action(3, "c1"));
  gateway_.Send(State(gateway::ComState::READY));
  // Three more commands bring the acks from 8 to 11 and the calls from 6 to 9. The action being
  // last, behind READY, shows that it was held again.
  gateway_.WaitForAcks(11);
  EXPECT_THAT(agent_->WaitForCalls(9).back(), "Action:3:c1");
}

TEST_F(LinkTest, TheGatewayEndingTheStreamEndsTheLink) {
  Open();
  gateway_.WaitForAcks(1);
  gateway_.EndStreams(grpc::Status::OK);
  // Even an OK status from the gateway is an error for the link, because the command stream is
  // expected to stay open until the link's own context ends.
  EXPECT_EQ(result_.get().Text(), "rpc error: code = Unknown desc = EOF");
}

// Text that is not UTF-8 costs that text: the command is handled with each bad byte as U+FFFD,
// acked, and the stream goes on.
TEST_F(LinkTest, TextThatIsNotUtf8IsRepairedAndTheCommandHandled) {
  Open();
  gateway_.WaitForAcks(1);
  auto odd = Thing(2);
  // Two bytes that can never occur in UTF-8. Each is replaced separately, so the agent sees U+FFFD
  // twice, three bytes apiece.
  odd.mutable_thing()->mutable_id()->set_name("\xff\xfe");
  gateway_.Send(odd);
  gateway_.Send(Thing(3));
  const auto acks = gateway_.WaitForAcks(3);
  ASSERT_EQ(acks.size(), 3u);
  EXPECT_EQ(acks[1].status(), api::SUCCESS);
  EXPECT_THAT(agent_->WaitForCalls(2), ElementsAre("Thing:2:\xEF\xBF\xBD\xEF\xBF\xBD", "Thing:3"));
  // A zero wait that times out shows Initialize is still running, so the bad text did not end the
  // link.
  EXPECT_EQ(result_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_F(LinkTest, ARefusalIsReportedWithItsCode) {
  // Set before Open so that the stream meets the refusal from the start.
  gateway_.EndStreams(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  Open();
  const base::Error err = result_.get();
  EXPECT_EQ(RpcCode(err), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(err.Text(), "rpc error: code = NotFound desc = unknown agent");
}

TEST_F(LinkTest, EndingTheLinkContextReturnsWithoutError) {
  Open();
  gateway_.WaitForAcks(1);
  cancelLink_();
  // An empty error converts to false: cancelling from this side counts as a normal end, unlike the
  // gateway closing the stream.
  EXPECT_FALSE(result_.get());
}

// A handler may hold the link (as a call in flight does) while the link ends; Shutdown() by the
// owner joins it first, so the last reference never falls on the link's own thread.
TEST_F(LinkTest, ShutdownLeavesTheOwnerWithTheLastReference) {
  std::promise<std::weak_ptr<GrpcClient>> held;
  agent_->outcome = [&](const std::string& call) {
    if (call != "Thing:1") return base::Error();
    // The copy keeps the link alive inside the handler until the link context ends, which puts a
    // second owner in place while the test cancels.
    auto self = link_;
    held.set_value(self);
    self->LinkContext().Wait();
    return base::Error();
  };
  Open();
  gateway_.Send(Thing(1));
  // Blocks until the handler has taken its reference; cancelling earlier could end the link before
  // the handler ever ran.
  const auto weak = held.get_future().get();
  cancelLink_();
  EXPECT_FALSE(result_.get());
  link_->Shutdown();
  // Only link_ is left, so the handler's copy was released by the time Shutdown() returned, and
  // the reset below destroys the client on this thread.
  EXPECT_EQ(weak.use_count(), 1);
  link_.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace agentkit::link
