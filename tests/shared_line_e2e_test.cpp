// One request at a time on a shared line, end to end: things that share one modbus-sim
// connection leave while their requests are on the wire, and the simulator, which answers every
// request late, counts the requests that reached it before the answer to the one before them.
#include <signal.h>

#include <regex>

#include "tests/support/agent_fixture.h"

namespace tests {
namespace {

// Every answer comes this late: a thing that leaves has its request on the wire most of the
// time.
constexpr int kDelayMs = 150;

class SharedLineEndToEnd : public AgentEndToEnd {
 protected:
  // Things 1 and 2 on one connection to `address`, units 1 and 2, polling AO:1 back to back.
  void ShareOneConnection(const std::string& address) {
    ASSERT_TRUE(gateway_->WaitForStream(kWait));
    Execute(gatewaysim::StateCommand(gateway::ComState::INITIALIZE));
    for (int thing = 1; thing <= 2; ++thing) {
      Execute(gatewaysim::ThingCommand(thing));
      Execute(gatewaysim::ConfigCommand(thing, {{"address", address},
                                                {"slaveId", thing},
                                                {"endianness", "Big-Endian"},
                                                {"rate", 1},
                                                {"shareConnection", true}}));
      EXPECT_EQ(Execute(gatewaysim::PropertyCommand(thing, "AO:1", 6)).status, "SUCCESS");
    }
    Execute(gatewaysim::StateCommand(gateway::ComState::READY));
    for (int thing = 1; thing <= 2; ++thing) {
      EXPECT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "on")).status, "SUCCESS");
    }
  }
};

// Thing 1 leaves and comes back, again and again, while thing 2 polls on: whatever thing 1 left
// on the wire is answered before thing 2's next request goes, and thing 2 reads its own value.
TEST_F(SharedLineEndToEnd, ARequestLeftOnTheWireHoldsTheLineUntilItsAnswer) {
  ChildProcess sim(MODBUS_SIM_BINARY,
                   {.args = {"--port", "0", "--units", "1-2", "--max-connections", "1",
                             "--delay-ms", std::to_string(kDelayMs)}});
  ASSERT_TRUE(sim.WaitForOutput("listening on"));
  std::smatch found;
  const std::string out = sim.Out();
  ASSERT_TRUE(std::regex_search(out, found, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)")));
  StartAgent();
  ShareOneConnection(found[1]);
  ASSERT_TRUE(ValueAfter(2, "AO:1", 0));

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Thing 1 polls; right after thing 2's answer its request goes on the wire, for kDelayMs.
    ASSERT_TRUE(ValueAfter(1, "AO:1", gateway_->LastSequence()));
    ASSERT_TRUE(ValueAfter(2, "AO:1", gateway_->LastSequence()));
    EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "disconnect", "off")).status, "SUCCESS");
    const auto value = ValueAfter(2, "AO:1", gateway_->LastSequence());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value, 2);
    EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "on")).status, "SUCCESS");
  }

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  agent_.reset();
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0) << sim.Err();
  EXPECT_THAT(sim.Out(), ::testing::HasSubstr("connections: 1 accepted, 0 refused"));
  EXPECT_THAT(sim.Out(), ::testing::HasSubstr("requests sent before the previous answer: 0\n"));
}

}  // namespace
}  // namespace tests
