// The agent end to end: the real modbus-tcp binary between the stand-in gateway and a simulated
// Modbus TCP device, both in this process.
#include <fmt/format.h>

#include <thread>

#include "base/testing/held_port.h"
#include "modbus/testing/test_support.h"
#include "tests/support/agent_fixture.h"

namespace {

using namespace std::chrono_literals;
using gatewaysim::AckReceived;
using gatewaysim::ActionResponseReceived;
using gatewaysim::Event;
using gatewaysim::GatewayServer;
using gatewaysim::StateReceived;
using gatewaysim::ValueReceived;
using modbus::SimulatedDevice;
using modbus::Table;
using ::testing::HasSubstr;

using tests::AgentEndToEnd;
using tests::kWait;

TEST_F(AgentEndToEnd, HelloAckAndTheAgentMetadataOnEveryCall) {
  StartAgent();
  const auto stream = gateway_->WaitForStream(kWait);
  ASSERT_TRUE(stream);
  // Both controller entries are expected although they are empty: the agent has to send the keys
  // even without values.
  const gatewaysim::Metadata expected = {
      {"protocol_version", "v2.0.0"}, {"type", "modbus.tcp"}, {"id", "agent-7"},
      {"token", "secret-token"},      {"controller-id", ""},  {"controller-secret", ""}};
  // Looks for each pair instead of comparing the whole map, so further metadata on the call does
  // no harm.
  for (const auto& pair : expected) EXPECT_THAT(stream->metadata, ::testing::Contains(pair));
  const auto hello = gateway_->WaitForAck({stream->stream, 0, 0}, kWait);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->status, "SUCCESS");
  EXPECT_EQ(hello->message, "");

  Execute(gatewaysim::ThingCommand(1));  // reports the new thing: one unary call
  const auto call =
      Next([](const Event& e) { return e.As<gatewaysim::CallReceived>() != nullptr; });
  ASSERT_TRUE(call);
  // The same pairs are checked on a unary call, as metadata set on the stream does not carry over
  // to other calls by itself.
  for (const auto& pair : expected) {
    EXPECT_THAT(call->As<gatewaysim::CallReceived>()->metadata, ::testing::Contains(pair));
  }
}

TEST_F(AgentEndToEnd, PollsWritesAndDisconnects) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 0, 1234);
  StartAgent();
  ConnectDevice(device);

  const auto response = Next(gatewaysim::IsActionResponse(1, "act-1"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->As<ActionResponseReceived>()->status, "SUCCESS");
  EXPECT_EQ(response->As<ActionResponseReceived>()->output, "Device connected");
  ASSERT_TRUE(Next(gatewaysim::IsState(1, "online")));
  const auto value = Next(gatewaysim::IsValue(1, "AO:0"));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->As<ValueReceived>()->value, 1234);
  EXPECT_EQ(value->As<ValueReceived>()->type, "read");

  // Taken before the write, so that the search below starts after whatever was reported earlier
  // and can only find this write's report.
  const auto before = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:1", 42)).status, "SUCCESS");
  const auto wrote = WroteAfter(1, "AO:1", before);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->As<ValueReceived>()->value, 42);
  // Reads the device's own map, which shows that the value reached the register and was not merely
  // reported.
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 1), 42);

  // Every write is attempted; the ack carries the failing one's text.
  const auto writes = Execute(gatewaysim::WritesCommand({gatewaysim::NewWrite(1, "AO:1", 1),
                                                         gatewaysim::NewWrite(1, "AI:0:32", 2),
                                                         gatewaysim::NewWrite(1, "AO:2", 3)}));
  // The read-only item stands between two good writes. Registers 1 and 2 end up as 1 and 3, so its
  // failure neither undid the write before it nor stopped the one after it.
  EXPECT_EQ(writes.status, "FAILURE");
  EXPECT_EQ(writes.message, "item AI:0:32 is read only");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 1), 1);
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 2), 3);

  // A command with no content set still gets an ack, one that says FAILURE, rather than being
  // dropped.
  const auto empty = Execute(gateway::AgentCommand());
  EXPECT_EQ(empty.status, "FAILURE");
  EXPECT_THAT(empty.message, ::testing::StartsWith("command type not supported: "));

  // Marks the position before the disconnect, so that an "offline" reported earlier in the test is
  // not taken for its result.
  const auto stopped = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "disconnect", "act-2")).status, "SUCCESS");
  const auto offline = gateway_->WaitFor(gatewaysim::IsState(1, "offline"), kWait, stopped);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->As<StateReceived>()->reason, "Inactive poll");
}

