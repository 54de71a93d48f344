#include "agent/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <map>

#include "agentkit/logging/log.h"
#include "agentkit/testing/fake_service.h"
#include "agentkit/utils/errors.h"
#include "agentkit/utils/fixed_errors.h"
#include "base/testing/scoped_open_file_limit.h"
#include "device/configuration.h"
#include "device/testing/fake_device.h"

namespace agent {
namespace {

using agentkit::testing::FakeService;
using base::Error;
using device::testing::FakeDevice;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

api::ID Id(std::uint64_t thing, const std::string& name = "") {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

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
      auto created = std::make_shared<FakeDevice>(thingId, service_);
      devices_[thingId] = created;
      return created;
    });
    ASSERT_FALSE(agent_->Initialize(base::Context::Background(), service_));
  }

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
  std::shared_ptr<agentkit::BaseAgent> agent_;
};

TEST_F(AgentTest, ThingRegistersOnceThenOnlyUpdatesAttributes) {
  auto& device = Register(7);
  ASSERT_EQ(service_->States().size(), 1u);
  EXPECT_EQ(service_->States()[0].status, "offline");
  EXPECT_EQ(service_->States()[0].reason, "");

  gateway::Thing again;
  *again.mutable_id() = Id(7);
  EXPECT_FALSE(agent_->HandleThing(again));
  EXPECT_EQ(service_->States().size(), 1u);
  EXPECT_THAT(device.calls, ElementsAre("UpdateAttributes"));
}

// Each device takes a descriptor: with a soft limit of 200, the 116th device (plus the 64 the
// process keeps for itself) reaches nine tenths of it.
TEST_F(AgentTest, DevicesNearTheOpenFileLimitAreWarnedAboutOnce) {
  base::testing::ScopedOpenFileLimit lowered(200);
  ASSERT_TRUE(lowered.Applied());
  ASSERT_GE(lowered.Saved().rlim_max, 200u);
  std::vector<std::string> lines;
  agentkit::logging::ProcessLoggerGuard restoreLogger;
  const agentkit::config::Config config{
      .id = "a", .type = "modbus.tcp", .token = "t", .gateway = "127.0.0.1:9090"};
  agentkit::logging::CreateLogger(config, [&](std::string_view line) { lines.emplace_back(line); });
  const auto warnings = [&] {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("Devices approach the open-file limit") != std::string::npos;
    });
  };
  for (std::uint64_t thing = 1; thing <= 115; ++thing) Register(thing);
  EXPECT_EQ(warnings(), 0);
  Register(116);
  EXPECT_EQ(warnings(), 1);
  EXPECT_THAT(lines.back(), ::testing::HasSubstr("{\"devices\": 116, \"limit\": 200}"));
  Register(117);
  EXPECT_EQ(warnings(), 1);
}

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
  EXPECT_THAT(service_->Responses(), IsEmpty());
}

TEST_F(AgentTest, ConfigurationKeysAreCheckedInOrder) {
  Register(1);
  EXPECT_EQ(agent_->HandleConfiguration(Configuration(1, {"rate", "endianness", "slaveId"})),
            device::ErrAddressNotFound);
  EXPECT_EQ(agent_->HandleConfiguration(Configuration(1, {"address", "endianness"})),
            device::ErrSlaveIdNotFound);
}

TEST_F(AgentTest, ConfigurationReconnectsOnlyWhenEverythingAllows) {
  const std::vector<std::string> all = {"address", "slaveId", "endianness", "rate"};
  struct Row {
    std::string name;
    bool ready, autoReconnect, changed, issue;
    bool reconnects;
  };
  const std::vector<Row> rows = {
      {"everything allows", true, true, true, false, true},
      {"link initialising", false, true, true, false, false},
      {"never connected", true, false, true, false, false},
      {"only the rate changed", true, true, false, false, false},
      {"an item has an issue", true, true, true, true, false},
  };
  std::uint64_t thing = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& device = Register(++thing);
    Announce(row.ready ? gateway::ComState::READY : gateway::ComState::INITIALIZE);
    device.autoReconnect = row.autoReconnect;
    device.reconnectNeeded = row.changed;
    if (row.issue) device.issues["AO:1"] = Error::New("bad item");
    const auto statesBefore = service_->States().size();

    EXPECT_FALSE(agent_->HandleConfiguration(Configuration(thing, all)));
    if (row.reconnects) {
      EXPECT_THAT(device.calls,
                  ElementsAre("SaveConfiguration", "Disconnect", "Connect", "ResetDoOnce"));
      ASSERT_EQ(service_->States().size(), statesBefore + 1);
      EXPECT_EQ(service_->States().back().reason, "Applying new configuration: reconnecting");
    } else {
      EXPECT_THAT(device.calls, ElementsAre("SaveConfiguration"));
      EXPECT_EQ(service_->States().size(), statesBefore);
    }
  }
}

