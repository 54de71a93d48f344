// Devices behind one serial gateway, end to end: twenty things with unit ids 1 to 20 at one
// modbus-sim that accepts a single connection. With "shareConnection" they all poll over that one
// connection, each its own unit; without it, the simulator refuses all but one.
//
// Each thing runs SHARED_CONNECTION_CYCLES cycles (10 by default, at a 100 ms rate); a longer run
// (600: a minute) shows the same over time.
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "tests/support/agent_fixture.h"

namespace tests {
namespace {

constexpr int kThings = 20;
constexpr int kRate = 100;

int Cycles() {
  const char* cycles = std::getenv("SHARED_CONNECTION_CYCLES");
  return cycles != nullptr ? std::max(1, std::atoi(cycles)) : 10;
}

// What the simulator counted once it stopped.
struct SimTally {
  int accepted = -1;  // connections
  int refused = -1;   // connections closed at once, past the one it serves
  int early = -1;     // requests that came before the answer to the one before them
};

// modbus-sim serving units 1 to 20, at most one connection at a time; with a fault file, its
// faults, read again on Reload; with a delay, every answer that many milliseconds late.
class SerialGateway {
 public:
  explicit SerialGateway(const std::string& faultFile = "", int delayMs = 0)
      : sim_(MODBUS_SIM_BINARY, {.args = Arguments(faultFile, delayMs)}) {
    if (!sim_.WaitForOutput("listening on")) return;
    std::smatch found;
    const std::string out = sim_.Out();
    if (std::regex_search(out, found, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
      address_ = found[1];
    }
  }
  const std::string& Address() const { return address_; }
  // Has the simulator read its fault file again, and waits until it has.
  bool Reload() {
    const auto reloads = [](const std::string& out) {
      std::size_t count = 0;
      for (auto at = out.find("faults: "); at != std::string::npos;
           at = out.find("faults: ", at + 1)) {
        ++count;
      }
      return count;
    };
    const std::size_t before = reloads(sim_.Out());
    sim_.Signal(SIGHUP);
    return sim_.WaitForOutputMatching(
        [&](const std::string& out) { return reloads(out) > before; });
  }
  // The simulator's closing lines, "connections: A accepted, R refused" and "requests sent
  // before the previous answer: E", once it stopped.
  SimTally StopAndCount() {
    sim_.Signal(SIGTERM);
    EXPECT_EQ(sim_.Wait(), 0) << sim_.Err();
    const std::string out = sim_.Out();
    SimTally tally;
    std::smatch found;
    if (std::regex_search(out, found,
                          std::regex("connections: ([0-9]+) accepted, ([0-9]+) refused"))) {
      tally.accepted = std::stoi(found[1]);
      tally.refused = std::stoi(found[2]);
    }
    if (std::regex_search(out, found,
                          std::regex("requests sent before the previous answer: ([0-9]+)"))) {
      tally.early = std::stoi(found[1]);
    }
    if (tally.accepted < 0 || tally.early < 0) ADD_FAILURE() << "no counts in: " << out;
    return tally;
  }

 private:
  static std::vector<std::string> Arguments(const std::string& faultFile, int delayMs) {
    std::vector<std::string> args = {"--port", "0", "--units", "1-20", "--max-connections", "1"};
    if (!faultFile.empty()) args.insert(args.end(), {"--fault-file", faultFile});
    if (delayMs > 0) args.insert(args.end(), {"--delay-ms", std::to_string(delayMs)});
    return args;
  }

  ChildProcess sim_;
  std::string address_;
};

class SharedConnectionEndToEnd : public AgentEndToEnd {
 protected:
  // Things 1..count at the serial gateway, thing t asking for unit t, each with the property
  // AO:1, which holds the unit id at every unit of the simulator; then the gateway is ready and
  // every thing is connected.
  void ConnectThings(const SerialGateway& serial, int count, bool share,
                     const nlohmann::json& extra = nlohmann::json::object(), int rate = kRate) {
    ASSERT_TRUE(gateway_->WaitForStream(kWait));
    Execute(gatewaysim::StateCommand(gateway::ComState::INITIALIZE));
    for (int thing = 1; thing <= count; ++thing) {
      nlohmann::json config = {{"address", serial.Address()},
                               {"slaveId", thing},
                               {"endianness", "Big-Endian"},
                               {"rate", rate}};
      if (share) config["shareConnection"] = true;
      config.update(extra);
      Execute(gatewaysim::ThingCommand(thing));
      Execute(gatewaysim::ConfigCommand(thing, config));
      EXPECT_EQ(Execute(gatewaysim::PropertyCommand(thing, "AO:1", 6)).status, "SUCCESS");
    }
    Execute(gatewaysim::StateCommand(gateway::ComState::READY));
    for (int thing = 1; thing <= count; ++thing) {
      EXPECT_EQ(Execute(gatewaysim::ActionCommand(thing, "connect", "act")).status, "SUCCESS");
    }
  }
  // Stops both; the gateway accepted a single connection, refused none, and was never sent a
  // request while the one before it waited for its answer.
  void ExpectOneConnectionAfterStopping(SerialGateway& serial) {
    const SimTally tally = StopBoth(serial);
    EXPECT_EQ(tally.accepted, 1);
    EXPECT_EQ(tally.refused, 0);
    EXPECT_EQ(tally.early, 0);
  }
  // Stops the agent, then the serial gateway: what the gateway counted.
  SimTally StopBoth(SerialGateway& serial) {
    agent_->Signal(SIGTERM);
    EXPECT_EQ(agent_->Wait(), 0);
    agent_.reset();
    return serial.StopAndCount();
  }
  // Every value of AO:1 each thing reported after `after`.
  std::map<std::uint64_t, std::vector<nlohmann::json>> ValuesByThing(std::uint64_t after) const {
    std::map<std::uint64_t, std::vector<nlohmann::json>> values;
    for (const Event& event : gateway_->Events(after)) {
      const auto* value = event.As<ValueReceived>();
      if (value != nullptr && value->name == "AO:1") values[value->thing].push_back(value->value);
    }
    return values;
  }
};

TEST_F(SharedConnectionEndToEnd, TwentyUnitsPollTheirOwnValuesOverOneConnection) {
  SerialGateway serial;
  ASSERT_FALSE(serial.Address().empty());
  StartAgent();
  // Thing 21 asks for a unit the gateway does not serve: its reads fail, the others' go on.
  ConnectThings(serial, kThings + 1, true);
  for (int thing = 1; thing <= kThings; ++thing) {
    ASSERT_TRUE(StateAfter(thing, "online", 0)) << "thing " << thing;
  }
  const auto unserved = Next([](const Event& e) {
    const auto* state = e.As<StateReceived>();
    return state != nullptr && state->thing == kThings + 1 && state->status == "warning";
  });
  ASSERT_TRUE(unserved);
  EXPECT_THAT(unserved->As<StateReceived>()->reason,
              ::testing::HasSubstr("Read error: AO:1: modbus: exception '11'"));

  // Every thing runs its cycles, each reading its own unit.
  const std::uint64_t start = gateway_->LastSequence();
  const auto enough = [&] {
    const auto values = ValuesByThing(start);
    for (int thing = 1; thing <= kThings; ++thing) {
      const auto found = values.find(thing);
      if (found == values.end() || static_cast<int>(found->second.size()) < Cycles()) return false;
    }
    return true;
  };
  // Checked between waits for new events: the gateway's own lock is held while WaitFor runs its
  // predicate, so the predicate cannot read the events itself.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(Cycles() * kRate * 4) + kWait;
  while (!enough() && std::chrono::steady_clock::now() < deadline) {
    (void)gateway_->WaitForEvents(gateway_->LastSequence(), 1s);
  }
  ASSERT_TRUE(enough());
  for (const auto& [thing, values] : ValuesByThing(start)) {
    if (thing > kThings) continue;
    for (const auto& value : values) EXPECT_EQ(value, thing) << "thing " << thing;
  }
  // None of them ever left online.
  for (const Event& event : gateway_->Events(start)) {
    const auto* state = event.As<StateReceived>();
    if (state != nullptr && state->thing <= kThings) ADD_FAILURE() << state->reason;
  }

  ExpectOneConnectionAfterStopping(serial);
}

// A thing that leaves never takes the connection from the others, even with a request of its own
// on the wire: that answer is read and dropped.
// The gateway answers 10 ms late, so the twenty things keep the line busy and a thing that
// leaves often has its request on the wire: the request it abandons still holds the line until
// its answer, and the next thing's request follows that answer.
TEST_F(SharedConnectionEndToEnd, ThingsLeavingOneByOneLeaveTheConnectionToTheRest) {
  SerialGateway serial("", 10);
  ASSERT_FALSE(serial.Address().empty());
  StartAgent();
  ConnectThings(serial, kThings, true);
  for (int thing = 1; thing <= kThings; ++thing) {
    ASSERT_TRUE(StateAfter(thing, "online", 0)) << "thing " << thing;
  }
  for (int thing = 1; thing < kThings; ++thing) {
    SCOPED_TRACE(thing);
    const auto before = gateway_->LastSequence();
    EXPECT_EQ(Execute(gatewaysim::ActionCommand(thing, "disconnect", "off")).status, "SUCCESS");
    // The last thing goes on reading over the same connection.
    const auto value = ValueAfter(kThings, "AO:1", gateway_->LastSequence());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->value, kThings);
    for (const Event& event : gateway_->Events(before)) {
      const auto* state = event.As<StateReceived>();
      if (state != nullptr && state->thing == kThings) ADD_FAILURE() << state->reason;
    }
  }