TEST_F(AgentEndToEnd, ActionsHeldDuringInitializeRunBeforeTheReadyAck) {
  SimulatedDevice device;
  StartAgent();
  ASSERT_TRUE(gateway_->WaitForStream(kWait));
  // From here until READY the agent acknowledges actions but holds them back; the connects below
  // rely on it.
  Execute(gatewaysim::StateCommand(gateway::ComState::INITIALIZE));
  for (std::uint64_t thing : {1, 2}) {
    Execute(gatewaysim::ThingCommand(thing));
    Execute(gatewaysim::ConfigCommand(thing, {{"address", device.Address()},
                                              {"slaveId", 1},
                                              {"endianness", "Big-Endian"},
                                              {"rate", 1000}}));
    EXPECT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "held")).status, "SUCCESS");
  }
  // Both connects were acknowledged with SUCCESS, yet neither has been answered: the ack confirms
  // that the action was taken in, not that it ran.
  EXPECT_EQ(gateway_->Count<ActionResponseReceived>(), 0u);

  const auto ready = Execute(gatewaysim::StateCommand(gateway::ComState::READY));
  EXPECT_EQ(ready.status, "SUCCESS");
  // Both replays were answered before the READY ack was sent: each answer is stamped no later
  // than the ack's arrival. (The answers travel as separate calls, so they may arrive later.)
  std::int64_t readyAckArrival = 0;
  for (const auto& event : gateway_->Events()) {
    // Picks the ack by the text of the command it belongs to. The INITIALIZE ack does not contain
    // "READY" and is passed over.
    if (const auto* ack = event.As<AckReceived>();
        ack && ack->command_summary.find("READY") != std::string::npos) {
      // Brought to whole milliseconds since the epoch to be compared with the timestamps of the
      // answers.
      readyAckArrival =
          std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch())
              .count();
    }
  }
  // Zero means that no READY ack was found. Without this check the comparisons below would fail
  // and wrongly point at the order.
  ASSERT_NE(readyAckArrival, 0);
  for (std::uint64_t thing : {1, 2}) {
    SCOPED_TRACE(thing);
    const auto response = Next(gatewaysim::IsActionResponse(thing, "held"));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->As<ActionResponseReceived>()->status, "SUCCESS");
    // Equality is allowed, as an answer and the ack can fall into the same millisecond.
    EXPECT_LE(response->As<ActionResponseReceived>()->timestamp, readyAckArrival);
  }
}

TEST_F(AgentEndToEnd, AnEndedStreamIsReopenedAfterTheBackOff) {
  StartAgent();
  const auto first = gateway_->WaitForStream(kWait);
  ASSERT_TRUE(first);
  ASSERT_TRUE(gateway_->WaitForAck({first->stream, 0, 0}, kWait));
  ASSERT_FALSE(gateway_->EndStream());
  // Passing the first stream's number makes this wait for a later one; the ended stream would
  // otherwise satisfy it at once.
  const auto second = gateway_->WaitForStream(kWait, first->stream);
  ASSERT_TRUE(second);
  EXPECT_TRUE(gateway_->WaitForAck({second->stream, 0, 0}, kWait));
  // The agent's output is awaited here because it comes from another process and may lag behind
  // what the gateway has already seen.
  ASSERT_TRUE(agent_->WaitForOutput("\"retry\": 1}"));
  EXPECT_THAT(agent_->Out(),
              HasSubstr("Gateway communication error\t{\"error\": \"rpc error: code = "
                        "Unknown desc = EOF\"}"));
}

// gRPC's own target names reach the gateway as host:port does.
TEST_F(AgentEndToEnd, TheGatewayIsReachedByItsGrpcTargetName) {
  // In a gRPC target the part between the second and third slash names a DNS server. It is left
  // empty here, so the address follows a third slash.
  StartAgent("dns:///" + gateway_->Address());
  const auto stream = gateway_->WaitForStream(kWait);
  ASSERT_TRUE(stream) << agent_->Out();
  EXPECT_TRUE(gateway_->WaitForAck({stream->stream, 0, 0}, kWait));
}

