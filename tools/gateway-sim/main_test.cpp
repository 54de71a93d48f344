// The gateway-sim program as a user runs it: a scenario played against a stand-in agent, the
// output in both forms, and the exit status.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/testing/child_process.h"
#include "tools/gateway-sim/stand_in_agent.h"

namespace gatewaysim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Four steps, of which the third wants the write refused. An agent that answers FAILURE therefore
// makes the scenario succeed, and one that answers SUCCESS makes it fail before end_stream is
// reached.
constexpr const char* kScenario = R"(
steps:
  - wait_stream: 60s
  - thing: 1
  - write: {thing: 1, name: "AI:0", value: 1}
    expect: failure
  - end_stream
)";

// The port gateway-sim announces in its first line, text or JSON; 0 before that line.
int AnnouncedPort(const std::string& out) {
  for (const std::string marker : {"listening on 127.0.0.1:", "\"port\":"}) {
    if (const auto at = out.find(marker); at != std::string::npos) {
      return std::atoi(out.c_str() + at + marker.size());
    }
  }
  return 0;
}

std::vector<nlohmann::json> JsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value. That is no
    // object, so the test reports it as a failed check instead of being thrown out.
    lines.push_back(nlohmann::json::parse(line, nullptr, false));
  }
  return lines;
}

