/*
 * Drives the agent as a gateway link would, with a recording service on one side and fake devices
 * on the other. The fixture keeps its own reference to each fake the factory makes. A test can
 * therefore script a device's next error or outcome, send a command, and read which calls arrived,
 * even after the agent has dropped the device. Refusals are checked by their full text.
 */
#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>

#include "agentkit/logging/log.h"
#include "agentkit/testing/fake_service.h"
#include "agentkit/utils/errors.h"
#include "base/testing/scoped_open_file_limit.h"
#include "device/testing/fake_device.h"

namespace agent {
namespace {

using agentkit::testing::FakeService;
using base::Error;
using device::testing::FakeDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An empty name addresses the thing itself; HandleDelete relies on this to tell a thing from a
// property.
api::ID Id(std::uint64_t thing, const std::string& name = "") {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

// Gives each key the number 1. With no keys the value is never touched, so has_value() stays false
// rather than true with an empty struct.
gateway::Config Configuration(std::uint64_t thing, std::vector<std::string> keys) {
  gateway::Config config;
  *config.mutable_id() = Id(thing);
  for (const auto& key : keys) (*config.mutable_value()->mutable_fields())[key].set_number_value(1);
  return config;
}

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_ = NewModbusAgent([this](std::uint64_t thingId, auto, const auto&) {
      auto created = std::make_shared<FakeDevice>(thingId);
      devices_[thingId] = created;
      return created;
    });
    ASSERT_FALSE(agent_->Initialize(base::Context::Background(), service_));
  }

  // Returns the fake made for this thing; at() throws if the factory was never asked for it. The
  // reference outlives a deletion in the agent because devices_ owns the fake too.
  FakeDevice& Register(std::uint64_t thing) {
    gateway::Thing command;
    *command.mutable_id() = Id(thing);
    EXPECT_FALSE(agent_->HandleThing(command));
    return *devices_.at(thing);
  }
  void Announce(gateway::ComState::ComStatus status) {
    gateway::ComState state;
    state.set_status(status);
    EXPECT_FALSE(agent_->HandleComState(state));
  }
  // Derives the action id from the name, "act-connect" for connect, so a test can check that the
  // response carries the id of its own request.
  Error Act(std::uint64_t thing, const std::string& name) {
    gateway::Action action;
    *action.mutable_id() = Id(thing, name);
    action.mutable_request()->set_action_id("act-" + name);
    return agent_->HandleAction(action);
  }
  // The last action response: status and output text.
  std::pair<api::ResponseStatus, std::string> LastResponse() {
    const auto responses = service_->Responses();
    if (responses.empty()) return {api::UNKNOWN, "none"};
    api::ActionExecuted executed;
    executed.ParseFromString(responses.back().actionexecuted());
    return {executed.status(), executed.output().string_value()};
  }

  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  std::map<std::uint64_t, std::shared_ptr<FakeDevice>> devices_;
  // Declared last and so destroyed first: the factory handed to it captures the fixture and writes
  // to devices_.
  std::shared_ptr<agentkit::BaseAgent> agent_;
};

// The second command differs only by its attributes, and must not give the device another Register
// call.
TEST_F(AgentTest, AThingRegistersItsDeviceOnce) {
  auto& device = Register(7);
  EXPECT_THAT(device.calls, ElementsAre("Register"));

  gateway::Thing again;
  *again.mutable_id() = Id(7);
  (*again.mutable_attributes()->mutable_fields())["room"].set_string_value("B2");
  EXPECT_FALSE(agent_->HandleThing(again));
  EXPECT_EQ(devices_.size(), 1u);
  EXPECT_THAT(device.calls, ElementsAre("Register"));
}

// Each device takes a descriptor: with a soft limit of 200, the 116th device (plus the 64 the
// process keeps for itself) reaches nine tenths of it.
TEST_F(AgentTest, DevicesNearTheOpenFileLimitAreWarnedAboutOnce) {
  base::testing::ScopedOpenFileLimit lowered(200);
  ASSERT_TRUE(lowered.Applied());
  // A soft limit cannot be raised above the hard one, so with a lower hard limit the numbers below
  // would not hold.
  ASSERT_GE(lowered.Saved().rlim_max, 200u);
  std::vector<std::string> lines;
  // Declared after lines and so destroyed before it: the callback installed below writes to lines
  // by reference.
  agentkit::logging::ProcessLoggerGuard restoreLogger;
  const agentkit::config::Config config{
      .id = "a", .type = "modbus.tcp", .token = "t", .gateway = "127.0.0.1:9090"};
  agentkit::logging::CreateLogger(config, [&](std::string_view line) { lines.emplace_back(line); });
  const auto warnings = [&] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Devices approach the open-file limit") != std::string::npos;
    });
  };
  // 115 + 64 = 179 is still under 200 - 20 = 180, so the whole loop must stay silent.
  for (std::uint64_t thing = 1; thing <= 115; ++thing) Register(thing);
  EXPECT_EQ(warnings(), 0);
  Register(116);
  EXPECT_EQ(warnings(), 1);
  // HandleThing logs again at debug level after the warning, so this holds only while debug lines
  // do not reach the callback.
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("{\"devices\": 116, \"limit\": 200}"));
  Register(117);
  EXPECT_EQ(warnings(), 1);
}

