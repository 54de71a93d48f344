// The program's start-up as a user meets it: version block, configuration sources and the
// exit statuses of the real binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "base/testing/child_process.h"
#include "base/testing/held_port.h"
#include "base/testing/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// MatchesRegex must match the whole text, so a single extra line on standard output fails the
// tests that use this pattern. The version number is spelled out here and has to change together
// with the program's; the commit may be eight lower-case hex digits or the word unknown.
constexpr const char* kVersionBlock =
    "Version : v2\\.0\\.1\nCommit  : ([0-9a-f]{8}|unknown)\nBuilt   : "
    "[0-9]{2}\\.[0-9]{2}\\.[0-9]{4} "
    "[0-9]{2}:[0-9]{2}:[0-9]{2}\n";
// Checks only the shape of the timestamp, digit by digit, not its value. It ends in a space, so
// the message follows directly.
constexpr const char* kFatalPrefix = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Runs the real binary in a scratch directory of the test's own. Options builds the common process
// settings; Run uses them for starts that end by themselves, ExpectStarts for those that keep
// running until signalled.
class EntryTest : public ::testing::Test {
 protected:
  const base::testing::HeldPort absentGateway_;

  // emplace adds the gateway address only if the key is absent, so a test that passes its own
  // MODBUS_GATEWAY keeps it. The scratch directory is the working directory, which lets tests name
  // their files relatively.
  base::testing::ProcessOptions Options(std::vector<std::string> args,
                                        std::map<std::string, std::string> env = {}) {
    // Nothing listens on this port: a valid configuration starts dialling, nothing more.
    env.emplace("MODBUS_GATEWAY", "127.0.0.1:" + std::to_string(absentGateway_.Port()));
    return {.args = std::move(args), .env = std::move(env), .workingDirectory = dir_.string()};
  }
  base::testing::ProcessResult Run(std::vector<std::string> args,
                                   std::map<std::string, std::string> env = {}) {
    return base::testing::RunProcess(MODBUS_TCP_BINARY, Options(std::move(args), std::move(env)));
  }
  // A configuration that passes: the agent starts its supervisor; SIGTERM ends it with 0.
  void ExpectStarts(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    base::testing::ChildProcess agent(MODBUS_TCP_BINARY, Options(std::move(args), std::move(env)));
    // Waiting for this line first makes sure the configuration was accepted before the signal goes
    // out. A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(agent.WaitForOutput("Connecting to the gateway")) << agent.Out() << agent.Err();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    EXPECT_EQ(agent.Err(), "");
  }
  void Write(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before an
    // agent starts. Subdirectories in the name must already exist.
    std::ofstream(dir_ / name) << text;
  }

  const base::testing::ScratchDirectory scratch_{"entry"};
  // Initialised from scratch_, so it has to stay declared after it.
  const fs::path dir_ = scratch_.Path();
};

TEST_F(EntryTest, NoConfigurationAtAll) {
  const auto result = Run({});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.out, MatchesRegex(kVersionBlock));
  EXPECT_THAT(result.err, MatchesRegex(std::string(kFatalPrefix) +
                                       "agent configuration error: missing agent id\n"));
}

TEST_F(EntryTest, VersionPrintsTheBlockOnly) {
  // The flag and the environment variable must act alike. Neither row gives an agent id, yet the
  // status is 0, so the version is answered before the configuration is checked.
  for (const auto& [args, env] :
       std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"--version"}, {}}, {{}, {{"MODBUS_VERSION", "true"}}}}) {
    const auto result = Run(args, env);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_THAT(result.out, MatchesRegex(kVersionBlock));
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(EntryTest, BadCommandLineAndHelpEndWithStatusTwo) {
  for (const char* arg : {"--nope", "--help", "-h"}) {
    SCOPED_TRACE(arg);
    const auto result = Run({arg});
    EXPECT_EQ(result.exitStatus, 2);
    // The usage names the program by the path it was started with; the macro must be a string
    // literal to be joined here.
    EXPECT_THAT(result.err, HasSubstr("Usage of " MODBUS_TCP_BINARY ":\n"));
    EXPECT_THAT(result.err, HasSubstr("--gateway string"));
  }
}

TEST_F(EntryTest, EnvironmentAloneIsEnough) {
  ExpectStarts({}, {{"MODBUS_ID", "agent-1"}, {"MODBUS_TOKEN", "secret"}});
}

TEST_F(EntryTest, ConfigurationFileInEveryFormat) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"agent.json", R"({"id": "a", "token": "t", "type": "modbus.tcp"})"},
      {"agent.toml", "id = \"a\"\ntoken = \"t\"\n"},
      {"agent.yaml", "id: a\ntoken: t\n"},
      {"agent.yml", "id: a\ntoken: t\n"},
      {"agent.properties", "id=a\ntoken=t\n"},
      {"agent.props", "id=a\ntoken=t\n"},
      {"agent.prop", "id=a\ntoken=t\n"},
      {"agent.hcl", "id = \"a\"\ntoken = \"t\"\n"},
      {"agent.dotenv", "ID=a\nTOKEN=t\n"},
      {"agent.env", "ID=a\nTOKEN=t\n"},
      {"agent.ini", "id = a\ntoken = t\n"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    // Dropping the six characters of "agent." leaves the extension: agent.toml goes to
    // toml/agent.toml. Each file thus lies alone, with no sibling of another format beside it.
    fs::create_directory(dir_ / name.substr(6));
    Write(name.substr(6) + "/" + name, text);
    ExpectStarts({"--config-file", "./" + name.substr(6) + "/" + name});
  }
}

// The file named is the file read: not a sibling in another format, and a bare name is found in
// the working directory.
TEST_F(EntryTest, TheNamedConfigurationFileIsTheOneRead) {
  Write("agent.yaml", "id: a\ntoken: t\n");
  Write("agent.json", R"({"id": "b", "token": "t"})");
  for (const std::string named : {"./agent.yaml", "agent.yaml"}) {
    SCOPED_TRACE(named);
    base::testing::ChildProcess agent(MODBUS_TCP_BINARY, Options({"--config-file", named}));
    ASSERT_TRUE(agent.WaitForOutput("Connecting to the gateway")) << agent.Out() << agent.Err();
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(), 0);
    // Both files are valid, so a successful start would not tell which was read. The logged path
    // does, and it repeats the argument as given, with or without "./".
    EXPECT_THAT(agent.Out(), HasSubstr("Configuration file read\t{\"path\": \"" + named + "\"}"));
  }
}

TEST_F(EntryTest, ConfigurationFileErrors) {
  Write("other.yaml", "id: a\ntoken: t\ntype: opcua.agent\n");
  auto result = Run({"--config-file=./other.yaml"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, MatchesRegex(std::string(kFatalPrefix) +
                                       "error loading config file: opcua.agent is the wrong agent "
                                       "type. The agent type must be: modbus.tcp\n"));

  Write("broken.json", "{\"id\": ");
  result = Run({"--config-file", "broken.json"});
  EXPECT_EQ(result.exitStatus, 1);
  // Only the start of the message is fixed; the parser's own wording after the file name is left
  // open.
  EXPECT_THAT(result.err,
              HasSubstr("error loading config file: While parsing config: broken.json: "));

  result = Run({"--config-file", "missing.yaml"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_THAT(result.err, EndsWith("error loading config file: Config File \"missing\" Not Found "
                                   "in \"[]\"\n"));
}

}  // namespace