  ExpectOneConnectionAfterStopping(serial);
}

// A unit that has gone silent costs the others one timeout per 30 s, not one per cycle, and
// never their connection; it is polled again once it answers.
TEST_F(SharedConnectionEndToEnd, ASilentUnitDoesNotHoldUpTheOthers) {
  constexpr std::uint64_t kSilent = 7;
  const std::string faults = (std::filesystem::temp_directory_path() /
                              ("silent-unit-" + std::to_string(::getpid()) + ".faults"))
                                 .string();
  std::ofstream(faults) << "silent-unit=" << kSilent << "\n";
  SerialGateway serial(faults);
  ASSERT_FALSE(serial.Address().empty());
  StartAgent();
  ConnectThings(serial, kThings, true, {{"responseTimeout", 500}}, 1000);
  const auto warning = StateAfter(kSilent, "warning", 0);
  ASSERT_TRUE(warning);
  EXPECT_EQ(warning->reason,
            "Poll error: modbus: request timed out (not answering: asked again every 30 s)");

  // Ten cycles of every other thing: each comes within 600 ms of when it is due.
  const std::uint64_t start = gateway_->LastSequence();
  for (std::uint64_t thing = 1; thing <= kThings; ++thing) {
    if (thing != kSilent) ASSERT_TRUE(ValueAfter(thing, "AO:1", start));
  }
  std::map<std::uint64_t, std::vector<std::int64_t>> times;
  const auto enough = [&] {
    times.clear();
    for (const Event& event : gateway_->Events(start)) {
      const auto* value = event.As<ValueReceived>();
      if (value != nullptr && value->name == "AO:1")
        times[value->thing].push_back(value->timestamp);
    }
    for (std::uint64_t thing = 1; thing <= kThings; ++thing) {
      if (thing != kSilent && times[thing].size() < 11) return false;
    }
    return true;
  };
  while (!enough()) ASSERT_FALSE(gateway_->WaitForEvents(gateway_->LastSequence(), kWait).empty());
  int cycles = 0, late = 0;
  for (const auto& [thing, stamps] : times) {
    if (thing == kSilent) continue;
    for (std::size_t i = 1; i < stamps.size(); ++i, ++cycles)
      late += stamps[i] - stamps[i - 1] > 1600;
  }
  EXPECT_LE(late * 20, cycles) << late << " of " << cycles << " cycles late";

  // Answering again, the unit is asked within its 30 s and goes online.
  std::ofstream(faults, std::ios::trunc) << "";
  ASSERT_TRUE(serial.Reload());
  const std::uint64_t healed = gateway_->LastSequence();
  const auto online = gateway_->WaitFor(gatewaysim::IsState(kSilent, "online"), 45s, healed);
  EXPECT_TRUE(online);
  std::filesystem::remove(faults);

  ExpectOneConnectionAfterStopping(serial);
}

TEST_F(SharedConnectionEndToEnd, WithoutSharingTheGatewayRefusesAllButOne) {
  SerialGateway serial;
  ASSERT_FALSE(serial.Address().empty());
  StartAgent();
  ConnectThings(serial, kThings, false);
  // Thing 1 or another gets the one connection; the rest are refused and warn.
  const auto refused = Next([](const Event& e) {
    const auto* state = e.As<StateReceived>();
    return state != nullptr && state->status == "warning" &&
           state->reason.starts_with("Poll error: ");
  });
  ASSERT_TRUE(refused);

  const SimTally tally = StopBoth(serial);
  EXPECT_GE(tally.accepted, 1);
  EXPECT_GT(tally.refused, 0);
}

}  // namespace
}  // namespace tests