TEST_F(AgentTest, FailedReconnectionIsReportedAndReturned) {
  auto& device = Register(1);
  Announce(gateway::ComState::READY);
  device.autoReconnect = true;
  device.connectError = Error::New("connection refused");
  const Error err =
      agent_->HandleConfiguration(Configuration(1, {"address", "slaveId", "endianness", "rate"}));
  EXPECT_EQ(err.Text(),
            "configuration applied but an error occurred while reconnecting; connection refused");
  const auto states = service_->States();
  EXPECT_EQ(states.back().status, "error");
  EXPECT_EQ(states.back().reason, "connection refused");
  EXPECT_THAT(device.calls, ElementsAre("SaveConfiguration", "Disconnect", "Connect"));
}

TEST_F(AgentTest, PropertyIssuesAreRecordedClearedAndWarnedAboutWhileInactive) {
  auto& device = Register(1);
  device.propertyErrors["AO:1:24"] = Error::New("invalid bits quantity");
  device.propertyErrors["ao:1"] = Error::New("100% wrong");
  gateway::Property property;
  *property.mutable_id() = Id(1, "AO:1:24");

  EXPECT_EQ(agent_->HandleProperty(property).Text(), "invalid bits quantity");
  EXPECT_EQ(service_->States().back().reason, "Inactive poll: invalid bits quantity");

  *property.mutable_id() = Id(1, "ao:1");
  EXPECT_TRUE(agent_->HandleProperty(property));
  EXPECT_EQ(service_->States().back().reason,
            "Inactive poll: 2 Errors:\n 1: 100% wrong\n 2: invalid bits quantity");

  // Fixed: the issue goes; the other one still warns, with its text unchanged.
  device.propertyErrors.erase("AO:1:24");
  *property.mutable_id() = Id(1, "AO:1:24");
  EXPECT_FALSE(agent_->HandleProperty(property));
  EXPECT_EQ(service_->States().back().reason, "Inactive poll: 100% wrong");

  // A polling device records the issue but is not warned about.
  device.polling = true;
  const auto before = service_->States().size();
  *property.mutable_id() = Id(1, "ao:1");
  EXPECT_TRUE(agent_->HandleProperty(property));
  EXPECT_EQ(service_->States().size(), before);
}

TEST_F(AgentTest, AReadOnlyPropertyIsAnnouncedToTheGatewayOnce) {
  auto& device = Register(1);
  device.readOnly = {"AI:0x10"};
  gateway::Property property;
  *property.mutable_id() = Id(1, "AO:1");
  EXPECT_FALSE(agent_->HandleProperty(property));
  EXPECT_TRUE(service_->Requests().empty());

  *property.mutable_id() = Id(1, "AI:0x10");
  EXPECT_FALSE(agent_->HandleProperty(property));
  const auto requests = service_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id().thingid(), 1u);
  EXPECT_EQ(requests[0].id().name(), "AI:0x10");
  EXPECT_EQ(requests[0].type(), gateway::CommandRequest::UPDATE_PROPERTY);
  google::protobuf::Struct payload;
  ASSERT_TRUE(payload.ParseFromString(requests[0].payload()));
  EXPECT_TRUE(payload.fields().at("readOnly").bool_value());
}

TEST_F(AgentTest, WritesAreConfirmedWithTheStoredValueOrWarnedAbout) {
  auto& device = Register(1);
  gateway::Write write;
  *write.mutable_id() = Id(1, "AO:5");
  write.mutable_value()->set_number_value(42.5);

  device.writeError = agentkit::utils::ErrDeviceNotConnected;
  EXPECT_EQ(agent_->HandleWrite(write), agentkit::utils::ErrDeviceNotConnected);
  EXPECT_EQ(service_->States().back().status, "warning");
  EXPECT_EQ(service_->States().back().reason, "write request error: device is not connected");
  EXPECT_THAT(device.calls, ElementsAre("WriteProperty:AO:5", "ResetDoOnce"));
  EXPECT_THAT(service_->Updates(), IsEmpty());

  // The device stored what its item holds of 42.5: the confirmation says so.
  device.writeError = Error();
  device.stored = std::int16_t{42};
  EXPECT_FALSE(agent_->HandleWrite(write));
  const auto updates = service_->Updates();
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].type, gateway::Delta::WROTE);
  ASSERT_EQ(updates[0].deltas.size(), 1u);
  EXPECT_EQ(updates[0].deltas[0].first, "AO:5");
  EXPECT_EQ(updates[0].deltas[0].second.number_value(), 42);
}

