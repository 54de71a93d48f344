// Typed commands against a stand-in agent that answers like the real one: what is sent, and the
// outcomes reported for each line.
#include "tools/gateway-sim/console.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "agentkit/values/to_value.h"
#include "agentkit/values/update_builder.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/event_format.h"
#include "tools/gateway-sim/json_values.h"
#include "tools/gateway-sim/stand_in_agent.h"

namespace gatewaysim {
namespace {

using testing::StandInAgent;

// Drives a Console against a GatewayServer and an agent that answers on its own thread, and
// compares each reported line. The first command runs before the agent exists, to see a failed
// send; the table of lines follows once the stream is open. All rows share one server and one
// console, so ack numbers and action ids run on from row to row. This limit applies to the wait
// for the agent's stream.
constexpr std::chrono::milliseconds kPatience{20'000};
// A fixed stamp for each confirming value, so that the expected lines can be built from the same
// number.
constexpr std::int64_t kStamp = 1'700'000'000'123;

// Refuses writes to input registers; confirms other writes with a "wrote" value and answers
// actions with a response, both before the ack, as the agent does.
class AnsweringAgent {
 public:
  // Members are initialised in the order they are declared, so thread_ must stay last: Serve uses
  // agent_ as soon as the thread starts.
  explicit AnsweringAgent(GatewayServer& server)
      : server_(server), agent_(server.Address()), thread_([this] { Serve(); }) {}
  ~AnsweringAgent() {
    // Stopping comes before joining, because Serve stays in its read loop while the stream is open
    // and the join would wait for it.
    server_.Stop();
    thread_.join();
  }

 private:
  void Serve() {
    // Without a stream the thread just ends, and the test then fails at WaitForStream.
    if (!agent_.OpenStream()) return;
    while (const auto command = agent_.ReadCommand()) {
      if (command->has_write() && command->write().id().name().starts_with("AI")) {
        agent_.SendAck(api::FAILURE, "AI:0 is read-only");
        // Skips the SUCCESS ack at the end of the loop, so a refused write gets exactly one ack.
        continue;
      }
      if (command->has_write()) {
        auto update = agentkit::values::UpdateBuilder();
        // Sent ahead of the ack, so the test fails if Console looks for confirmations only from
        // the ack onwards.
        update.AddTimedDelta(command->write().id(), kStamp, gateway::Delta::WROTE,
                             &command->write().value());
        agent_.SendValueUpdate(*update.Get());
      } else if (command->has_action()) {
        // Repeats the action id from the request, by which Console recognises the response.
        agent_.SendActionResponse(agentkit::values::ActionResponse(
            command->action().id().thingid(), command->action().request().action_id(),
            command->action().id().name(), api::SUCCESS, "Device connected"));
      }
      agent_.SendAck(api::SUCCESS);
    }
  }

  GatewayServer& server_;
  StandInAgent agent_;
  std::thread thread_;
};

TEST(Console, RunsLinesAndReportsTheAckThenTheConfirmation) {
  // Port 0 lets the system choose a free port; the agent learns the real one from
  // server.Address().
  auto started = GatewayServer::Start({.listen = "127.0.0.1:0"});
  ASSERT_TRUE(started) << started.error().Text();
  auto& server = **started;
  std::vector<std::string> reported;
  // Reports come on the thread that calls Run, here the test's own, so the vector needs no lock.
  Console console(server,
                  [&](const ConsoleOutcome& outcome) { reported.push_back(OutcomeLine(outcome)); });

  // Before the agent is there nothing can be sent.
  console.Run("write 1 AO:1 42");
  EXPECT_THAT(reported,
              ::testing::ElementsAre(
                  "> write thing 1 AO:1 = 42: error: not sent: no command stream is open"));

  // Declared after the server, so it is destroyed first and can still stop it.
  AnsweringAgent agent(server);
  // Without this wait the first row could run before the stream is open and report "not sent".
  ASSERT_TRUE(server.WaitForStream(kPatience));
  // Computed rather than spelled out, so the expected text follows whatever ClockTime gives on
  // this machine.
  const std::string at = ClockTime(kStamp);
  struct Row {
    std::string line;
    std::vector<std::string> reported;
    std::uint64_t commands_sent;
  };
  // The order of the rows matters. The four lines that are sent get acks #1 to #4; the earlier
  // unsent command used no number. Malformed, blank and help lines send nothing, and the refused
  // write has one report because no confirmation is awaited.
  const std::vector<Row> rows = {
      {"write 1 AO:1 42",
       {"> write thing 1 AO:1 = 42: ack #1 SUCCESS",
        "> write thing 1 AO:1 = 42: value  thing 1  AO:1 = 42  (wrote, t=" + at + ")"},
       1},
      {R"(write 2 label "on duty")",
       {"> write thing 2 label = \"on duty\": ack #2 SUCCESS",
        "> write thing 2 label = \"on duty\": value  thing 2  label = on duty  (wrote, t=" + at +
            ")"},
       1},
      {"write 1 AI:0 1.5",
       {R"(> write thing 1 AI:0 = 1.5: ack #3 FAILURE  "AI:0 is read-only")"},
       1},
      {"action 1 connect",
       {"> action thing 1 connect [cli-1]: ack #4 SUCCESS",
        R"(> action thing 1 connect [cli-1]: action thing 1 connect [cli-1] SUCCESS  "Device connected")"},
       1},
      {"wirte 1 AO:1 42",
       {R"(> wirte 1 AO:1 42: error: unknown command "wirte" (known: write, action, help))"},
       0},
      {"write 1 AO:1",
       {"> write 1 AO:1: error: write needs THING PROPERTY VALUE, e.g. write 1 AO:1 42"},
       0},
      {"", {}, 0},
      {"help",
       {"> help: " + ConsoleHelpLines()[0], "> help: " + ConsoleHelpLines()[1],
        "> help: " + ConsoleHelpLines()[2]},
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    reported.clear();
    // The server's count covers all rows so far, so only the difference belongs to this line.
    const auto sent_before = server.Count<CommandSent>();
    console.Run(row.line);
    EXPECT_EQ(reported, row.reported);
    EXPECT_EQ(server.Count<CommandSent>() - sent_before, row.commands_sent);
  }
}

}  // namespace
}  // namespace gatewaysim
