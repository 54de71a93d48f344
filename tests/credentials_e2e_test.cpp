// Credentials end to end: the token and the controller secret reach the gateway as call metadata
// and nowhere else, even in a debug run full of errors; configuration files are data, never run.
#include <filesystem>
#include <fstream>

#include "base/testing/scratch_directory.h"
#include "tests/support/agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using gatewaysim::AckReceived;
using gatewaysim::ActionResponseReceived;
using gatewaysim::StateReceived;
using modbus::ResponseFault;
using modbus::SimulatedDevice;
using tests::AgentEndToEnd;
using tests::kWait;

constexpr char kToken[] = "tok-7Qx93vLm2";
constexpr char kSecret[] = "sec-Zp41kW8nR";

class Credentials : public AgentEndToEnd {
 protected:
  void TearDown() override {}  // each test stops the agent itself

  // A directory of this test's own in this process, removed when the test ends.
  const std::filesystem::path& Directory() const { return scratch_.Path(); }

  const base::testing::ScratchDirectory scratch_{"credentials"};
};

TEST_F(Credentials, NeverInLogsErrorsOrAcks) {
  const auto config = Directory() / "agent.yaml";
  std::ofstream(config) << "controller-id: plant-a\ncontroller-secret: " << kSecret << "\n";
  SimulatedDevice device;
  StartAgent("", {{"MODBUS_TOKEN", kToken},
                  {"MODBUS_DEBUG", "true"},
                  {"MODBUS_CONFIG-FILE", config.string()}});
  ConnectDevice(device, 1);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  // Errors of every kind: a refused write, a failing device, a failed call, a lost stream.
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "DI:0", 1)).status, "FAILURE");
  const auto failing = gateway_->LastSequence();
  device.SetFaults({.response = ResponseFault::kGarbage});
  ASSERT_TRUE(StateAfter(1, "warning", failing));
  device.SetFaults({});
  ASSERT_FALSE(gateway_->InjectCallFault({.status = {16, "unauthenticated"},
                                          .method = gatewaysim::Method::kSendValueUpdate,
                                          .times = 1}));
  const auto first = gateway_->CurrentStream();
  const auto second = gateway_->WaitForStream(kWait, first);
  ASSERT_TRUE(second);
  // The credentials did travel, as metadata of the calls.
  EXPECT_THAT(second->metadata, ::testing::Contains(std::pair<std::string, std::string>(
                                    "controller-secret", kSecret)));
  EXPECT_THAT(second->metadata,
              ::testing::Contains(std::pair<std::string, std::string>("token", kToken)));

  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string output = agent_->Out() + agent_->Err();
  ASSERT_THAT(output, ::testing::HasSubstr("\tdebug\t"));
  ASSERT_THAT(output, ::testing::HasSubstr("unauthenticated"));
  for (const char* credential : {kToken, kSecret}) {
    EXPECT_EQ(output.find(credential), std::string::npos) << credential;
    for (const auto& event : gateway_->Events()) {
      std::string text;
      if (const auto* ack = event.As<AckReceived>()) text = ack->message;
      if (const auto* state = event.As<StateReceived>()) text = state->reason;
      if (const auto* response = event.As<ActionResponseReceived>()) text = response->output;
      EXPECT_EQ(text.find(credential), std::string::npos) << credential << " in " << text;
    }
  }
}

// Text that a shell would run stays text: the values arrive as they are written.
TEST_F(Credentials, ConfigurationFilesAreReadNeverRun) {
  const auto directory = Directory();
  const auto marker = directory / "ran";
  for (const std::string format : {"env", "yaml", "properties"}) {
    SCOPED_TRACE(format);
    const auto config = directory / ("agent." + format);
    const std::string id = "$(touch " + marker.string() + ")`touch " + marker.string() + "`";
    // YAML reserves the backquote: quoted there, bare in the flat formats.
    std::ofstream(config) << (format == "yaml" ? "id: '" + id + "'" : "id=" + id) << "\n";
    StartAgent("", {{"MODBUS_ID", ""}, {"MODBUS_CONFIG-FILE", config.string()}});
    const auto stream = gateway_->WaitForStream(kWait, gateway_->CurrentStream());
    ASSERT_TRUE(stream) << agent_->Out() << agent_->Err();
    EXPECT_THAT(stream->metadata,
                ::testing::Contains(std::pair<std::string, std::string>("id", id)));
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0);
    std::filesystem::remove(config);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
