// Devices at their edges, end to end: a device with nothing to read beside busy neighbours, an
// item no request could read, a rate no timer waits, and several coils written at once.
#include <fmt/format.h>

#include <set>

#include "tests/support/agent_fixture.h"

namespace tests {
namespace {

using modbus::RequestRecord;
using modbus::Table;

class DeviceEdgesEndToEnd : public AgentEndToEnd {
 protected:
  void SetUp() override {
    AgentEndToEnd::SetUp();
    StartReadyAgent();
  }
  // Registers `thing` at `device` with the properties, name and data type code, and connects it.
  void Connect(std::uint64_t thing, const SimulatedDevice& device, int rate,
               const std::vector<std::pair<std::string, int>>& properties,
               const std::string& endianness = "Big-Endian") {
    Execute(gatewaysim::ThingCommand(thing));
    ASSERT_EQ(Execute(gatewaysim::ConfigCommand(thing, Settings(device, endianness, rate))).status,
              "SUCCESS");
    for (const auto& [name, type] : properties) {
      ASSERT_EQ(Execute(gatewaysim::PropertyCommand(thing, name, type)).status, "SUCCESS");
    }
    ASSERT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "on")).status, "SUCCESS");
  }
  // The sequence number of the `count`th value of `name` of `thing` after `after`; 0 when it
  // did not come.
  std::uint64_t NthValueAfter(std::uint64_t thing, const std::string& name, int count,
                              std::uint64_t after) {
    for (int i = 0; i < count; ++i) {
      auto event = gateway_->WaitFor(gatewaysim::IsValue(thing, name), kWait, after);
      if (!event) return 0;
      after = event->sequence;
    }
    return after;
  }
  // Registers thing 1 at `device` polling AO:0 every 10 ms with a short timeout and the
  // reconnectEvery given, and connects it; returns its configuration.
  nlohmann::json ConnectRetrying(const SimulatedDevice& device, int reconnectEveryMs) {
    Execute(gatewaysim::ThingCommand(1));
    nlohmann::json settings = Settings(device, "Big-Endian", 10);
    settings["responseTimeout"] = 50;
    settings["reconnectEvery"] = reconnectEveryMs;
    EXPECT_EQ(Execute(gatewaysim::ConfigCommand(1, settings)).status, "SUCCESS");
    EXPECT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:0", 6)).status, "SUCCESS");
    EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "on")).status, "SUCCESS");
    return settings;
  }
  // States of `thing` reported after `after`.
  std::vector<StateReceived> StatesAfter(std::uint64_t thing, std::uint64_t after) const {
    std::vector<StateReceived> states;
    for (const Event& event : gateway_->Events(after)) {
      const auto* state = event.As<StateReceived>();
      if (state != nullptr && state->thing == thing) states.push_back(*state);
    }
    return states;
  }
};

// A device with nothing to read pauses a second per cycle whatever its rate: it never takes its
// I/O thread from the devices beside it, nor blocks a write or a stop (TearDown stops the agent).
TEST_F(DeviceEdgesEndToEnd, AnEmptyDeviceAtRateZeroLeavesItsThreadToTheOthers) {
  SimulatedDevice device;
  Connect(5, device, 0, {});
  ASSERT_TRUE(StateAfter(5, "online", 0));
  for (std::uint64_t thing = 1; thing <= 4; ++thing) Connect(thing, device, 200, {{"AO:0", 6}});
  const std::uint64_t neighboursStarted = gateway_->LastSequence();
  for (std::uint64_t thing = 1; thing <= 4; ++thing) {
    EXPECT_NE(NthValueAfter(thing, "AO:0", 5, neighboursStarted), 0u) << "thing " << thing;
  }
  // The empty device goes on reporting its status.
  EXPECT_NE(NthValueAfter(5, "last_poll", 2, neighboursStarted), 0u);

  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:0", 7)).status, "SUCCESS");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 0), 7);
}