TEST_F(AgentTest, DeletingPropertiesAndThings) {
  auto& device = Register(1);
  gateway::Delete del;
  *del.mutable_id() = Id(1, "AO:9");
  EXPECT_FALSE(agent_->HandleDelete(del));  // a property the device does not have
  EXPECT_THAT(device.calls, ElementsAre("DeleteProperty:AO:9"));

  *del.mutable_id() = Id(1);
  EXPECT_FALSE(agent_->HandleDelete(del));
  EXPECT_EQ(device.calls.back(), "Disconnect");
  gateway::Write write;
  *write.mutable_id() = Id(1, "AO:5");
  EXPECT_EQ(agent_->HandleWrite(write).Text(),
            "error handling write: device with id 1 does not exist in this agent");
}

TEST_F(AgentTest, ConnectAndDisconnectOutcomes) {
  auto& device = Register(1);
  EXPECT_FALSE(Act(1, "disconnect"));
  EXPECT_EQ(
      LastResponse(),
      std::make_pair(api::REJECTED, std::string("Device already disconnected: inactive polling")));

  EXPECT_FALSE(Act(1, "connect"));
  EXPECT_EQ(LastResponse(), std::make_pair(api::SUCCESS, std::string("Device connected")));
  EXPECT_TRUE(device.autoReconnect);

  EXPECT_FALSE(Act(1, "connect"));
  EXPECT_EQ(LastResponse(),
            std::make_pair(api::REJECTED, std::string("Device already connected: active polling")));

  EXPECT_FALSE(Act(1, "disconnect"));
  EXPECT_EQ(LastResponse(), std::make_pair(api::SUCCESS, std::string("Device disconnected")));
  EXPECT_FALSE(device.autoReconnect);
  EXPECT_EQ(device.calls.back(), "ResetDoOnce");

  const auto responses = service_->Responses();
  EXPECT_EQ(responses.back().id().thingid(), 1u);
  EXPECT_EQ(responses.back().id().name(), "disconnect");
  api::ActionExecuted executed;
  ASSERT_TRUE(executed.ParseFromString(responses.back().actionexecuted()));
  EXPECT_EQ(executed.action_id(), "act-disconnect");
}

TEST_F(AgentTest, ConnectFailures) {
  auto& device = Register(1);
  device.issues["AO:1"] = Error::New("bad item");
  const Error refused = Act(1, "connect");
  EXPECT_EQ(refused.Text(),
            "unable to connect; please, update or remove the wrong items and try to connect "
            "again: bad item");
  EXPECT_EQ(LastResponse(), std::make_pair(api::FAILURE, refused.Text()));
  EXPECT_EQ(service_->States().back().status, "error");
  EXPECT_TRUE(device.autoReconnect);

  device.issues.clear();
  device.connectError = agentkit::utils::ErrConfigNotFound;
  EXPECT_EQ(Act(1, "connect"), agentkit::utils::ErrConfigNotFound);
  EXPECT_EQ(LastResponse(), std::make_pair(api::FAILURE, std::string("configuration not found")));
}

TEST_F(AgentTest, UnsupportedActionNamesGetNoResponse) {
  Register(1);
  EXPECT_EQ(Act(1, "Connect").Text(), "action Connect is not supported");
  EXPECT_THAT(service_->Responses(), IsEmpty());
}

TEST_F(AgentTest, CloseDisconnectsEveryDeviceAndDropsTheTable) {
  Register(1).disconnectError = Error::New("socket stuck");
  Register(2).disconnectError = Error::New("already gone");
  Register(3);
  EXPECT_EQ(agent_->Close().Text(),
            "2 Errors:\n 1: error while disconnecting device 1; socket stuck\n"
            " 2: error while disconnecting device 2; already gone");
  gateway::Write write;
  *write.mutable_id() = Id(3, "AO:1");
  EXPECT_EQ(agent_->HandleWrite(write).Text(),
            "error handling write: device with id 3 does not exist in this agent");

  // A new link starts with an empty table.
  ASSERT_FALSE(agent_->Initialize(base::Context::Background(), service_));
  EXPECT_EQ(agent_->HandleWrite(write).Text(),
            "error handling write: device with id 3 does not exist in this agent");
  EXPECT_FALSE(agent_->Close());
}

}  // namespace
}  // namespace agent
