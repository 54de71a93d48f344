// The metrics endpoint of the real binary, scraped while the test drives a device: the figures
// match what was driven; an address that cannot be served stops the agent at start.
#include <regex>
#include <thread>

#include "agentkit/metrics/metrics.h"
#include "base/testing/wait_until.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/http_get.h"

namespace {

using modbus::SimulatedDevice;
using modbus::Table;
using tests::AgentEndToEnd;
using tests::kWait;

// The value of the sample `series` (name and labels as served), or -1 without one.
double Sample(const std::string& page, const std::string& series) {
  const auto at = page.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(page.substr(at + series.size() + 2));
}

class Metrics : public AgentEndToEnd {
 protected:
  // The page served, once the agent has announced where.
  std::string Scrape() {
    EXPECT_TRUE(agent_->WaitForOutput("/metrics\n")) << agent_->Out();
    std::smatch found;
    const std::string out = agent_->Out();
    if (!std::regex_search(out, found, std::regex("Metrics : http://127\\.0\\.0\\.1:([0-9]+)/"))) {
      return {};
    }
    return "\n" +
           tests::HttpGet("127.0.0.1", static_cast<std::uint16_t>(std::stoi(found[1])), "/metrics");
  }
};

TEST_F(Metrics, FiguresFollowWhatTheGatewayAndTheDeviceDid) {
  SimulatedDevice device;
  StartAgent("", {{"MODBUS_METRICS", "127.0.0.1:0"}});
  ConnectDevice(device);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:1", 7)).status, "SUCCESS");
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:1", 70000)).status, "FAILURE");
  // Two more cycles, so that every figure of a cycle is in.
  auto after = gateway_->LastSequence();
  for (int cycle = 0; cycle < 2; ++cycle) {
    const auto status = gateway_->WaitFor(gatewaysim::IsValue(1, "last_poll"), kWait, after);
    ASSERT_TRUE(status);
    after = status->sequence;
  }

  const std::string page = Scrape();
  EXPECT_EQ(Sample(page, "modbus_gateway_link_up"), 1) << page;
  EXPECT_EQ(Sample(page, "modbus_gateway_link_restarts_total"), 0);
  // ConnectDevice: INITIALIZE, thing, config, six properties, READY, connect; then two writes.
  EXPECT_EQ(Sample(page, "modbus_gateway_commands_total{outcome=\"success\",type=\"thing\"}"), 1);
  EXPECT_EQ(Sample(page, "modbus_gateway_commands_total{outcome=\"success\",type=\"property\"}"),
            6);
  EXPECT_EQ(Sample(page, "modbus_gateway_commands_total{outcome=\"success\",type=\"write\"}"), 1);
  EXPECT_EQ(Sample(page, "modbus_gateway_commands_total{outcome=\"failure\",type=\"write\"}"), 1);
  EXPECT_EQ(Sample(page, "modbus_devices{state=\"online\"}"), 1);
  EXPECT_EQ(Sample(page, "modbus_devices{state=\"offline\"}"), 0);
  EXPECT_EQ(Sample(page, "modbus_device_online{thing_id=\"1\"}"), 1);
  EXPECT_EQ(Sample(page, "modbus_device_poll_interval_seconds{thing_id=\"1\"}"), 0.05);
  EXPECT_EQ(Sample(page, "modbus_device_writes_total{thing_id=\"1\"}"), 1);
  EXPECT_EQ(Sample(page, "modbus_device_write_failures_total{thing_id=\"1\"}"), 1);
  // Six items per cycle, at least three cycles.
  EXPECT_GE(Sample(page, "modbus_device_reads_total{thing_id=\"1\"}"), 18);
  EXPECT_EQ(Sample(page, "modbus_device_read_failures_total{thing_id=\"1\"}"), 0);
  EXPECT_GE(Sample(page, "modbus_device_request_seconds_count{thing_id=\"1\"}"), 18);
  const double age = Sample(page, "modbus_device_last_cycle_age_seconds{thing_id=\"1\"}");
  EXPECT_GE(age, 0);
  EXPECT_LT(age, 30);
  // Labels are thing ids and fixed words only.
  EXPECT_EQ(page.find("AO:1"), std::string::npos);

  // A deleted device takes its series with it.
  EXPECT_EQ(Execute(gatewaysim::DeleteCommand(1)).status, "SUCCESS");
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] { return Sample(Scrape(), "modbus_device_reads_total{thing_id=\"1\"}") == -1; }, kWait));
}

TEST_F(Metrics, AnAddressThatCannotBeServedStopsTheAgentAtStart) {
  auto taken = agentkit::metrics::Endpoint::Start("127.0.0.1:0");
  ASSERT_TRUE(taken) << taken.error().Text();
  StartAgent("", {{"MODBUS_METRICS", (*taken)->Address()}});
  EXPECT_EQ(agent_->Wait(), 1);
  EXPECT_THAT(agent_->Err(),
              ::testing::HasSubstr("agent configuration error: cannot serve metrics on " +
                                   (*taken)->Address() + ": address already in use\n"));
  agent_.reset();
}

}  // namespace