// Configuration keys no setting reads are named once per configuration, and the rest applies.
TEST_F(AgentEndToEnd, UnknownDeviceKeysAreWarnedOncePerConfiguration) {
  SimulatedDevice device;
  StartAgent();
  ASSERT_TRUE(gateway_->WaitForStream(kWait));
  Execute(gatewaysim::ThingCommand(3));
  nlohmann::json settings = Settings(device);
  // Differs from the real key "maxReadGap" in case alone, so the test also shows that keys are
  // matched case-sensitively.
  settings["maxreadgap"] = 4;
  settings["timeout"] = 500;
  // The same settings are sent twice. The second round must warn again, as the warning belongs to
  // a configuration received and not to the device's lifetime.
  for (int round = 1; round <= 2; ++round) {
    EXPECT_EQ(Execute(gatewaysim::ConfigCommand(3, settings)).status, "SUCCESS");
  }
  const std::string warning =
      "\twarn\tDevice configuration keys ignored\t{\"thing-id\": 3, \"keys\": \"maxreadgap, "
      "timeout\"}";
  // The first and the last occurrence differ once the warning has been printed at least twice.
  ASSERT_TRUE(agent_->WaitForOutputMatching([&](const std::string& out) {
    return out.find(warning) != out.rfind(warning);  // twice
  }));
  const std::string out = agent_->Out();
  EXPECT_EQ(out.find(warning, out.rfind(warning) + 1), std::string::npos) << out;
  EXPECT_EQ(Execute(gatewaysim::ConfigCommand(3, Settings(device))).status, "SUCCESS");
}

TEST_F(AgentEndToEnd, ARefusedAgentStopsWithStatusZero) {
  // Set before the agent starts, so that its first stream already meets the refusal. Status 5 is
  // gRPC's NotFound, the name the agent prints.
  gateway_->RefuseStreams({5, "unknown agent"}, gatewaysim::RefusalScope::kNewAndCurrent);
  StartAgent();
  EXPECT_EQ(agent_->Wait(kWait), 0);
  const std::string out = agent_->Out();
  EXPECT_THAT(
      out,
      HasSubstr("Agent error\t{\"error\": \"rpc error: code = NotFound desc = unknown agent\"}"));
  EXPECT_THAT(out, ::testing::EndsWith("\tinfo\tExiting\n"));
  // A refusal is final: the agent exits instead of trying again, unlike after an ended stream or
  // with an absent gateway.
  EXPECT_EQ(out.find("Restart"), std::string::npos);
  agent_.reset();
}

TEST_F(AgentEndToEnd, AnAbsentGatewayIsRetriedUntilTheAgentIsStopped) {
  // The fixture's gateway is not used here; the agent is given the address of a port where no
  // gateway answers.
  gateway_.reset();
  const base::testing::HeldPort absent;
  StartAgent("127.0.0.1:" + std::to_string(absent.Port()));
  ASSERT_TRUE(agent_->WaitForOutputMatching([](const std::string& out) {
    std::size_t failures = 0;
    // Counts the failures in the output, starting each search one character past the last hit so
    // that the same line is not found again.
    for (auto at = out.find("Gateway connection failed"); at != std::string::npos;
         at = out.find("Gateway connection failed", at + 1)) {
      ++failures;
    }
    // Three failures show that the agent goes on retrying after the first retry has failed too.
    return failures >= 3;
  }));
  // Sent while the agent is still without a gateway: the retry loop has to give way to the signal
  // and end with status 0.
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(), 0);
  EXPECT_THAT(agent_->Out(), ::testing::EndsWith("\tinfo\tExiting\n"));
  agent_.reset();
}