// Nothing is registered, so thing 3 is unknown to each handler. The rows hold closures, so each
// command is sent inside the loop under its own trace name.
TEST_F(AgentTest, UnknownThingsAndMissingIdsAreRefused) {
  struct Row {
    std::string name;
    std::function<Error()> handle;
    std::string text;
  };
  gateway::Property property;
  *property.mutable_id() = Id(3, "AO:1");
  gateway::Write write;
  *write.mutable_id() = Id(3, "AO:1");
  gateway::Delete del;
  *del.mutable_id() = Id(3);
  const std::vector<Row> rows = {
      {"config", [&] { return agent_->HandleConfiguration(Configuration(3, {"address"})); },
       "error handling config: device with id 3 does not exist in this agent"},
      {"property", [&] { return agent_->HandleProperty(property); },
       "error handling property: device with id 3 does not exist in this agent"},
      {"write", [&] { return agent_->HandleWrite(write); },
       "error handling write: device with id 3 does not exist in this agent"},
      {"delete", [&] { return agent_->HandleDelete(del); },
       "error handling delete: device with id 3 does not exist in this agent"},
      {"action", [&] { return Act(3, "connect"); },
       "error handling action: device with id 3 does not exist in this agent"},
      {"write without id", [&] { return agent_->HandleWrite(gateway::Write()); },
       "error handling write: the command has no thing id"},
      {"thing without id", [&] { return agent_->HandleThing(gateway::Thing()); },
       "error handling thing: the command has no thing id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.handle().Text(), row.text);
  }
  // The refused connect must not be answered either: its error is the whole reply.
  EXPECT_THAT(service_->Responses(), IsEmpty());
}

// Each command goes to its device with what it carries; the device's answer is the command's.
TEST_F(AgentTest, CommandsGoToTheirDevice) {
  auto& device = Register(1);
  device.calls.clear();

  EXPECT_FALSE(agent_->HandleConfiguration(Configuration(1, {"address", "rate"})));
  EXPECT_THAT(device.configuredKeys, ::testing::UnorderedElementsAre("address", "rate"));
  // The first configuration was sent before READY, the next one after it and without a value; the
  // call list below shows the difference as "Configure" and "Configure none ready".
  Announce(gateway::ComState::READY);
  gateway::Config empty;
  *empty.mutable_id() = Id(1);
  device.configureError = Error::New("address not found");
  EXPECT_EQ(agent_->HandleConfiguration(empty).Text(), "address not found");

  gateway::Property property;
  *property.mutable_id() = Id(1, "AO:1");
  property.set_type(static_cast<std::int64_t>(agentkit::values::DataType::Int16));
  property.mutable_maximum()->set_number_value(100);
  EXPECT_FALSE(agent_->HandleProperty(property));
  EXPECT_EQ(device.definedType, agentkit::values::DataType::Int16);
  EXPECT_THAT(device.definedFields, ElementsAre("maximum"));
  // The same message goes out again: the scripted error comes back unchanged as the handler's, and
  // the call still counts, hence two Define entries below.
  device.defineError = Error::New("invalid bits quantity");
  EXPECT_EQ(agent_->HandleProperty(property).Text(), "invalid bits quantity");

  gateway::Write write;
  *write.mutable_id() = Id(1, "AO:5");
  write.mutable_value()->set_number_value(42.5);
  EXPECT_FALSE(agent_->HandleWrite(write));
  EXPECT_EQ(device.writtenValue, "number_value: 42.5");
  device.writeError = Error::New("device is not connected");
  EXPECT_EQ(agent_->HandleWrite(write).Text(), "device is not connected");

  gateway::Delete del;
  *del.mutable_id() = Id(1, "AO:9");
  EXPECT_FALSE(agent_->HandleDelete(del));

  EXPECT_THAT(device.calls, ElementsAre("Configure", "Configure none ready", "Define:AO:1",
                                        "Define:AO:1", "Write:AO:5", "Write:AO:5", "Delete:AO:9"));
  // The agent itself reports nothing about a device.
  EXPECT_THAT(service_->States(), IsEmpty());
  EXPECT_THAT(service_->Updates(), IsEmpty());
}

// The failing Close must not stop the deletion: the command succeeds, the thing is forgotten, and
// the next write is refused as for an unknown device.
TEST_F(AgentTest, DeletingAThingClosesItsDeviceAndForgetsIt) {
  auto& device = Register(1);
  device.closeError = Error::New("socket stuck");
  gateway::Delete del;
  *del.mutable_id() = Id(1);
  EXPECT_FALSE(agent_->HandleDelete(del));
  EXPECT_EQ(device.calls.back(), "Close");
  gateway::Write write;
  *write.mutable_id() = Id(1, "AO:5");
  EXPECT_EQ(agent_->HandleWrite(write).Text(),
            "error handling write: device with id 1 does not exist in this agent");
}

// The device's outcome of an action is the gateway's answer; a failure is also the ack's error.
TEST_F(AgentTest, ActionOutcomesAreAnsweredWithTheirStatusAndOutput) {
  using device::ActionStatus;
  const Error refused = Error::New("connection refused");
  struct Row {
    std::string action;
    device::ActionOutcome outcome;
    api::ResponseStatus status;
  };
  // The failure row gives output and error the same text because the agent answers a failure with
  // the error's text; otherwise the comparison with outcome.output below would not hold.
  const std::vector<Row> rows = {
      {"connect", {ActionStatus::Success, "Device connected", {}}, api::SUCCESS},
      {"connect",
       {ActionStatus::Rejected, "Device already connected: active polling", {}},
       api::REJECTED},
      {"connect", {ActionStatus::Failure, refused.Text(), refused}, api::FAILURE},
      {"disconnect", {ActionStatus::Success, "Device disconnected", {}}, api::SUCCESS},
      {"disconnect",
       {ActionStatus::Rejected, "Device already disconnected: inactive polling", {}},
       api::REJECTED},
  };
  auto& device = Register(1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action + " " + row.outcome.output);
    (row.action == "connect" ? device.connect : device.disconnect) = row.outcome;
    // Success and rejection both expect an empty error; only a failure is returned as one.
    EXPECT_EQ(Act(1, row.action), row.outcome.failure);
    EXPECT_EQ(LastResponse(), std::make_pair(row.status, row.outcome.output));
    EXPECT_EQ(device.calls.back(), row.action == "connect" ? "Connect" : "Disconnect");
  }
  // The last row was a disconnect, so the last response must carry that name and the action id Act
  // built for it.
  const auto responses = service_->Responses();
  EXPECT_EQ(responses.back().id().thingid(), 1u);
  EXPECT_EQ(responses.back().id().name(), "disconnect");
  api::ActionExecuted executed;
  ASSERT_TRUE(executed.ParseFromString(responses.back().actionexecuted()));
  EXPECT_EQ(executed.action_id(), "act-disconnect");
}