// Runs the program once for each output form and plays the agent's side by hand. The two rows also
// cover both outcomes, so the status is seen to follow the scenario.
TEST(GatewaySimProgram, PlaysTheScenarioAndExitsWithItsOutcome) {
  // The process id keeps test runs that share the temporary directory from overwriting each
  // other's file.
  const fs::path scenario = fs::temp_directory_path() / fmt::format("scenario-{}.yaml", getpid());
  std::ofstream(scenario) << kScenario;
  // `write_answer` is what the agent replies to the write in step 3, and it decides `exit_status`.
  struct Row {
    bool json;
    api::ResponseStatus write_answer;
    int exit_status;
    std::vector<std::string> expected_out;  // substrings
  };
  const std::vector<Row> rows = {
      {false,
       api::FAILURE,
       0,
       {"gateway-sim listening on 127.0.0.1:", "stream #1 opened  id=agent-1", "token=***",
        "command #1 thing 1", "ack #2 FAILURE  \"AI:0 is read-only\"",
        "step 3/4 write thing 1 AI:0 = 1 (expecting failure): ok",
        "stream #1 closed  ended by gateway-sim with OK", "scenario: all 4 steps succeeded"}},
      {true,
       api::SUCCESS,
       1,
       {R"("kind":"listening")", R"({"kind":"ack","seq":)",
        R"("error":"expected a failure, the agent answered SUCCESS")", R"("scenario_ok":false)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.json ? "json" : "text");
    // Port 0 lets the system choose, so the test does not depend on a fixed port being free.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--scenario", scenario.string(),
                                     "--exit-after-scenario"};
    if (row.json) args.push_back("--json");
    base::testing::ChildProcess gatewaySim(GATEWAY_SIM_BINARY,
                                           {.args = args, .env = {}, .workingDirectory = ""});
    // The agent can connect only once the port is known, so the test waits for the announcement
    // first.
    ASSERT_TRUE(gatewaySim.WaitForOutputMatching([](const std::string& out) {
      return AnnouncedPort(out) != 0;
    })) << gatewaySim.Out()
        << gatewaySim.Err();
    const int port = AnnouncedPort(gatewaySim.Out());

    testing::StandInAgent agent(fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(agent.OpenStream());
    // The first command is the thing and the second the write. Each needs its ack before the
    // scenario moves on, so the order of these calls mirrors the steps.
    ASSERT_TRUE(agent.ReadCommand());
    ASSERT_TRUE(agent.SendAck(api::SUCCESS));
    ASSERT_TRUE(agent.ReadCommand());
    ASSERT_TRUE(agent.SendAck(row.write_answer,
                              row.write_answer == api::FAILURE ? "AI:0 is read-only" : ""));
    if (row.write_answer == api::FAILURE) {
      // The scenario's end_stream closes the stream, so there is no third command to read, and the
      // status the agent sees is the default one, OK.
      EXPECT_FALSE(agent.ReadCommand());
      EXPECT_EQ(agent.FinishStream(), RpcStatus{});
    } else {
      // The scenario has failed; the agent hangs up instead of leaving gateway-sim to wait out
      // its shutdown grace for the stream.
      EXPECT_TRUE(gatewaySim.WaitForOutput("expected a failure"));
      agent.CloseSending();
    }

    // The summary is printed last, so the output is read only after the program has ended.
    EXPECT_EQ(gatewaySim.Wait(), row.exit_status) << gatewaySim.Err();
    EXPECT_FALSE(gatewaySim.TimedOut());
    const std::string out = gatewaySim.Out();
    for (const auto& expected : row.expected_out) EXPECT_THAT(out, HasSubstr(expected));
    if (row.json) {
      // In JSON form this holds for every line, including the steps and the summary, so a reader
      // can tell them apart by "kind".
      for (const auto& line : JsonLines(out)) {
        EXPECT_TRUE(line.is_object() && line.contains("kind")) << line.dump();
      }
    }
  }
  fs::remove(scenario);
}

TEST(GatewaySimProgram, HelpAndVersionPrintAndExitWithStatusZero) {
  struct Row {
    std::string option;
    std::vector<std::string> expected_out;  // the first opens the output
  };
  const std::vector<Row> rows = {
      {"--help",
       {"gateway-sim: a stand-in gateway for the modbus-tcp agent\nUsage: gateway-sim [options]\n",
        "--listen host:port", "(default: 127.0.0.1:9090)", "--version", "write THING PROPERTY"}},
      {"--version", {"Version : v", "\nCommit  : ", "\nBuilt   : "}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.option);
    const auto result = base::testing::RunProcess(
        GATEWAY_SIM_BINARY, {.args = {row.option}, .env = {}, .workingDirectory = ""});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    // rfind with position 0 looks at the very start only, so this checks that the output begins
    // with the first text.
    EXPECT_EQ(result.out.rfind(row.expected_out.front(), 0), 0u) << result.out;
    for (const auto& expected : row.expected_out) EXPECT_THAT(result.out, HasSubstr(expected));
  }
}

// Each mistake is found before the server starts, hence status 2 and nothing on standard output.
// Some rows fail in the option parser and others, whose text starts with "gateway-sim: ", in the
// checks that Run makes first.
TEST(GatewaySimProgram, MistakesEndWithStatusTwo) {
  const fs::path scenario = fs::temp_directory_path() / fmt::format("bad-{}.yaml", getpid());
  // The step stands on the second line of the file, which is the ":2:" in the expected message.
  std::ofstream(scenario) << "steps:\n  - thing: one\n";
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  // The scenario file also serves as certificate and key: it can be read but holds no PEM text, so
  // that row gets past opening the file and fails on its content.
  const std::vector<Row> rows = {
      {{"--scenario", scenario.string()},
       "gateway-sim: " + scenario.string() +
           ":2: step 1 (thing): \"id\" must be a whole number, got \"one\"\n"},
      {{"--var", "port"}, "gateway-sim: --var expects name=value, got \"port\"\n"},
      {{"--exit-after-scenario"}, "--exit-after-scenario requires --scenario"},
      {{"--tls-cert", scenario.string()}, "--tls-cert requires --tls-key"},
      {{"--tls-client-ca", scenario.string()}, "--tls-client-ca requires --tls-cert"},
      {{"--tls-cert", scenario.string(), "--tls-key", scenario.string()},
       "gateway-sim: the TLS certificate " + scenario.string() + " holds no PEM certificate\n"},
      {{"--tls-cert", "/nonexistent/cert.pem", "--tls-key", scenario.string()},
       "gateway-sim: cannot read the TLS certificate /nonexistent/cert.pem: No such file or "
       "directory\n"},
      {{"--table", "--json"}, "--json excludes --table"},
      {{"--nope"}, "The following argument was not expected: --nope"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    const auto result = base::testing::RunProcess(
        GATEWAY_SIM_BINARY, {.args = row.args, .env = {}, .workingDirectory = ""});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_THAT(result.err, HasSubstr(row.error));
    EXPECT_EQ(result.out, "");
  }
  fs::remove(scenario);
}

}  // namespace
}  // namespace gatewaysim