TEST_F(AgentEndToEnd, ValuesInBothByteOrdersAndTheReadOnlyRequest) {
  SimulatedDevice device;
  // The two bytes differ, so a swap shows: thing 1 reads 0x1234 = 4660 and thing 2 reads 0x3412 =
  // 13330.
  device.registers->Set(Table::kHoldingRegisters, 0, 0x1234);
  device.registers->Set(Table::kInputRegisters, 0, 0x3FC0);  // float32 1.5, high word first
  device.registers->Set(Table::kDiscreteInputs, 0, 1);
  StartAgent();
  ConnectDevice(device, 1, "Big-Endian");
  // Both things poll the same device, so what differs between their values comes from the
  // configured byte order alone.
  ConnectDevice(device, 2, "Little-Endian");

  struct Row {
    std::uint64_t thing;
    std::string name;
    nlohmann::json value;
  };
  // AI:0:32 spans input registers 0 and 1. Register 1 was left at zero, which makes 0x3FC00000,
  // the float32 1.5.
  for (const Row& row : std::vector<Row>{
           {1, "AO:0", 0x1234}, {2, "AO:0", 0x3412}, {1, "AI:0:32", 1.5}, {1, "DI:0", true}}) {
    SCOPED_TRACE(row.name + " of thing " + std::to_string(row.thing));
    const auto value = ValueAfter(row.thing, row.name, 0);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value, row.value);
  }
  const auto status = ValueAfter(1, "last_poll", 0);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value["actual_rate"], 50);
  // Read-only areas are marked read-only at the gateway.
  const auto request = gateway_->WaitFor(
      [](const Event& e) {
        // As gives null for an event of another type, so the pointer is tested before its fields
        // are read.
        const auto* r = e.As<gatewaysim::CommandRequestReceived>();
        return r && r->thing == 1 && r->name == "DI:0";
      },
      kWait);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->As<gatewaysim::CommandRequestReceived>()->payload["readOnly"], true);
}

// Each word order reads and writes its own register image: float32 1.5 is 3F C0 00 00 in ABCD.
TEST_F(AgentEndToEnd, EveryWordOrderReadsAndWritesItsImage) {
  struct Row {
    std::string order;
    std::uint16_t first, second;  // input registers 0 and 1 holding 1.5
  };
  // The letters name the bytes of the big-endian value, A = 3F, B = C0, C = D = 00, in the order
  // they are sent. CDAB is therefore 00 00 3F C0, or registers 0x0000 and 0x3FC0.
  const std::vector<Row> rows = {{"ABCD", 0x3FC0, 0x0000},
                                 {"DCBA", 0x0000, 0xC03F},
                                 {"BADC", 0xC03F, 0x0000},
                                 {"CDAB", 0x0000, 0x3FC0}};
  // Held by pointer because a SimulatedDevice can be neither copied nor moved, which a growing
  // vector would need.
  std::vector<std::unique_ptr<SimulatedDevice>> devices;
  StartAgent();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    devices.push_back(std::make_unique<SimulatedDevice>());
    devices[i]->registers->Set(Table::kInputRegisters, 0, rows[i].first);
    devices[i]->registers->Set(Table::kInputRegisters, 1, rows[i].second);
    // Things are numbered from 1, so row i belongs to thing i + 1 in both loops.
    const std::uint64_t thing = i + 1;
    ConnectDevice(*devices[i], thing, rows[i].order);
    EXPECT_EQ(Execute(gatewaysim::PropertyCommand(thing, "AO:4:32", 11)).status, "SUCCESS");
  }
  // A second loop, so that all four things are connected, each with its own order, while they are
  // being checked.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].order);
    const std::uint64_t thing = i + 1;
    const auto read = ValueAfter(thing, "AI:0:32", 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->value, 1.5);
    ASSERT_EQ(Execute(gatewaysim::WriteCommand(thing, "AO:4:32", 1.5)).status, "SUCCESS");
    // The write to registers 4 and 5 must leave the image that registers 0 and 1 were given for
    // reading. A reader and a writer that disagree on the order would fail here.
    EXPECT_EQ(devices[i]->registers->Get(Table::kHoldingRegisters, 4), rows[i].first);
    EXPECT_EQ(devices[i]->registers->Get(Table::kHoldingRegisters, 5), rows[i].second);
  }
}