// An item that runs past the last address is refused when it is defined; the rest of the device
// polls on, and no cycle fails.
TEST_F(DeviceEdgesEndToEnd, AnItemPastTheLastAddressIsRefusedAndTheRestPolls) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 0, 42);
  Connect(1, device, 20, {{"AO:0", 6}});
  const auto refused = Execute(gatewaysim::PropertyCommand(1, "AO:65535:32", 7));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message, "item AO:65535:32 runs past the last address 65535");

  const std::uint64_t defined = gateway_->LastSequence();
  const std::uint64_t sixtieth = NthValueAfter(1, "AO:0", 60, defined);
  ASSERT_NE(sixtieth, 0u);
  for (const Event& event : gateway_->Events(defined)) {
    const auto* value = event.As<ValueReceived>();
    if (value != nullptr && value->thing == 1 && value->name == "AO:0") {
      EXPECT_EQ(value->value, 42);
    }
    if (value != nullptr && value->name == "last_poll") {
      EXPECT_FALSE(value->value.contains("error")) << value->value.dump();
    }
  }
  for (const StateReceived& state : StatesAfter(1, defined)) {
    EXPECT_NE(state.status, "error") << state.reason;
    EXPECT_NE(state.status, "offline") << state.reason;
  }
}

TEST_F(DeviceEdgesEndToEnd, ARateNoTimerCanWaitIsRefused) {
  SimulatedDevice device;
  Execute(gatewaysim::ThingCommand(1));
  ASSERT_EQ(Execute(gatewaysim::ConfigCommand(1, Settings(device))).status, "SUCCESS");
  const std::string want = ": want a number of milliseconds, 0 or more";
  for (const auto& [rate, message] : std::vector<std::pair<nlohmann::json, std::string>>{
           {"nan", "invalid rate \"nan\"" + want},
           {"Infinity", "invalid rate \"Infinity\": want at most 2147483647 milliseconds"},
           {1e12, "invalid rate 1000000000000: want at most 2147483647 milliseconds"}}) {
    SCOPED_TRACE(rate.dump());
    nlohmann::json settings = Settings(device);
    settings["rate"] = rate;
    const auto ack = Execute(gatewaysim::ConfigCommand(1, settings));
    EXPECT_EQ(ack.status, "FAILURE");
    EXPECT_EQ(ack.message, message);
  }
  // The stored rate still holds.
  ASSERT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:0", 6)).status, "SUCCESS");
  ASSERT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "on")).status, "SUCCESS");
  const auto status = ValueAfter(1, "last_poll", 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value["actual_rate"], 50);
}

// Two to sixteen coils are written whole, with one request, as the image a read of them decodes.
TEST_F(DeviceEdgesEndToEnd, SeveralCoilsAreWrittenWholeWithOneRequest) {
  struct Row {
    std::string endianness;
    std::uint16_t firstCoilOn;  // 3 sets two neighbouring coils
  };
  std::uint64_t thing = 0;
  for (const Row& row : {Row{"Big-Endian", 8}, Row{"Little-Endian", 0}}) {
    SCOPED_TRACE(row.endianness);
    SimulatedDevice device;
    device.registers->Set(Table::kCoils, 15, 1);  // cleared by the write
    Connect(++thing, device, 50, {{"DO:0:16", 6}}, row.endianness);
    ASSERT_TRUE(ValueAfter(thing, "DO:0:16", 0));
    const std::size_t requestsBefore = device.RecordedRequests().size();
    const std::uint64_t before = gateway_->LastSequence();
    EXPECT_EQ(Execute(gatewaysim::WriteCommand(thing, "DO:0:16", 3)).status, "SUCCESS");
    const auto wrote = WroteAfter(thing, "DO:0:16", before);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(wrote->As<ValueReceived>()->value, 3);

    std::vector<RequestRecord> writes;
    for (const RequestRecord& request : device.RecordedRequests()) {
      if (request.function == 5 || request.function == 15) writes.push_back(request);
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].function, 15);
    EXPECT_EQ(writes[0].address, 0);
    EXPECT_EQ(writes[0].quantity, 16);
    EXPECT_GT(device.RecordedRequests().size(), requestsBefore);
    for (std::uint16_t coil = 0; coil < 16; ++coil) {
      const bool on = coil == row.firstCoilOn || coil == row.firstCoilOn + 1;
      EXPECT_EQ(device.registers->Get(Table::kCoils, coil), on ? 1 : 0) << "coil " << coil;
    }
    // Read back, the coils hold what was written.
    const auto read = gateway_->WaitFor(
        [&](const Event& e) {
          const auto* v = e.As<ValueReceived>();
          return v != nullptr && v->thing == thing && v->name == "DO:0:16" && v->type == "read";
        },
        kWait, wrote->sequence);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->As<ValueReceived>()->value, 3);
  }
}

