// The fixture of the end-to-end tests: the stand-in gateway in this process, the real modbus-tcp
// binary as a child, and helpers that register simulated devices and wait for what arrives.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/testing/child_process.h"
#include "modbus/testing/simulated_device.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/gateway_server.h"

namespace tests {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using base::testing::ProcessOptions;
using gatewaysim::AckReceived;
using gatewaysim::Event;
using gatewaysim::GatewayServer;
using gatewaysim::StateReceived;
using gatewaysim::ValueReceived;
using modbus::SimulatedDevice;

constexpr auto kWait = 30s;

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = GatewayServer::Start({.listen = "127.0.0.1:0"});
    ASSERT_TRUE(started) << started.error().Text();
    gateway_ = std::move(*started);
  }
  // `env` adds to or overrides the agent's environment.
  void StartAgent(std::string gateway = "", const std::map<std::string, std::string>& env = {}) {
    ProcessOptions options;
    options.env = {{"MODBUS_ID", "agent-7"},
                   {"MODBUS_TOKEN", "secret-token"},
                   {"MODBUS_GATEWAY", gateway.empty() ? gateway_->Address() : gateway}};
    for (const auto& [name, value] : env) options.env[name] = value;
    agent_ = std::make_unique<ChildProcess>(MODBUS_TCP_BINARY, options);
  }
  // An agent whose stream is open and whose gateway has said READY.
  void StartReadyAgent() {
    StartAgent();
    ASSERT_TRUE(gateway_->WaitForStream(kWait));
    Execute(gatewaysim::StateCommand(gateway::ComState::READY));
  }
  void TearDown() override {
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(), 0) << agent_->Out() << agent_->Err();
      EXPECT_EQ(agent_->Out().find("secret-token"), std::string::npos);
    }
  }

  // The command's ack. After a missed ack, or once the agent has ended, later commands fail at
  // once instead of waiting out their own time each, and the agent's output is printed once.
  AckReceived Execute(const gateway::AgentCommand& command) {
    if (agentLost_) return AckReceived{};
    const bool ended = agent_ && agent_->OutputClosed();
    auto ack = ended
                   ? base::Result<AckReceived>(base::Fail(base::Error::New("the agent has ended")))
                   : gateway_->Execute(command, kWait);
    if (ack) return *ack;
    agentLost_ = true;
    ADD_FAILURE() << "no ack: " << ack.error().Text() << "\n"
                  << (agent_ ? "agent output:\n" + agent_->Out() + agent_->Err() : "no agent");
    return AckReceived{};
  }
  static nlohmann::json Settings(const SimulatedDevice& device,
                                 const std::string& endianness = "Big-Endian", int rate = 50) {
    return {
        {"address", device.Address()}, {"slaveId", 1}, {"endianness", endianness}, {"rate", rate}};
  }
  // Registers `thing` for `device` with properties of all four areas, and connects it.
  void ConnectDevice(const SimulatedDevice& device, std::uint64_t thing = 1,
                     const std::string& endianness = "Big-Endian", int rate = 50) {
    if (thing == 1) {
      ASSERT_TRUE(gateway_->WaitForStream(kWait));
      Execute(gatewaysim::StateCommand(gateway::ComState::INITIALIZE));
    }
    Execute(gatewaysim::ThingCommand(thing));
    Execute(gatewaysim::ConfigCommand(thing, Settings(device, endianness, rate)));
    for (const auto& [name, type] : std::vector<std::pair<std::string, int>>{
             {"AO:0", 6}, {"AO:1", 6}, {"AO:2", 6}, {"AI:0:32", 11}, {"DO:0", 10}, {"DI:0", 10}}) {
      EXPECT_EQ(Execute(gatewaysim::PropertyCommand(thing, name, type)).status, "SUCCESS");
    }
    Execute(gatewaysim::StateCommand(gateway::ComState::READY));
    EXPECT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "act-1")).status, "SUCCESS");
  }
  // The first value of `name` of `thing` after sequence `after`.
  std::optional<ValueReceived> ValueAfter(std::uint64_t thing, const std::string& name,
                                          std::uint64_t after) {
    auto event = gateway_->WaitFor(gatewaysim::IsValue(thing, name), kWait, after);
    if (!event) return std::nullopt;
    return *event->As<ValueReceived>();
  }
  // The first confirmation of a write to `name` of `thing` after sequence `after`.
  std::optional<Event> WroteAfter(std::uint64_t thing, const std::string& name,
                                  std::uint64_t after) {
    auto event = gateway_->WaitFor(
        [&](const Event& e) {
          const auto* v = e.As<ValueReceived>();
          return v != nullptr && v->thing == thing && v->name == name && v->type == "wrote";
        },
        kWait, after);
    if (!event) return std::nullopt;
    return *event;
  }
  std::optional<StateReceived> StateAfter(std::uint64_t thing, const std::string& status,
                                          std::uint64_t after) {
    auto event = gateway_->WaitFor(gatewaysim::IsState(thing, status), kWait, after);
    if (!event) return std::nullopt;
    return *event->As<StateReceived>();
  }
  std::optional<Event> Next(const gatewaysim::EventPredicate& predicate) {
    auto event = gateway_->WaitFor(predicate, kWait);
    if (!event) return std::nullopt;
    return *event;
  }

  std::unique_ptr<GatewayServer> gateway_;
  std::unique_ptr<ChildProcess> agent_;
  bool agentLost_ = false;  // a command went unanswered
};

}  // namespace tests