// With "maxReadGap", neighbouring items are read with one request and reported as before.
TEST_F(AgentEndToEnd, MergedReadsTakeOneRequestForNeighbours) {
  SimulatedDevice device;
  // Register r holds r + 1, so a value tells which register it came from and none is the zero of
  // an untouched one.
  for (std::uint16_t r = 0; r < 10; ++r) device.registers->Set(Table::kHoldingRegisters, r, r + 1);
  StartAgent();
  ASSERT_TRUE(gateway_->WaitForStream(kWait));
  // The properties are added before READY and before the connect. If polling ran while they
  // arrived, early requests would cover fewer than ten registers and fail the quantity check
  // below.
  Execute(gatewaysim::StateCommand(gateway::ComState::INITIALIZE));
  Execute(gatewaysim::ThingCommand(1));
  auto settings = Settings(device, "Big-Endian", 100);
  // A gap of 0 still merges AO:0 to AO:9, as they follow one another without a hole.
  settings["maxReadGap"] = 0;
  Execute(gatewaysim::ConfigCommand(1, settings));
  for (int r = 0; r < 10; ++r) {
    EXPECT_EQ(Execute(gatewaysim::PropertyCommand(1, fmt::format("AO:{}", r), 6)).status,
              "SUCCESS");
  }
  Execute(gatewaysim::StateCommand(gateway::ComState::READY));
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "act-1")).status, "SUCCESS");
  ASSERT_TRUE(StateAfter(1, "online", 0));

  // Three more cycles: every request of every cycle read the ten registers at once.
  const auto first = gateway_->WaitFor(gatewaysim::IsValue(1, "last_poll"), kWait);
  ASSERT_TRUE(first);
  // Moves on with every cycle, so that each wait finds the next report and not the same one again.
  std::uint64_t after = first->sequence;
  for (int cycle = 0; cycle < 3; ++cycle) {
    const auto status = gateway_->WaitFor(gatewaysim::IsValue(1, "last_poll"), kWait, after);
    ASSERT_TRUE(status);
    after = status->sequence;
  }
  const auto requests = device.RecordedRequests();
  // The first report and the three after it stand for at least four cycles, each with a request of
  // its own.
  EXPECT_GE(requests.size(), 4u);
  // Every recorded request is checked, from the first one on: a single read of one register would
  // show up with quantity 1.
  for (const modbus::RequestRecord& request : requests) {
    EXPECT_EQ(request.function, 3);
    EXPECT_EQ(request.address, 0);
    EXPECT_EQ(request.quantity, 10);
  }
  for (int r = 0; r < 10; ++r) {
    // The merged answer still has to be split into items: AO:3, for example, is reported as 4.
    const auto value = ValueAfter(1, fmt::format("AO:{}", r), first->sequence);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value, r + 1);
  }
}

TEST_F(AgentEndToEnd, ADeviceThatStopsAnsweringIsWarnedAboutAndComesBack) {
  SimulatedDevice device;
  StartAgent();
  ConnectDevice(device);
  ASSERT_TRUE(StateAfter(1, "online", 0));

  // The position before the fault is set, so that the warning found is one the fault has caused.
  const auto failing = gateway_->LastSequence();
  // With 1, every request is met by a hang-up, and so are those made after a reconnect.
  device.SetFaults({.dropEvery = 1});
  const auto warning = gateway_->WaitFor(gatewaysim::IsState(1, "warning"), kWait, failing);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->As<StateReceived>()->reason,
            "Poll error: modbus: connection closed (trying to reconnect)");
  const auto status = ValueAfter(1, "last_poll", warning->sequence);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->value["error"], "modbus: connection closed");

  const auto healed = gateway_->LastSequence();
  // No command is sent from here on: the agent has to reconnect by itself once the device answers
  // again.
  device.SetFaults({});
  const auto online = StateAfter(1, "online", healed);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->reason, "Active poll");
}

// The long path of a device that stops answering: warning, then error and offline after its 30
// failing cycles; once it answers again, a disconnect and a new connect bring it back online.
TEST_F(AgentEndToEnd, ADeviceThatNeverComesBackGivesUpAndReturnsWithANewConnect) {
  SimulatedDevice device;
  StartAgent();
  ConnectDevice(device, 1, "Big-Endian", 20);
  ASSERT_TRUE(StateAfter(1, "online", 0));

  const auto failing = gateway_->LastSequence();
  device.SetFaults({.dropEvery = 1});
  const auto warning = StateAfter(1, "warning", failing);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->reason, "Poll error: modbus: connection closed (trying to reconnect)");
  // Each state is a call of its own, and calls may arrive in any order: each is awaited alone.
  const auto error = StateAfter(1, "error", failing);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->reason, "Poll finished because of modbus: connection closed");
  const auto offline = StateAfter(1, "offline", failing);
  ASSERT_TRUE(offline);
  EXPECT_EQ(offline->reason, "Inactive poll");
  // 30 failing cycles were reported before polling gave up, and no more.
  const auto failedCycles = [&] {
    std::size_t failed = 0;
    for (const auto& event : gateway_->Events(failing)) {
      const auto* value = event.As<ValueReceived>();
      // A match adds one. The null test has to come first, as events of other types give no value
      // to look into.
      failed += value != nullptr && value->name == "last_poll" && value->value.contains("error");
    }
    return failed;
  };
  // The reports may arrive after the offline state, so the count is awaited. The exact comparison
  // that follows then fails if there are more than 30.
  EXPECT_TRUE(modbus::WaitUntil([&] { return failedCycles() >= 30; }, kWait));
  EXPECT_EQ(failedCycles(), 30u);

  device.SetFaults({});
  // Read after polling has given up, so a higher count at the end can only come from the new
  // connect.
  const std::uint64_t accepted = device.Accepted();
  const auto healed = gateway_->LastSequence();
  // Until disconnected, the device that gave up counts as connected.
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "disconnect", "off")).status, "SUCCESS");
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "again")).status, "SUCCESS");
  const auto online = StateAfter(1, "online", healed);
  ASSERT_TRUE(online);
  EXPECT_EQ(online->reason, "Active poll");
  // Starts from the latest event, so the value must come from a poll made after the device was
  // back online, not from before the fault.
  EXPECT_TRUE(ValueAfter(1, "AO:0", gateway_->LastSequence()));
  EXPECT_GT(device.Accepted(), accepted);
}

