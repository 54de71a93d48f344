// Faults end to end: misbehaving devices, a misbehaving gateway and extreme commands cost the
// agent at most the one operation they touch. After each, the other devices are still served,
// every command got exactly one ack, and the agent's descriptors and threads are back to their
// earlier count.
#include <dirent.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>

#include "modbus/testing/test_support.h"
#include "tests/support/agent_fixture.h"

namespace {

using gatewaysim::AckReceived;
using gatewaysim::GatewayServer;
using modbus::Faults;
using modbus::ResponseFault;
using modbus::SimulatedDevice;
using tests::AgentEndToEnd;
using tests::kWait;

// What the agent process holds open: its descriptors, and the threads it starts itself (named
// "agent-..."). The threads of gRPC's own pools grow and shrink as gRPC sees fit.
struct Census {
  std::size_t descriptors = 0;
  std::size_t threads = 0;
  std::string detail;  // descriptor targets and thread names, for failure messages
  bool operator==(const Census& other) const {
    return descriptors == other.descriptors && threads == other.threads;
  }
};

Census TakeCensus(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  Census census;
  std::error_code error;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::string name;
    std::getline(std::ifstream(it->path() / "comm"), name);
    census.threads += name.starts_with("agent-");
    census.detail += name + " ";
  }
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code ignored;
    ++census.descriptors;
    census.detail += std::filesystem::read_symlink(it->path(), ignored).string() + " ";
  }
  return census;
}

std::ostream& operator<<(std::ostream& out, const Census& census) {
  return out << census.descriptors << " descriptors, " << census.threads << " own threads ("
             << census.detail << ")";
}

class FaultInjection : public AgentEndToEnd {
 protected:
  // The census once it equals `expected`, or the last one taken when it does not within kWait.
  Census CensusReturningTo(const Census& expected) {
    Census now;
    modbus::WaitUntil(
        [&] {
          now = TakeCensus(agent_->Pid());
          return now == expected;
        },
        kWait);
    return now;
  }

  // The census once two in a row agree: the base to return to must not hold a descriptor that
  // lives only for a moment (a failure once caught a pipe pair in it that was gone a moment
  // later, so the census could never return to it).
  Census SettledCensus() {
    Census last = TakeCensus(agent_->Pid());
    modbus::WaitUntil(
        [&] {
          Census now = TakeCensus(agent_->Pid());
          const bool settled = now == last;
          last = std::move(now);
          return settled;
        },
        kWait);
    return last;
  }

  // Every command sent got exactly one ack, and every stream one hello ack; `unanswered` lists
  // commands (stream, number) allowed to have none. Returns the discrepancies.
  std::vector<std::string> AckDiscrepancies(
      const std::set<std::pair<std::uint64_t, std::uint64_t>>& unanswered = {}) {
    std::map<std::pair<std::uint64_t, std::uint64_t>, int> acks;  // -1: expected once
    for (const auto& event : gateway_->Events()) {
      if (const auto* opened = event.As<gatewaysim::StreamOpened>()) {
        acks[{opened->stream, 0}] -= 1;
      } else if (const auto* sent = event.As<gatewaysim::CommandSent>()) {
        if (!unanswered.contains({sent->stream, sent->command}))
          acks[{sent->stream, sent->command}] -= 1;
      } else if (const auto* ack = event.As<AckReceived>()) {
        acks[{ack->stream, ack->command}] += 1;
      }
    }
    std::vector<std::string> problems;
    for (const auto& [id, balance] : acks) {
      if (balance != 0 && !unanswered.contains(id)) {
        problems.push_back(
            fmt::format("stream {} command {}: {:+} acks", id.first, id.second, balance));
      }
    }
    return problems;
  }

  // A value of `thing` arrives after sequence `after`.
  bool StillServed(std::uint64_t thing, std::uint64_t after) {
    return ValueAfter(thing, "AO:0", after).has_value();
  }
};