// Per-device request timing on a shared connection: the pause after a new connection, the pause
// between an answer and the next request (across units), merged reads within the device's own
// limit, and a rate the pauses cannot keep said once.
TEST_F(DeviceEdgesEndToEnd, RequestsKeepTheDevicesPausesAndLimits) {
  using std::chrono::milliseconds;
  SimulatedDevice device;
  for (std::uint64_t thing : {1, 2}) {
    Execute(gatewaysim::ThingCommand(thing));
    nlohmann::json settings = Settings(device, "Big-Endian", 50);
    settings["slaveId"] = thing;
    settings["shareConnection"] = true;
    if (thing == 1) {
      settings["pauseAfterConnect"] = 300;
      settings["pauseBetweenRequests"] = 40;
      settings["maxReadGap"] = 0;
      settings["maxRegistersPerRequest"] = 4;
    }
    ASSERT_EQ(Execute(gatewaysim::ConfigCommand(thing, settings)).status, "SUCCESS");
    for (int address = 0; address < (thing == 1 ? 10 : 1); ++address) {
      ASSERT_EQ(
          Execute(gatewaysim::PropertyCommand(thing, fmt::format("AO:{}", address), 6)).status,
          "SUCCESS");
    }
    ASSERT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "on")).status, "SUCCESS");
  }
  ASSERT_NE(NthValueAfter(1, "AO:9", 3, 0), 0u);
  ASSERT_NE(NthValueAfter(2, "AO:0", 3, 0), 0u);

  const std::vector<RequestRecord> requests = device.RecordedRequests();
  ASSERT_GE(requests.size(), 12u);
  // The device takes the connection a moment after the agent has it open, and the pause counts
  // from the agent's side: a few milliseconds of that moment are allowed for.
  EXPECT_GE(requests[0].arrived - requests[0].connected, milliseconds(290));
  std::set<std::uint8_t> units;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    units.insert(requests[i].unitId);
    EXPECT_EQ(requests[i].connection, 1u);
    EXPECT_LE(requests[i].quantity, 4);
    // The device answers at once, so its answer left when the request arrived.
    if (i > 0) {
      EXPECT_GE(requests[i].arrived - requests[i - 1].arrived, milliseconds(40));
    }
  }
  EXPECT_EQ(units, (std::set<std::uint8_t>{1, 2}));
  // Three requests with their pauses do not fit in 50 ms: said once, not every cycle.
  const std::string overrun = "Polling cycles take longer than the rate\t{\"thing-id\": 1,";
  const std::string out = agent_->Out();
  ASSERT_NE(out.find(overrun), std::string::npos) << out;
  EXPECT_EQ(out.find(overrun), out.rfind(overrun));
}

TEST_F(DeviceEdgesEndToEnd, EachDeviceWaitsItsOwnResponseTimeout) {
  SimulatedDevice device;
  device.SetFaults({.delay = std::chrono::milliseconds(300)});
  for (const auto& [thing, timeout] :
       std::vector<std::pair<std::uint64_t, int>>{{1, 500}, {2, 200}}) {
    Execute(gatewaysim::ThingCommand(thing));
    nlohmann::json settings = Settings(device, "Big-Endian", 100);
    settings["responseTimeout"] = timeout;
    ASSERT_EQ(Execute(gatewaysim::ConfigCommand(thing, settings)).status, "SUCCESS");
    ASSERT_EQ(Execute(gatewaysim::PropertyCommand(thing, "AO:0", 6)).status, "SUCCESS");
    ASSERT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "on")).status, "SUCCESS");
  }
  ASSERT_TRUE(StateAfter(1, "online", 0));
  const auto timedOut = StateAfter(2, "warning", 0);
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->reason, "Poll error: modbus: request timed out (trying to reconnect)");
  for (const StateReceived& state : StatesAfter(1, 0)) EXPECT_NE(state.status, "warning");
}

