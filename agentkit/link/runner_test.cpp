/*
 * Runs the whole supervisor against a fake gateway and a fake agent, and judges it by its log
 * lines, the streams opened and the calls the agent received. Start launches Serve on another
 * thread; a test then waits for the run to finish by itself or stops it through the context, and
 * reads the results afterwards. TearDown stops and joins a run that a failed assertion left
 * behind.
 */
#include "agentkit/link/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "agentkit/link/testing/fake_gateway.h"
#include "agentkit/testing/fake_agent.h"
#include "base/testing/held_port.h"
#include "base/testing/wait_until.h"

namespace agentkit::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::FakeGateway;
using ::testing::HasSubstr;

// The supervisor on its own thread, its log captured line by line.
class SupervisorTest : public ::testing::Test {
 protected:
  // `source`: where the configuration came from (its file and unknown keys).
  void Start(const std::string& gateway, RestartParameters restarts,
             const config::Config& source = {}) {
    config::Config config{
        .id = "agent-1", .type = "modbus.tcp", .token = "secret-token", .gateway = gateway};
    // Only these two fields are taken from the source; its other settings are ignored.
    config.configFile = source.configFile;
    config.unknownKeys = source.unknownKeys;
    // Log lines come from the supervisor's threads while the test may be reading, hence the lock
    // on both sides.
    auto supervisor = NewSupervisor(config, restarts, [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    stop_ = cancel;
    run_ = std::async(std::launch::async,
                      [supervisor, ctx = ctx, agent = agent_] { supervisor->Serve(agent, ctx); });
  }
  void TearDown() override {
    if (stop_.state) stop_();
    // The members are destroyed in reverse order, the lines and the mutex before the future, so
    // the run must be over before that starts: its log writer uses both.
    if (run_.valid()) run_.wait();
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines whose message is `message`, without the time stamp.
  std::vector<std::string> Records(const std::string& message) {
    std::vector<std::string> records;
    for (const auto& line : Lines()) {
      // A line is the time stamp, level, message and fields, parted by tabs. The record starts
      // after the first tab and so keeps the level.
      const auto start = line.find('\t');
      // Matches the start of a message: "Unknown keys" also finds "Unknown keys in the
      // configuration file".
      if (line.find("\t" + message) == std::string::npos) continue;
      std::string record = line.substr(start + 1);
      if (!record.empty() && record.back() == '\n') record.pop_back();
      records.push_back(record);
    }
    return records;
  }
  bool Finished(std::chrono::seconds timeout = 60s) {
    return run_.wait_for(timeout) == std::future_status::ready;
  }

  FakeGateway gateway_;
  std::shared_ptr<FakeAgent> agent_ = std::make_shared<FakeAgent>();
  base::CancelFunc stop_;
  std::future<void> run_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Last member: the logger that writes into lines_ is gone before lines_ is.
  logging::ProcessLoggerGuard restoreLogger_;
};

TEST_F(SupervisorTest, QuickLinkFailuresBackOffThenGiveUp) {
  // Even a stream that ends with OK counts as a lost link and leads to a restart.
  gateway_.EndStreams(grpc::Status::OK);
  // The sequence of 1 s and 60 s, shrunk a thousand-fold. The reset rule's clock stands still,
  // so no link, however slow the machine, counts as having been up for a while.
  const auto frozen = std::chrono::steady_clock::now();
  Start(gateway_.Address(), {10, 60ms, 1ms, [frozen] { return frozen; }});
  ASSERT_TRUE(Finished());
  std::vector<std::string> expected;
  // The wait doubles from the 1 ms interval before it is first used: 2, 4, 8, 16, 32 ms. The next
  // would be 64 ms, so the 60 ms limit holds for the remaining five of the ten retries.
  for (double backoff : {0.002, 0.004, 0.008, 0.016, 0.032, 0.06, 0.06, 0.06, 0.06, 0.06}) {
    expected.push_back(fmt::format("warn\tRestart\t{{\"backoff\": {}, \"retry\": {}}}", backoff,
                                   expected.size() + 1));
  }
  EXPECT_EQ(Records("Restart"), expected);
  EXPECT_THAT(Records("Agent error").back(), HasSubstr("\"error\": \"max retries reached\""));
  // The 24 characters skipped are the time stamp and its tab.
  EXPECT_EQ(Lines().back().substr(24), "info\tExiting\n");
  // The first link and ten restarts; the eleventh failure is refused a retry.
  EXPECT_EQ(gateway_.StreamsOpened(), 11);
}

TEST_F(SupervisorTest, ARefusedAgentGivesUpAtOnce) {
  gateway_.EndStreams(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown agent"));
  Start(gateway_.Address(), {});
  ASSERT_TRUE(Finished());
  EXPECT_EQ(Records("Restart").size(), 0u);
  EXPECT_THAT(Records("Gateway communication error").at(0),
              HasSubstr("rpc error: code = NotFound desc = unknown agent"));
  EXPECT_THAT(Records("Agent error").at(0), HasSubstr("NotFound"));
  // The agent is closed as its link ends, before the supervisor looks at the status code, so
  // giving up adds no second Close.
  EXPECT_THAT(agent_->Calls(), ::testing::ElementsAre("Initialize", "Close"));
}

TEST_F(SupervisorTest, StoppingWhileALinkIsUpClosesTheAgentAndExits) {
  Start(gateway_.Address(), {});
  // The acknowledgement shows that the command stream is running. A stop sent earlier could end
  // the run before the agent was initialised, and the expected calls would be missing.
  ASSERT_EQ(gateway_.WaitForAcks(1).size(), 1u);
  stop_();
  ASSERT_TRUE(Finished());
  EXPECT_THAT(agent_->Calls(), ::testing::ElementsAre("Initialize", "Close"));
  // The stop ends the link as a failure would, but the cancelled context is checked before a retry
  // is counted.
  EXPECT_TRUE(Records("Restart").empty());
  EXPECT_EQ(Lines().back().substr(24), "info\tExiting\n");
  EXPECT_THAT(Records("No configuration file read"), ::testing::SizeIs(1));
  // The token is sent to the gateway as call metadata and must not show up in the log.
  for (const auto& line : Lines()) EXPECT_EQ(line.find("secret-token"), std::string::npos);
}

TEST_F(SupervisorTest, TheConfigurationFileReadAndItsUnknownKeysAreLogged) {
  Start(gateway_.Address(), {},
        {.configFile = "/etc/modbus-tcp/agent.yaml", .unknownKeys = {"gatway", "zz"}});
  ASSERT_EQ(gateway_.WaitForAcks(1).size(), 1u);
  stop_();
  ASSERT_TRUE(Finished());
  EXPECT_THAT(Records("Configuration file read"),
              ::testing::ElementsAre(
                  "info\tConfiguration file read\t{\"path\": \"/etc/modbus-tcp/agent.yaml\"}"));
  EXPECT_THAT(Records("Unknown keys"),
              ::testing::ElementsAre("warn\tUnknown keys in the configuration file\t{\"path\": "
                                     "\"/etc/modbus-tcp/agent.yaml\", \"keys\": \"gatway, zz\"}"));
  // Right after "Starting".
  EXPECT_THAT(Lines().at(1), HasSubstr("Configuration file read"));
}

TEST_F(SupervisorTest, AnAbsentGatewayIsDialledAgainAndAgain) {
  // Nothing listens on the held port: every dial is refused at once, then a 0.5 s pause.
  const base::testing::HeldPort absent;
  Start("127.0.0.1:" + std::to_string(absent.Port()), {});
  // Three failures need two full pauses, about a second, well inside the 30 s. Failed dials never
  // reach the retry handler, so its limit of ten does not end this loop.
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] { return Records("Gateway connection failed").size() >= 3; }, 30s));
  stop_();
  ASSERT_TRUE(Finished());
  EXPECT_GE(Records("Connecting to the gateway").size(), 3u);
  // The agent is initialised only on a ready channel, so without one it gets no call, not even
  // Close.
  EXPECT_TRUE(agent_->Calls().empty());
}

}  // namespace
}  // namespace agentkit::link