struct DeviceFault {
  std::string name;
  Faults faults;
  // How the warning's reason begins: a failed connection is retried, items the device answered
  // without what was asked are named.
  std::string warning = "Poll error: ";
  friend void PrintTo(const DeviceFault& fault, std::ostream* out) { *out << fault.name; }
};

class DeviceFaults : public FaultInjection, public ::testing::WithParamInterface<DeviceFault> {};

// The faulty device polls slowly, so that its retries cannot run out while the fault lasts.
TEST_P(DeviceFaults, CostOnlyThatDeviceWhichComesBackWhenHealed) {
  SimulatedDevice healthy, faulty;
  StartAgent();
  ConnectDevice(healthy, 1);
  ConnectDevice(faulty, 2, "Big-Endian", 1000);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  ASSERT_TRUE(StateAfter(2, "online", 0));
  const Census before = SettledCensus();

  const auto failing = gateway_->LastSequence();
  faulty.SetFaults(GetParam().faults);
  const auto warning = StateAfter(2, "warning", failing);
  ASSERT_TRUE(warning);
  EXPECT_THAT(warning->reason, ::testing::StartsWith(GetParam().warning));
  EXPECT_TRUE(StillServed(1, gateway_->LastSequence()));

  const auto healed = gateway_->LastSequence();
  faulty.SetFaults({});
  const auto online = StateAfter(2, "online", healed);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->reason, "Active poll");
  EXPECT_TRUE(StillServed(1, gateway_->LastSequence()));
  EXPECT_EQ(CensusReturningTo(before), before);
  EXPECT_THAT(AckDiscrepancies(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Device, DeviceFaults,
    ::testing::Values(
        DeviceFault{"CloseMidResponse", {.response = ResponseFault::kCloseMidResponse}},
        DeviceFault{"WrongTransactionId", {.response = ResponseFault::kWrongTransaction}},
        // An answer of the request's own whose data falls short fails the items alone.
        DeviceFault{"TruncatedFrame",
                    {.response = ResponseFault::kTruncated},
                    "Read errors: AI:0:32: modbus: response too short"},
        DeviceFault{"Garbage", {.response = ResponseFault::kGarbage}},
        DeviceFault{
            "ExceptionCode", {.exception = 6}, "Read errors: AI:0:32: modbus: exception '6'"},
        DeviceFault{"NeverAnswers", {.response = ResponseFault::kSilent}},
        DeviceFault{"AcceptsThenStalls", {.response = ResponseFault::kStall}},
        DeviceFault{"ClosesEveryConnection", {.dropEvery = 1}}),
    [](const ::testing::TestParamInfo<DeviceFault>& info) { return info.param.name; });

class GatewayFaults : public FaultInjection {
 protected:
  static constexpr std::uint64_t kWarmUpThing = 99;

  // The agent idle with no devices, once it has set up what it keeps for good (the Modbus I/O
  // reactor is made with the first device).
  Census IdleCensus() {
    SimulatedDevice device;
    ConnectDevice(device, kWarmUpThing);
    EXPECT_TRUE(StateAfter(kWarmUpThing, "online", 0));
    EXPECT_EQ(Execute(gatewaysim::DeleteCommand(kWarmUpThing)).status, "SUCCESS");
    modbus::WaitUntil([&] { return device.Connections() == 0; }, kWait);
    return SettledCensus();
  }
  std::uint64_t AwaitStream(std::uint64_t after) {
    const auto stream = gateway_->WaitForStream(kWait, after);
    EXPECT_TRUE(stream) << stream.error().Text();
    if (!stream) return 0;
    EXPECT_TRUE(gateway_->WaitForAck({stream->stream, 0, 0}, kWait));
    return stream->stream;
  }
};

TEST_F(GatewayFaults, AStreamEndedInTheMiddleOfACommandCostsOnlyThatCommand) {
  SimulatedDevice device;
  // Debug records show when the write's handler has started.
  StartAgent("", {{"MODBUS_DEBUG", "true"}});
  const std::uint64_t first = AwaitStream(0);
  const Census idle = IdleCensus();
  ConnectDevice(device, 1);
  ASSERT_TRUE(StateAfter(1, "online", 0));

  // A write to a device that never answers keeps the command busy until the stream ends.
  device.SetFaults({.response = ResponseFault::kSilent});
  const auto busy = gateway_->Send(gatewaysim::WriteCommand(1, "AO:1", 5));
  ASSERT_TRUE(busy);
  ASSERT_TRUE(
      agent_->WaitForOutput("WriteProperty property\t{\"thing-id\": 1, \"property\": \"AO:1\"}"));
  ASSERT_FALSE(gateway_->EndStream({14, "going away"}));
  device.SetFaults({});

  const std::uint64_t second = AwaitStream(first);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(CensusReturningTo(idle), idle);
  ConnectDevice(device, 2);
  EXPECT_TRUE(StillServed(2, gateway_->LastSequence()));
  EXPECT_THAT(AckDiscrepancies({{busy->stream, busy->command}}), ::testing::IsEmpty());
}

TEST_F(GatewayFaults, AGatewayRestartingRepeatedlyIsRejoinedEachTime) {
  auto sharing = GatewayServer::Start({.listen = "127.0.0.1:0", .share_port = true});
  ASSERT_TRUE(sharing) << sharing.error().Text();
  gateway_ = std::move(*sharing);
  StartAgent();
  std::uint64_t stream = AwaitStream(0);
  const Census idle = IdleCensus();
  const std::string address = gateway_->Address();
  for (int restart = 1; restart <= 3; ++restart) {
    SCOPED_TRACE(restart);
    // The successor shares the port before its predecessor stops (gRPC listens with
    // SO_REUSEPORT), so the port is never free for another test to take meanwhile.
    auto started = GatewayServer::Start({.listen = address, .share_port = true});
    ASSERT_TRUE(started) << started.error().Text();
    gateway_.reset();
    gateway_ = std::move(*started);
    stream = AwaitStream(0);
    ASSERT_NE(stream, 0u);
    EXPECT_EQ(CensusReturningTo(idle), idle);
  }
  SimulatedDevice device;
  ConnectDevice(device, 1);
  EXPECT_TRUE(StillServed(1, 0));
  EXPECT_THAT(AckDiscrepancies(), ::testing::IsEmpty());
}

// The long path of a gateway restart: three devices polling, the gateway gone and back, the
// devices registered again by the new gateway. Each reports fresh values over one connection of
// its own, and the agent holds what it held before the restart.
TEST_F(GatewayFaults, AfterAGatewayRestartEveryDeviceIsRegisteredAgainOnOneConnection) {
  auto sharing = GatewayServer::Start({.listen = "127.0.0.1:0", .share_port = true});
  ASSERT_TRUE(sharing) << sharing.error().Text();
  gateway_ = std::move(*sharing);
  StartAgent();
  AwaitStream(0);
  std::vector<std::unique_ptr<SimulatedDevice>> devices;
  for (std::uint64_t thing = 1; thing <= 3; ++thing) {
    devices.push_back(std::make_unique<SimulatedDevice>());
    devices.back()->registers->Set(modbus::Table::kHoldingRegisters, 0, 100 + thing);
    ConnectDevice(*devices.back(), thing);
    ASSERT_TRUE(StateAfter(thing, "online", 0));
  }
  const Census before = SettledCensus();

  auto started = GatewayServer::Start({.listen = gateway_->Address(), .share_port = true});
  ASSERT_TRUE(started) << started.error().Text();
  gateway_.reset();
  gateway_ = std::move(*started);
  for (std::uint64_t thing = 1; thing <= 3; ++thing) {
    SimulatedDevice& device = *devices[thing - 1];
    device.registers->Set(modbus::Table::kHoldingRegisters, 0, 200 + thing);
    ConnectDevice(device, thing);
  }
  for (std::uint64_t thing = 1; thing <= 3; ++thing) {
    SCOPED_TRACE(thing);
    SimulatedDevice& device = *devices[thing - 1];
    const auto fresh = gateway_->WaitFor(
        [&](const gatewaysim::Event& e) {
          const auto* v = e.As<gatewaysim::ValueReceived>();
          return v != nullptr && v->thing == thing && v->name == "AO:0" && v->value == 200 + thing;
        },
        kWait);
    EXPECT_TRUE(fresh);
    EXPECT_TRUE(modbus::WaitUntil([&] { return device.Connections() == 1; }, kWait));
    EXPECT_EQ(device.Accepted(), 2u);  // one per registration
  }
  EXPECT_EQ(CensusReturningTo(before), before);
  EXPECT_THAT(AckDiscrepancies(), ::testing::IsEmpty());
}

TEST_F(GatewayFaults, FailingUnaryCallsEndTheLinkWhichIsReopened) {
  SimulatedDevice device;
  StartAgent();
  const std::uint64_t first = AwaitStream(0);
  const Census idle = IdleCensus();
  ConnectDevice(device, 1);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  ASSERT_FALSE(gateway_->InjectCallFault({.status = {13, "internal trouble"},
                                          .method = gatewaysim::Method::kSendValueUpdate,
                                          .times = 1}));

  const std::uint64_t second = AwaitStream(first);
  ASSERT_NE(second, 0u);
  EXPECT_TRUE(agent_->WaitForOutput("internal trouble"));
  EXPECT_EQ(CensusReturningTo(idle), idle);
  ConnectDevice(device, 2);
  EXPECT_TRUE(StillServed(2, gateway_->LastSequence()));
  EXPECT_THAT(AckDiscrepancies(), ::testing::IsEmpty());
}

gateway::AgentCommand NumberWrite(std::uint64_t thing, const std::string& name, double number) {
  gateway::AgentCommand command;
  command.mutable_write()->mutable_id()->set_thingid(thing);
  command.mutable_write()->mutable_id()->set_name(name);
  command.mutable_write()->mutable_value()->set_number_value(number);
  return command;
}

// A status the gateway answers the read-only request with fails that request only: the property
// is still acknowledged, and the link and the device stay up.
TEST_F(GatewayFaults, ARefusedReadOnlyRequestCostsOnlyThatRequest) {
  SimulatedDevice device;
  StartAgent();
  const std::uint64_t stream = AwaitStream(0);
  for (const int code : {5, 12, 7}) {  // NOT_FOUND, UNIMPLEMENTED, PERMISSION_DENIED
    ASSERT_FALSE(gateway_->InjectCallFault({.status = {code, "not for you"},
                                            .method = gatewaysim::Method::kSendSyncCommandRequest,
                                            .times = 1}));
  }
  ConnectDevice(device, 1);  // AI:0:32 and DI:0 are read-only
  ASSERT_TRUE(StateAfter(1, "online", 0));
  EXPECT_EQ(Execute(gatewaysim::PropertyCommand(1, "DI:5", 10)).status, "SUCCESS");
  EXPECT_EQ(gateway_->CurrentStream(), stream);
  EXPECT_TRUE(StillServed(1, gateway_->LastSequence()));
  EXPECT_THAT(AckDiscrepancies(), ::testing::IsEmpty());
}

TEST_F(GatewayFaults, ExtremeCommandsGetOneAckEachAndHarmNothing) {
  SimulatedDevice device;
  StartAgent();
  ConnectDevice(device, 1);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  const std::uint64_t stream = gateway_->CurrentStream();
  const Census before = SettledCensus();
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  const std::string longName(100'000, 'A');

  gateway::AgentCommand emptyAction = gatewaysim::ActionCommand(1, "connect", "x");
  emptyAction.mutable_action()->clear_request();
  gateway::AgentCommand emptyWrite;
  *emptyWrite.mutable_write()->mutable_id() = gatewaysim::WriteCommand(1, "AO:0", 0).write().id();

  struct Row {
    std::string what;
    gateway::AgentCommand command;
    std::string status;  // of the ack
  };
  const std::vector<Row> rows = {
      {"thing 0", gatewaysim::ThingCommand(0), "SUCCESS"},
      {"largest thing id", gatewaysim::ThingCommand(kLargest), "SUCCESS"},
      {"configuration of the largest id", gatewaysim::ConfigCommand(kLargest, Settings(device)),
       "SUCCESS"},
      {"property of the largest id", gatewaysim::PropertyCommand(kLargest, "AO:5", 6), "SUCCESS"},
      {"delete the largest id", gatewaysim::DeleteCommand(kLargest), "SUCCESS"},
      {"NaN", NumberWrite(1, "AO:0", std::nan("")), "FAILURE"},
      {"infinity", NumberWrite(1, "AO:0", std::numeric_limits<double>::infinity()), "FAILURE"},
      {"negative infinity to a float",
       NumberWrite(1, "AI:0:32", -std::numeric_limits<double>::infinity()), "FAILURE"},
      {"very long property name", gatewaysim::PropertyCommand(1, longName, 6), "FAILURE"},
      {"very long write name", gatewaysim::WriteCommand(1, longName, 1), "FAILURE"},
      {"empty configuration", gatewaysim::ConfigCommand(1, nlohmann::json::object()), "FAILURE"},
      {"action without request", emptyAction, "FAILURE"},
      {"write without value", emptyWrite, "FAILURE"},
      {"empty command", gateway::AgentCommand(), "FAILURE"},
      {"delete a property", gatewaysim::DeleteCommand(1, "AO:1"), "SUCCESS"},
      {"write the deleted property", gatewaysim::WriteCommand(1, "AO:1", 7), "FAILURE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto ack = gateway_->Execute(row.command, kWait);
    ASSERT_TRUE(ack) << ack.error().Text();
    EXPECT_EQ(ack->status, row.status) << ack->message;
    if (row.status != "SUCCESS") {
      EXPECT_FALSE(ack->message.empty());
    }
  }
  EXPECT_EQ(gateway_->CurrentStream(), stream);
  EXPECT_TRUE(StillServed(1, gateway_->LastSequence()));
  EXPECT_EQ(CensusReturningTo(before), before);
  EXPECT_THAT(AckDiscrepancies(), ::testing::IsEmpty());
}

// Text that is not UTF-8 costs that text: each such command is acked like any other, with valid
// text, and the stream goes on. The protobuf library never complains on standard error.
TEST_F(GatewayFaults, TextThatIsNotUtf8CostsOnlyThatText) {
  SimulatedDevice device;
  StartAgent();
  const std::uint64_t stream = AwaitStream(0);
  ConnectDevice(device, 1);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  const std::string fffd = "\xEF\xBF\xBD";
  auto thing = gatewaysim::ThingCommand(2);
  (*thing.mutable_thing()->mutable_attributes()->mutable_fields())["note\xff"].set_string_value(
      "x\xfe");
  struct Row {
    std::string what;
    gateway::AgentCommand command;
    std::string status;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"property name", gatewaysim::PropertyCommand(1, "AO:\xff\xfe", 6), "FAILURE",
       "invalid item address, doesn't comply to expected notation"},
      {"write name", gatewaysim::WriteCommand(1, "AO:\xff", 1), "FAILURE",
       "item AO:" + fffd + " does not exist"},
      {"action name",
       gatewaysim::ActionCommand(1,
                                 "conn\xff"
                                 "ect",
                                 "a\xfe"),
       "FAILURE", "action conn" + fffd + "ect is not supported"},
      {"thing attributes", thing, "SUCCESS", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto ack = Execute(row.command);
    EXPECT_EQ(ack.status, row.status);
    EXPECT_EQ(ack.message, row.message);
  }
  EXPECT_EQ(gateway_->CurrentStream(), stream);
  EXPECT_TRUE(StillServed(1, gateway_->LastSequence()));
  EXPECT_THAT(AckDiscrepancies(), ::testing::IsEmpty());
  EXPECT_EQ(agent_->Err().find("libprotobuf"), std::string::npos) << agent_->Err();
}

}  // namespace