// A register the device refuses costs that property alone: the others are read every cycle, the
// device warns once naming it and never gives up, however long it lasts.
TEST_F(AgentEndToEnd, ARefusedRegisterCostsOnlyItsProperty) {
  // Holding registers 0 to 2 exist, so reading AO:7 is answered with exception 2, illegal data
  // address.
  SimulatedDevice device({}, {.holdingRegisters = 3});
  device.registers->Set(Table::kHoldingRegisters, 0, 10);
  StartAgent();
  ASSERT_TRUE(gateway_->WaitForStream(kWait));
  Execute(gatewaysim::StateCommand(gateway::ComState::INITIALIZE));
  Execute(gatewaysim::ThingCommand(1));
  Execute(gatewaysim::ConfigCommand(1, Settings(device, "Big-Endian", 20)));
  // The refused register is placed between the two good ones, so that an agent giving up at the
  // first refusal would leave out AO:2.
  for (const char* name : {"AO:0", "AO:7", "AO:2"}) {
    EXPECT_EQ(Execute(gatewaysim::PropertyCommand(1, name, 6)).status, "SUCCESS");
  }
  Execute(gatewaysim::StateCommand(gateway::ComState::READY));
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "act-1")).status, "SUCCESS");

  const auto warning = gateway_->WaitFor(gatewaysim::IsState(1, "warning"), kWait);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->As<StateReceived>()->reason,
            "Read error: AO:7: modbus: exception '2' (illegal data address), function '3'");
  // Twice the cycles after which a failing connection gives up: every one carries the others.
  std::uint64_t after = warning->sequence;
  for (int cycle = 0; cycle < 60; ++cycle) {
    SCOPED_TRACE(cycle);
    // The poll report closes a cycle. Both good values must lie after the previous report and
    // before this one, so a single cycle without them fails the test.
    const auto status = gateway_->WaitFor(gatewaysim::IsValue(1, "last_poll"), kWait, after);
    ASSERT_TRUE(status);
    for (const char* name : {"AO:0", "AO:2"}) {
      const auto value = gateway_->WaitFor(gatewaysim::IsValue(1, name), kWait, after);
      ASSERT_TRUE(value);
      EXPECT_LT(value->sequence, status->sequence) << name << " missing from the cycle";
    }
    after = status->sequence;
  }
  // Goes through everything since the start. A second warning, or any other state of this thing
  // after the first warning, fails the test, and so does a value reported for AO:7.
  for (const auto& event : gateway_->Events()) {
    if (const auto* state = event.As<StateReceived>(); state != nullptr && state->thing == 1) {
      EXPECT_TRUE(state->status == "offline" || state->status == "warning" ||
                  state->status == "online")
          << state->status << " " << state->reason;
      if (event.sequence > warning->sequence) ADD_FAILURE() << "state after the warning";
    }
    if (const auto* value = event.As<ValueReceived>(); value != nullptr && value->thing == 1) {
      EXPECT_NE(value->name, "AO:7");
    }
  }
}

