// Scenarios played against a stand-in agent that answers like the real one.
#include "tools/gateway-sim/scenario_player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agentkit/values/to_value.h"
#include "agentkit/values/update_builder.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/json_values.h"
#include "tools/gateway-sim/stand_in_agent.h"

namespace gatewaysim {
namespace {

using testing::StandInAgent;

// The agent's side on its own thread: acks every command, refuses writes to input registers,
// and answers "connect" with the thing going online, the action response and a first value.
// Stops the server before joining, so that the agent's stream ends.
class AgentOnline {
 public:
  // The thread starts Serve() at once, so thread_ has to stay the last member: by then server_,
  // agent_ and received_ are constructed.
  explicit AgentOnline(GatewayServer& server)
      : server_(server), agent_(server.Address()), thread_([this] { Serve(); }) {}
  ~AgentOnline() { Stop(); }

  // Stops the server, which ends the agent's stream, and waits for the agent: the kinds of the
  // commands it received, in order.
  std::vector<std::string> Stop() {
    // Once the server ends the stream, ReadCommand() gives nothing and Serve() returns. Joining
    // first would leave the agent blocked in its read until the stream's deadline.
    server_.Stop();
    // Stop() may run twice, once from a test and again from the destructor, and joining a thread
    // that is already joined would throw. After the join nothing else touches received_, so it is
    // read without a lock.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void Serve() {
    if (!agent_.OpenStream()) return;
    while (const auto command = agent_.ReadCommand()) {
      received_.push_back(CommandKind(*command));
      // Connect() makes blocking calls before the ack below is written, so the trigger, the action
      // response and the value go out ahead of the action's ack. Wait steps that follow the action
      // therefore have to accept events that have already arrived.
      if (command->has_action()) Connect(command->action());
      // has_write() is checked first, so other commands are acked with SUCCESS. The refusal text
      // is the same for any name starting with "AI".
      const bool read_only = command->has_write() && command->write().id().name().starts_with("AI");
      agent_.SendAck(read_only ? api::FAILURE : api::SUCCESS, read_only ? "AI:0 is read-only" : "");
    }
  }

  void Connect(const gateway::Action& action) {
    const auto thing = action.id().thingid();
    gateway::Trigger online;
    online.mutable_id()->set_thingid(thing);
    online.mutable_id()->set_name("state");
    // The trigger carries its value as bytes, so the state is built as a ValueUpdated message and
    // serialized into it.
    api::ValueUpdated state;
    *state.mutable_value() = ToProtoValue({{"status", "online"}, {"reason", "Active poll"}});
    online.set_value(state.SerializeAsString());
    agent_.SendEventTrigger(online);
    agent_.SendActionResponse(agentkit::values::ActionResponse(
        thing, action.request().action_id(), action.id().name(), api::SUCCESS, "Device connected"));
    api::ID id;
    id.set_thingid(thing);
    id.set_name("AO:0");
    // AddDelta() takes a pointer, so the value needs a named object that is still alive when the
    // update is sent.
    const auto reading = ToProtoValue(5);
    agent_.SendValueUpdate(
        *agentkit::values::UpdateBuilder().AddDelta(id, gateway::Delta::READ, &reading).Get());
  }

