// The example configuration files, one per format, read by the real agent: every key in them is
// known, and every setting in the file reaches the gateway (the gateway's address comes from the
// environment, which overrides the file's).
#include "tests/support/agent_fixture.h"

namespace {

using tests::kWait;

class Examples : public tests::AgentEndToEnd, public ::testing::WithParamInterface<std::string> {};

TEST_P(Examples, EverySettingReachesTheGateway) {
  StartAgent("", {{"MODBUS_ID", ""},
                  {"MODBUS_TOKEN", ""},
                  {"MODBUS_CONFIG-FILE", std::string(EXAMPLES_DIR "/") + GetParam()}});
  const auto stream = gateway_->WaitForStream(kWait);
  ASSERT_TRUE(stream) << agent_->Out() << agent_->Err();
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"id", "example-agent"},
      {"token", "example-token"},
      {"type", "modbus.tcp"},
      {"controller-id", "plant-a"},
      {"controller-secret", "example-secret"}};
  for (const auto& setting : expected) {
    EXPECT_THAT(stream->metadata, ::testing::Contains(setting));
  }
  EXPECT_EQ(agent_->Out().find("\tdebug\t"), std::string::npos);
  // Every key is one the agent knows; metrics is listed, empty, so no endpoint starts.
  EXPECT_EQ(agent_->Out().find("Unknown keys"), std::string::npos) << agent_->Out();
  EXPECT_EQ(agent_->Out().find("Metrics :"), std::string::npos) << agent_->Out();
}

INSTANTIATE_TEST_SUITE_P(Formats, Examples,
                         ::testing::Values("agent-json.json", "agent-toml.toml", "agent-yaml.yaml",
                                           "agent-properties.properties", "agent-hcl.hcl",
                                           "agent-dotenv.env", "agent-ini.ini"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param.substr(
                               info.param.find('-') + 1,
                               info.param.find('.') - info.param.find('-') - 1);
                         });

}  // namespace