// The gateway is told again whatever it was not told last: an issue that comes back after the
// device went online is reported again.
TEST_F(AgentEndToEnd, AnIssueThatComesBackIsReportedAgain) {
  SimulatedDevice device;
  StartAgent();
  ConnectDevice(device);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  // The second round gives the same reason as the first. An agent that suppressed repeats without
  // regard to the "online" in between would stay silent and let the wait run out.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto before = gateway_->LastSequence();
    // A size of 7 bits is not valid. The command fails, yet the thing still goes to "warning"
    // because of it.
    EXPECT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:5:7", 6)).status, "FAILURE");
    const auto warning = StateAfter(1, "warning", before);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->reason, "invalid bits quantity");
    const auto cleared = gateway_->LastSequence();
    // The refused property has to be deleted by name before the thing is "online" again, so the
    // agent keeps track of it although it was refused.
    EXPECT_EQ(Execute(gatewaysim::DeleteCommand(1, "AO:5:7")).status, "SUCCESS");
    ASSERT_TRUE(StateAfter(1, "online", cleared));
  }
}

// What a type cannot hold is refused and nothing is written; what is written is confirmed as
// stored, and text fills its location so that it reads back as written.
TEST_F(AgentEndToEnd, WritesStoreWhatWasAskedOrNothing) {
  SimulatedDevice device;
  device.registers->Set(Table::kHoldingRegisters, 1, 1234);
  // 0x41 is "A", so the four bytes of AO:10:32 start as "AAAA". If writing "hi" left the rest as
  // it was, the text would read back as "hiAA".
  for (std::uint16_t r = 10; r < 12; ++r)
    device.registers->Set(Table::kHoldingRegisters, r, 0x4141);
  StartAgent();
  ConnectDevice(device);
  EXPECT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:10:32", 9)).status, "SUCCESS");  // string
  ASSERT_TRUE(StateAfter(1, "online", 0));

  // Cut down to 16 bits, 70000 would become 70000 - 65536 = 4464. The register must still hold
  // 1234 instead.
  const auto refused = Execute(gatewaysim::WriteCommand(1, "AO:1", 70000));
  EXPECT_EQ(refused.status, "FAILURE");
  EXPECT_EQ(refused.message, "property AO:1: invalid value: 70000 is outside uint16 (0..65535)");
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 1), 1234);
  // The journal names the thing of a refused write, and shows every state the gateway was told.
  EXPECT_TRUE(
      agent_->WaitForOutput("warn\tWrite refused\t{\"thing-id\": 1, \"property\": \"AO:1\", "
                            "\"err\": \"property AO:1: invalid value: "
                            "70000 is outside uint16 (0..65535)\"}"));
  EXPECT_TRUE(agent_->WaitForOutput(
      "info\tThing state\t{\"thing-id\": 1, \"status\": \"warning\", \"reason\": \"write "
      "request error: property AO:1: invalid value: 70000 is outside uint16 (0..65535)\"}"));
  // Needs no waiting: the thing went online before the refused write, so this line precedes the
  // ones just awaited.
  EXPECT_THAT(agent_->Out(), HasSubstr("info\tThing state\t{\"thing-id\": 1, \"status\": "
                                       "\"online\", \"reason\": \"Active poll\"}"));

  const auto before = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:10:32", "hi")).status, "SUCCESS");
  const auto wrote = WroteAfter(1, "AO:10:32", before);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(wrote->As<ValueReceived>()->value, "hi");
  // Looks past the write's own confirmation, so the text comes from a later read of the device.
  const auto read = ValueAfter(1, "AO:10:32", wrote->sequence);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, "hi");
}