// Names are compared exactly, so the capital C makes this an unsupported action. The device
// exists, which rules out a refusal by the lookup.
TEST_F(AgentTest, UnsupportedActionNamesGetNoResponse) {
  Register(1);
  EXPECT_EQ(Act(1, "Connect").Text(), "action Connect is not supported");
  EXPECT_THAT(service_->Responses(), IsEmpty());
}

// Two of three closes fail and both are reported, in the order the table lists its devices. Unlike
// a deletion, closing the agent passes these errors on.
TEST_F(AgentTest, CloseClosesEveryDeviceAndDropsTheTable) {
  Register(1).closeError = Error::New("socket stuck");
  Register(2).closeError = Error::New("already gone");
  Register(3);
  EXPECT_EQ(agent_->Close().Text(),
            "2 Errors:\n 1: error while disconnecting device 1; socket stuck\n"
            " 2: error while disconnecting device 2; already gone");
  // Thing 3 closed without an error, yet it is gone as well, since the table itself was dropped.
  gateway::Write write;
  *write.mutable_id() = Id(3, "AO:1");
  EXPECT_EQ(agent_->HandleWrite(write).Text(),
            "error handling write: device with id 3 does not exist in this agent");

  // A new link starts with an empty table.
  ASSERT_FALSE(agent_->Initialize(base::Context::Background(), service_));
  // Same text, other cause: the table now exists but holds no thing 3.
  EXPECT_EQ(agent_->HandleWrite(write).Text(),
            "error handling write: device with id 3 does not exist in this agent");
  EXPECT_FALSE(agent_->Close());
}

}  // namespace
}  // namespace agent
