// TLS to the gateway end to end: the real agent against a stand-in gateway that serves TLS and
// asks for client certificates, with certificates made for each test.
#include "base/testing/held_port.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/certificates.h"

namespace {

using namespace std::chrono_literals;
using gatewaysim::GatewayServer;
using modbus::SimulatedDevice;
using tests::kWait;

// Runs the agent against a gateway that serves TLS and wants a client certificate, and checks
// which pairings connect, which are refused and which settings stop the agent at start. SetUp
// makes the gateway before an agent starts, because StartAgent asks it for its address when given
// none. TlsEnv turns certificate names into the agent's environment. Tests that run several agents
// end each one themselves and then reset agent_, since TearDown signals whatever agent is left and
// expects exit status 0.
class Tls : public tests::AgentEndToEnd {
 protected:
  // Takes the place of the base SetUp, whose gateway has no TLS, so gateway_ has to be set here.
  void SetUp() override {
    ASSERT_TRUE(files_.Made()) << files_.Log();
    auto started = GatewayServer::Start({.listen = "127.0.0.1:0",
                                         .tls = {.certificate = files_.Path("server.pem"),
                                                 .key = files_.Path("server.key"),
                                                 .client_ca = files_.Path("ca.pem")}});
    ASSERT_TRUE(started) << started.error().Text();
    gateway_ = std::move(*started);
  }
  std::map<std::string, std::string> TlsEnv(const std::string& certificate,
                                            const std::string& key) const {
    // The server certificate is self-signed, so it serves as its own CA file. An empty name stays
    // an empty variable; Path would turn it into the directory.
    return {{"MODBUS_CAFILE", files_.Path("server.pem")},
            {"MODBUS_CERTFILE", certificate.empty() ? "" : files_.Path(certificate)},
            {"MODBUS_KEYFILE", key.empty() ? "" : files_.Path(key)}};
  }

  // Lives as long as the fixture, so the files are still there when TearDown stops the agent.
  const tests::Certificates files_;
};

TEST_F(Tls, AnAgentWithItsCertificatePollsOverTls) {
  SimulatedDevice device;
  StartAgent("", TlsEnv("agent.pem", "agent.key"));
  // For thing 1 this first waits for the stream, so the commands and the value below all cross the
  // TLS connection.
  ConnectDevice(device, 1);
  EXPECT_TRUE(ValueAfter(1, "AO:0", 0));
  EXPECT_EQ(agent_->Out().find("TLS is off"), std::string::npos);
}

TEST_F(Tls, AgentsTheGatewayDoesNotTrustAreRefused) {
  // The first agent does not speak TLS at all, the second trusts the gateway but shows no
  // certificate, and the third shows one that the gateway's client CA did not sign.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> rows = {
      {"plaintext", {}},
      {"no client certificate", TlsEnv("", "")},
      {"a stranger's certificate", TlsEnv("stranger.pem", "stranger.key")},
  };
  for (const auto& [what, env] : rows) {
    SCOPED_TRACE(what);
    StartAgent("", env);
    EXPECT_TRUE(agent_->WaitForOutput("Gateway connection failed"));
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0);
  }
  agent_.reset();
  // One gateway served all the rows, so this count covers the three agents together.
  EXPECT_EQ(gateway_->Count<gatewaysim::StreamOpened>(), 0u);
}

// The agent checks the gateway as the gateway checks the agent: a gateway whose certificate the
// agent's CA file does not vouch for never sees a stream or a call, so never the agent's token.
TEST_F(Tls, AGatewayTheAgentDoesNotTrustGetsNoStreamAndNoToken) {
  // Neither file vouches for the self-signed server certificate: ca.pem signed only the agent's.
  // The agent's own pair is valid, which leaves the CA file as the reason for the failure.
  for (const std::string ca : {"stranger.pem", "ca.pem"}) {
    SCOPED_TRACE(ca);
    auto env = TlsEnv("agent.pem", "agent.key");
    env["MODBUS_CAFILE"] = files_.Path(ca);
    StartAgent("", env);
    EXPECT_TRUE(agent_->WaitForOutput("Gateway connection failed"));
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0);
    EXPECT_EQ(agent_->Out().find("secret-token"), std::string::npos);
    EXPECT_EQ(agent_->Err().find("secret-token"), std::string::npos);
  }
  agent_.reset();
  EXPECT_EQ(gateway_->Count<gatewaysim::StreamOpened>(), 0u);
  EXPECT_EQ(gateway_->Count<gatewaysim::CallReceived>(), 0u);
}

TEST_F(Tls, UnusableFilesStopTheAgentAtStart) {
  const std::vector<std::pair<std::map<std::string, std::string>, std::string>> rows = {
      {{{"MODBUS_CAFILE", "/nonexistent/ca.pem"}},
       "cannot read the TLS CA /nonexistent/ca.pem: No such file or directory"},
      {{{"MODBUS_CAFILE", files_.Path("broken.pem")}}, "holds a broken PEM block"},
      {{{"MODBUS_CAFILE", files_.Path("server.key")}}, "holds no PEM certificate"},
      {TlsEnv("agent.pem", "stranger.key"), "does not belong to the certificate"},
      {TlsEnv("agent.pem", ""), "certfile and keyfile go together"},
      {{{"MODBUS_CERTFILE", files_.Path("agent.pem")},
        {"MODBUS_KEYFILE", files_.Path("agent.key")}},
       "a client certificate needs TLS: give cafile too"},
  };
  for (const auto& [env, error] : rows) {
    SCOPED_TRACE(error);
    StartAgent("", env);
    // No signal is sent: the agent has to end by itself, with status 1.
    EXPECT_EQ(agent_->Wait(), 1);
    EXPECT_THAT(agent_->Err(), ::testing::HasSubstr("agent configuration error: "));
    EXPECT_THAT(agent_->Err(), ::testing::HasSubstr(error));
  }
  // TearDown would expect status 0 from the last agent, which ended with 1.
  agent_.reset();
}

TEST_F(Tls, PlaintextToAnotherMachineIsWarnedAboutOnce) {
  // 0.0.0.0 is not a loopback address, yet a dial to it reaches this machine, where the held
  // port refuses it at once: several dials happen within the test.
  const base::testing::HeldPort refusing;
  const std::string gateway = "0.0.0.0:" + std::to_string(refusing.Port());
  StartAgent(gateway);
  const auto dials = [](const std::string& out) {
    std::size_t count = 0;
    for (auto at = out.find("Gateway connection failed"); at != std::string::npos;
         at = out.find("Gateway connection failed", at + 1)) {
      ++count;
    }
    return count;
  };
  // Waiting for three failed dials gives a warning tied to each dial the chance to show up more
  // than once.
  ASSERT_TRUE(agent_->WaitForOutputMatching([&](const std::string& out) {
    return dials(out) >= 3;
  })) << agent_->Out();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  const std::string out = agent_->Out();
  const std::string warning =
      "warn\tTLS is off: the token travels unencrypted to the gateway\t{\"gateway\": \"" + gateway +
      "\"}";
  // Without this check a missing warning would pass the next line, as find and rfind would both
  // return npos.
  ASSERT_THAT(out, ::testing::HasSubstr(warning));
  // The first and the last match are at the same position only when the warning occurs once.
  EXPECT_EQ(out.find(warning), out.rfind(warning));
  agent_.reset();
}

}  // namespace