TEST_F(AgentEndToEnd, ActionsPropertiesAndDeletions) {
  SimulatedDevice device;
  StartAgent();
  ConnectDevice(device);
  // Runs an action and returns both its ack and its response. The position is taken before the
  // command, as the response may arrive ahead of the ack. A missing response comes back as an
  // empty one, so the comparisons fail instead of dereferencing null.
  const auto answer = [&](const std::string& action, const std::string& id) {
    const auto before = gateway_->LastSequence();
    const auto ack = Execute(gatewaysim::ActionCommand(1, action, id));
    const auto response = gateway_->WaitFor(gatewaysim::IsActionResponse(1, id), kWait, before);
    return std::make_pair(
        ack, response ? *response->As<ActionResponseReceived>() : ActionResponseReceived{});
  };
  auto [ack, response] = answer("connect", "again");
  // An action that would change nothing is turned down with REJECTED; the same holds for the
  // second disconnect below.
  EXPECT_EQ(response.status, "REJECTED");
  EXPECT_EQ(response.output, "Device already connected: active polling");
  std::tie(ack, response) = answer("disconnect", "d1");
  EXPECT_EQ(response.output, "Device disconnected");
  std::tie(ack, response) = answer("disconnect", "d2");
  EXPECT_EQ(response.status, "REJECTED");
  EXPECT_EQ(response.output, "Device already disconnected: inactive polling");

  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "reboot", "r")).message,
            "action reboot is not supported");
  EXPECT_EQ(Execute(gatewaysim::ThingCommand(0)).status, "SUCCESS");
  // Thing 9 was never created; the message must be the same one that a deleted thing gives at the
  // end.
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(9, "AO:1", 1)).message,
            "error handling write: device with id 9 does not exist in this agent");

  const auto before = gateway_->LastSequence();
  const auto bad = Execute(gatewaysim::PropertyCommand(1, "AO:1:24", 6));
  EXPECT_EQ(bad.message, "invalid bits quantity");
  const auto warning = StateAfter(1, "warning", before);
  ASSERT_TRUE(warning);
  // The thing is disconnected at this point, so the reason starts with "Inactive poll"; a polled
  // thing reports the bare issue.
  EXPECT_EQ(warning->reason, "Inactive poll: invalid bits quantity");
  // A property with an invalid size keeps the whole thing from being connected.
  EXPECT_EQ(Execute(gatewaysim::ActionCommand(1, "connect", "c3")).status, "FAILURE");

  EXPECT_EQ(Execute(gatewaysim::DeleteCommand(1, "AO:1:24")).status, "SUCCESS");
  // Without a property name the command deletes the thing itself, so the write after it finds no
  // device 1.
  EXPECT_EQ(Execute(gatewaysim::DeleteCommand(1)).status, "SUCCESS");
  EXPECT_EQ(Execute(gatewaysim::WriteCommand(1, "AO:1", 1)).message,
            "error handling write: device with id 1 does not exist in this agent");
}

TEST_F(AgentEndToEnd, AMovedDeviceIsReconnectedOnlyWhileReady) {
  SimulatedDevice first, second;
  // The first device holds 0 in this register, so a value of 222 can only come from the second.
  second.registers->Set(Table::kHoldingRegisters, 0, 222);
  StartAgent();
  ConnectDevice(first);
  ASSERT_TRUE(StateAfter(1, "online", 0));

  Execute(gatewaysim::StateCommand(gateway::ComState::INITIALIZE));
  EXPECT_EQ(Execute(gatewaysim::ConfigCommand(1, Settings(second))).status, "SUCCESS");
  // While in INITIALIZE the new address is accepted, but by the time of the ack nothing has
  // dialled the second device.
  EXPECT_EQ(second.Connections(), 0u);

  auto moved = Settings(second);
  // The second device has no unit maps of its own and serves any unit id from one map, so unit 2
  // reads the same 222.
  moved["slaveId"] = 2;  // a change again, now while READY
  Execute(gatewaysim::StateCommand(gateway::ComState::READY));
  const auto before = gateway_->LastSequence();
  EXPECT_EQ(Execute(gatewaysim::ConfigCommand(1, moved)).status, "SUCCESS");
  const auto value = gateway_->WaitFor(
      [](const Event& e) {
        const auto* v = e.As<ValueReceived>();
        // Checks the value too, because polls of the first device also report AO:0 and may still
        // come in.
        return v && v->name == "AO:0" && v->value == 222;
      },
      kWait, before);
  EXPECT_TRUE(value);
  ASSERT_TRUE(agent_->WaitForOutput("Configuration applied: reconnected"));
}

TEST_F(AgentEndToEnd, DevicesDoNotOutliveTheirLink) {
  SimulatedDevice device;
  StartAgent();
  ConnectDevice(device);
  ASSERT_TRUE(StateAfter(1, "online", 0));
  // Kept so that the wait below can tell the new stream from the one about to be ended.
  const auto first = gateway_->CurrentStream();
  ASSERT_FALSE(gateway_->EndStream());
  ASSERT_TRUE(gateway_->WaitForStream(kWait, first));
  // Thing 1 was created over the first stream. On the new one it is unknown, so the gateway has to
  // send its devices again.
  EXPECT_EQ(Execute(gatewaysim::PropertyCommand(1, "AO:0", 6)).message,
            "error handling property: device with id 1 does not exist in this agent");
  // The agent closes the device connection in its own time, so the count is awaited. A poller left
  // running would keep it above zero.
  EXPECT_TRUE(modbus::WaitUntil([&] { return device.Connections() == 0; }, kWait));
}

}  // namespace