  GatewayServer& server_;
  StandInAgent agent_;
  std::vector<std::string> received_;
  std::jthread thread_;
};

// Port 0 lets the system pick a free port, and the agent learns it from Address(). A failed start
// is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a function that returns
// a value.
std::unique_ptr<GatewayServer> StartServer() {
  auto server = GatewayServer::Start({.listen = "127.0.0.1:0", .history_limit = 0});
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return nullptr;
  }
  return std::move(*server);
}

// A parse error fails the test but does not stop it: the caller continues with a scenario without
// steps.
Scenario ParseOrFail(const std::string& text) {
  auto scenario = ParseScenario(text, {}, "test.yaml");
  if (!scenario) {
    ADD_FAILURE() << scenario.error().Text();
    return {};
  }
  return std::move(*scenario);
}

TEST(ScenarioPlayer, PlaysTheConversationStepByStep) {
  const auto scenario = ParseOrFail(R"(
steps:
  - wait_stream: 20s
  - state: initialize
  - thing: 1
  - config: {thing: 1, address: "127.0.0.1:5020", slaveId: 1, endianness: Big-Endian, rate: 1000}
  - property: {thing: 1, name: "AO:0", type: uint16}
  - state: ready
  - action: {thing: 1, name: connect, id: act-1}
  - wait: {action_response: {thing: 1, id: act-1, status: success}, timeout: 20s}
  - wait: {state: {thing: 1, status: online}, timeout: 20s}
  - wait: {value: {thing: 1, name: "AO:0", value: 5}, timeout: 20s}
  - write: {thing: 1, name: "AI:0", value: 1}
    expect: failure
  - wait: 1ms
  - end_stream
)");
  auto server = StartServer();
  AgentOnline agent(*server);
  // The callback fills this list while the player runs. It is compared with the returned outcome
  // below, so both ways of reporting steps are covered.
  std::vector<StepOutcome> observed;
  const auto outcome =
      PlayScenario(*server, scenario, [&](const StepOutcome& step) { observed.push_back(step); });

  EXPECT_TRUE(outcome.Succeeded());
  // Both sizes are asserted rather than expected, because the loop and the fixed indices below
  // would otherwise read past the end.
  ASSERT_EQ(outcome.steps.size(), scenario.steps.size());
  ASSERT_EQ(observed.size(), scenario.steps.size());
  for (std::size_t i = 0; i < observed.size(); ++i) {
    SCOPED_TRACE(scenario.steps[i].description);
    EXPECT_EQ(observed[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(observed[i].description, scenario.steps[i].description);
    // This holds for the refused write too: with "expect: failure" the agent's FAILURE is the
    // wanted answer and leaves no error.
    EXPECT_FALSE(observed[i].error) << observed[i].error.Text();
  }
  EXPECT_EQ(observed[0].detail, "stream #1");
  // Acks are numbered by command, not by step. Index 6 is the seventh step, but wait_stream sends
  // nothing, so connect is the sixth command. The three waits after it send nothing either, which
  // makes the write at index 10 command 7.
  EXPECT_EQ(observed[6].detail, "ack #6 SUCCESS");
  EXPECT_EQ(observed[7].detail, "action thing 1 connect [act-1] SUCCESS  \"Device connected\"");
  EXPECT_EQ(observed[8].detail, "state  thing 1  online  \"Active poll\"");
  EXPECT_EQ(observed[10].detail, "ack #7 FAILURE  \"AI:0 is read-only\"");
  // The closing event is awaited before agent.Stop(), which stops the whole server; the reason
  // checked here has to come from the end_stream step.
  const auto closed = server->WaitFor(IsStreamClosed(1), std::chrono::seconds(20));
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->As<StreamClosed>()->reason, "ended by gateway-sim with OK");
  // Thirteen steps produce seven commands, since the waits, the pause and end_stream send none.
  // Stop() also joins the agent's thread, so the list is complete.
  EXPECT_THAT(agent.Stop(),
              ::testing::ElementsAre("communicationStatus", "thing", "config", "property",
                                     "communicationStatus", "action", "write"));
}

TEST(ScenarioPlayer, StopsAtTheFirstFailedStep) {
  struct Row {
    std::string steps;
    int failed_step;
    std::string error;
  };
  // Each row ends with a step after the failing one, so a player that carried on would return one
  // outcome too many.
  const std::vector<Row> rows = {
      {"- wait_stream: 20s\n- write: {thing: 1, name: \"AI:0\", value: 1}\n- thing: 2", 2,
       "the agent answered FAILURE: AI:0 is read-only"},
      {"- wait_stream: 20s\n- thing: 1\n  expect: failure\n- thing: 2", 2,
       "expected a failure, the agent answered SUCCESS"},
      {"- wait_stream: 20s\n- wait: {value: {thing: 9}, timeout: 50ms}\n- thing: 2", 2,
       "nothing matched within 50ms"},
      // One value arrives; the second wait may not take the event the first one matched.
      {"- wait_stream: 20s\n- action: {thing: 1, name: connect}\n"
       "- wait: {value: {thing: 1}, timeout: 20s}\n"
       "- wait: {value: {thing: 1}, timeout: 50ms}\n- thing: 2",
       4, "nothing matched within 50ms"},
      {"- wait_stream: 20s\n- end_stream\n- thing: 1\n- thing: 2", 3, "no command stream is open"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.steps);
    const auto scenario = ParseOrFail("steps:\n" + row.steps);
    // Every row gets its own server and agent, so no events carry over. The agent holds a
    // reference to the server and is declared after it, so it is destroyed first.
    auto server = StartServer();
    AgentOnline agent(*server);
    const auto outcome = PlayScenario(*server, scenario);
    EXPECT_FALSE(outcome.Succeeded());
    // failed_step counts from 1 and the failing step is itself recorded, so it equals the number
    // of outcomes. In the second row, step 2 fails and "thing: 2" leaves no outcome.
    ASSERT_EQ(outcome.steps.size(), static_cast<std::size_t>(row.failed_step));
    EXPECT_EQ(outcome.steps.back().error.Text(), row.error);
    // Writing i + 1 < size() leaves out the last, failed step without subtracting from an unsigned
    // size.
    for (std::size_t i = 0; i + 1 < outcome.steps.size(); ++i) EXPECT_FALSE(outcome.steps[i].error);
  }
}

TEST(ScenarioPlayer, StoppingTheServerEndsTheStepInProgress) {
  const auto scenario = ParseOrFail("steps:\n- wait_stream: 1h\n- thing: 1\n");
  auto server = StartServer();
  // Whether the player is already waiting or not, the stream wait ends with the server.
  std::thread stopper([&] { server->Stop(); });
  const auto outcome = PlayScenario(*server, scenario);
  // The join comes before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  stopper.join();
  // One outcome means that "thing: 1" was not played after the server stopped, and that the
  // hour-long wait was cut short.
  ASSERT_EQ(outcome.steps.size(), 1u);
  EXPECT_EQ(outcome.steps[0].error, ErrServerStopped);
}

}  // namespace
}  // namespace gatewaysim