// A device that gave up after its 30 failing cycles comes back by itself once it answers again.
TEST_F(DeviceEdgesEndToEnd, AGivenUpDeviceWithReconnectEveryComesBackByItself) {
  SimulatedDevice device;
  ConnectRetrying(device, 1000);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  const std::uint64_t polling = gateway_->LastSequence();

  device.SetFaults({.response = modbus::ResponseFault::kSilent});
  const auto gaveUp = StateAfter(1, "error", 0);
  ASSERT_TRUE(gaveUp);
  EXPECT_EQ(gaveUp->reason, "Poll finished because of modbus: request timed out");
  const std::uint64_t answering = gateway_->LastSequence();
  device.SetFaults({});
  // Tried again every second: online without any command from the gateway.
  const auto online = StateAfter(1, "online", answering);
  ASSERT_TRUE(online);
  for (const StateReceived& state : StatesAfter(1, polling)) {
    EXPECT_NE(state.status, "offline") << "polling never stopped";
  }
}

// A device that gave up and keeps trying ends as one without reconnectEvery once a new
// configuration takes the key away: "offline" ("Inactive poll", the end of its polling) at its
// next try, and back only when the gateway connects it again.
TEST_F(DeviceEdgesEndToEnd, AGivenUpDeviceWhoseReconnectEveryIsRemovedStopsPolling) {
  SimulatedDevice device;
  nlohmann::json settings = ConnectRetrying(device, 300);
  ASSERT_TRUE(StateAfter(1, "online", 0));

  device.SetFaults({.response = modbus::ResponseFault::kSilent});
  ASSERT_TRUE(StateAfter(1, "error", 0));
  const std::uint64_t gaveUp = gateway_->LastSequence();
  settings.erase("reconnectEvery");
  ASSERT_EQ(Execute(gatewaysim::ConfigCommand(1, settings)).status, "SUCCESS");
  const auto offline = StateAfter(1, "offline", gaveUp);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->reason, "Inactive poll");
  const std::uint64_t ended = gateway_->LastSequence();
  // Polling has ended: the device comes back only when the gateway connects it again.
  device.SetFaults({});
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "disconnect", "off")).status, "SUCCESS");
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "on")).status, "SUCCESS");
  EXPECT_TRUE(StateAfter(1, "online", ended));
}

// A device that is off when the gateway connects it fails the action as usual and, with
// reconnectEvery, keeps trying: once it is switched on it goes online with no command.
TEST_F(DeviceEdgesEndToEnd, ADeviceOffAtConnectWithReconnectEveryGoesOnlineWhenItComesUp) {
  std::string address;
  {
    const SimulatedDevice off;
    address = off.Address();
  }
  Execute(gatewaysim::ThingCommand(1));
  nlohmann::json settings = {
      {"address", address}, {"slaveId", 1}, {"endianness", "Big-Endian"}, {"rate", 100}};
  settings["reconnectEvery"] = 1000;
  ASSERT_EQ(Execute(gatewaysim::ConfigCommand(1, settings)).status, "SUCCESS");
  ASSERT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:0", 6)).status, "SUCCESS");
  const auto refused = Execute(gatewaysim::ActionCommand(1, "connect", "on"));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message, "Connection refused");
  ASSERT_TRUE(StateAfter(1, "error", 0));
  const std::uint64_t failed = gateway_->LastSequence();

  const std::string port = address.substr(address.rfind(':') + 1);
  base::testing::ChildProcess on(MODBUS_SIM_BINARY, {.args = {"--port", port}});
  ASSERT_TRUE(on.WaitForOutput("listening on")) << on.Err();
  const auto online = StateAfter(1, "online", failed);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->reason, "Active poll");
  EXPECT_TRUE(gateway_->WaitFor(gatewaysim::IsValue(1, "AO:0"), kWait, failed));
}

}  // namespace
}  // namespace tests
