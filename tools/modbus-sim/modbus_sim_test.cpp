// Runs the real modbus-sim program and talks to it with our client and with mbpoll.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include "base/testing/child_process.h"
#include "base/testing/scoped_open_file_limit.h"
#include "modbus/client.h"
#include "modbus/errors.h"
#include "modbus/testing/test_support.h"

namespace modbus {
namespace {

using base::Error;
using base::Result;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Starts the real modbus-sim program as a child process and checks what it prints, how it exits
// and what it answers over TCP. Child reads the output line by line; Simulator builds on it, waits
// for the ready line and takes the ports from there, so the tests can connect at once and, with
// --port 0, do not clash over ports. Requests go through ClientHandler, or through RawConnection
// where unit ids and PDUs are themselves under test. Summary lines have to be read in the order
// the program prints them. This context is shared by the blocking client calls.
const base::Context& Background() {
  static const base::Context background = base::Context::Background();
  return background;
}

// A child process read line by line from its standard output.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args)
      : process_(program, {.args = args, .env = {}, .workingDirectory = ""}) {}

  // The next line of standard output, without its newline; empty at its end or after `bound`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds bound = 20s) {
    // Waits for a newline beyond read_, not just for new output, so a line that arrives in pieces
    // is returned whole.
    const bool complete = process_.WaitForOutputMatching(
        [&](const std::string& out) { return out.find('\n', read_) != std::string::npos; }, bound);
    // read_ has not moved, so a line completed after the bound can still be read by a later call.
    if (!complete) return std::nullopt;
    const std::string out = process_.Out();
    const std::size_t newline = out.find('\n', read_);
    std::string line = out.substr(read_, newline - read_);
    // Steps over the newline as well: after "ab" and its newline, read_ is 3 and the next search
    // starts with the next line.
    read_ = newline + 1;
    return line;
  }

  void Signal(int signal) { process_.Signal(signal); }

  // The exit status once the child has ended within `bound`; -1 when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds bound = 20s) {
    const int status = process_.Wait(bound);
    // Asked after the wait it refers to; a child still running thus gives nullopt instead of a
    // status that means nothing yet.
    if (process_.TimedOut()) return std::nullopt;
    return status;
  }

  // Everything left on standard output and error; call after Wait.
  std::string RestOfOutput() { return process_.Out().substr(read_) + process_.Err(); }

 private:
  base::testing::ChildProcess process_;
  // Offset into the whole output of the first character not yet returned by ReadLine; RestOfOutput
  // starts here, so lines already read do not come twice.
  std::size_t read_ = 0;
};

// status is empty when the child outlived the bound, so a comparison with 0 or 2 fails for a hang
// as it does for a wrong status.
struct Finished {
  std::optional<int> status;
  std::string output;
};

// Waits first, as RestOfOutput is for a child that has ended. No line is read before that, so
// output holds all of standard output followed by standard error, where the sim prints its own
// refusals.
Finished RunToEnd(const std::string& program, const std::vector<std::string>& args) {
  Child child(program, args);
  Finished finished{.status = child.Wait(), .output = ""};
  finished.output = child.RestOfOutput();
  return finished;
}

// modbus-sim started with `args`, after its ready line.
class Simulator {
 public:
  // Blocks until the ready line, so the listed ports accept connections once the object exists.
  // ASSERT macros cannot be used in a constructor, so a missing or different line throws, which
  // gtest reports as a failure of the test.
  explicit Simulator(std::vector<std::string> args) : child_(MODBUS_SIM_BINARY, args) {
    const std::optional<std::string> ready = child_.ReadLine();
    const std::string prefix = "listening on 127.0.0.1:";
    if (!ready || ready->rfind(prefix, 0) != 0) throw std::runtime_error("modbus-sim not ready");
    std::string list = ready->substr(prefix.size());
    // "41001,39877" gives 41001, then 39877, whose missing comma is replaced by the end of the
    // list. A range such as 5020-5029 would yield 5020 alone, because stoi stops at the dash, so
    // tests must pass --port 0 for more than one device.
    for (std::size_t start = 0; start < list.size();) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      ports_.push_back(static_cast<std::uint16_t>(std::stoi(list.substr(start, comma - start))));
      start = comma + 1;
    }
  }

  Child& child() { return child_; }
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  std::string Address(std::size_t device = 0) const {
    // at throws for a device that was not started, rather than reading past the list.
    return fmt::format("127.0.0.1:{}", ports_.at(device));
  }

 private:
  Child child_;
  std::vector<std::uint16_t> ports_;
};

ClientConfig MakeConfig(std::string address, std::uint8_t unit = 1,
                        std::chrono::milliseconds timeout = 10s) {
  ClientConfig config;
  config.address = std::move(address);
  config.unitId = unit;
  // 10 s unless a test asks for less: FaultOptionsMisbehave passes 200 ms, so that an answer held
  // back for 10 s times out soon.
  config.responseTimeout = timeout;
  return config;
}

// Ties the help to the defaults in Options and to the text of kDescription: a default changed or a
// phrase reworded in main.cpp has to be changed here too.
TEST(ModbusSim, HelpExplainsEveryOptionAndTheLiveValues) {
  const Finished help = RunToEnd(MODBUS_SIM_BINARY, {"--help"});
  EXPECT_EQ(help.status, 0);
  // rfind from position 0 can match only at the start, so this tests a prefix; 0 is the position,
  // not a count.
  EXPECT_EQ(help.output.rfind("modbus-sim: simulated Modbus TCP devices", 0), 0u) << help.output;
  for (const char* option_with_default :
       {"--host address          IP address to listen on (default: 127.0.0.1)", "(default: 5020)",
        "(default: 65536)", "(default: answer any unit)", "--version"}) {
    EXPECT_NE(help.output.find(option_with_default), std::string::npos) << option_with_default;
  }
  for (const char* topic : {"--host",
                            "--port",
                            "--devices",
                            "--unit",
                            "--size",
                            "--delay-ms",
                            "--drop-every",
                            "--exception",
                            "--response-fault",
                            "stall",
                            "--fault-file",
                            "SIGHUP",
                            "holding register 0",
                            "input registers 0-1",
                            "coil 0",
                            "discrete input 0",
                            "listening on",
                            "--units FIRST-LAST",
                            "(not with --unit)",
                            "holding register 1 of unit u holds u",
                            "--max-connections N",
                            "connections: 3 accepted, 1 refused",
                            "requests sent before the previous answer: 0"}) {
    EXPECT_NE(help.output.find(topic), std::string::npos) << topic;
  }
}

TEST(ModbusSim, VersionPrintsTheVersionBlock) {
  const Finished version = RunToEnd(MODBUS_SIM_BINARY, {"--version"});
  EXPECT_EQ(version.status, 0);
  // Only the labels are compared; the values after them differ from build to build.
  EXPECT_EQ(version.output.rfind("Version : v", 0), 0u) << version.output;
  EXPECT_NE(version.output.find("\nCommit  : "), std::string::npos) << version.output;
  EXPECT_NE(version.output.find("\nBuilt   : "), std::string::npos) << version.output;
}

TEST(ModbusSim, RefusesBadOptions) {
  // Each row must end with status 2. Some are refused by the check of a single option, such as
  // --devices 0, others by main or CLI11 because two options do not go together: port 65535 with
  // two devices would need port 65536.
  const std::vector<std::vector<std::string>> rows = {
      {"--devices", "0"},
      {"--exception", "256"},
      {"--port", "65535", "--devices", "2"},
      {"--unit", "-3"},
      {"--no-such-option"},
      {"--response-fault", "loud"},
      {"--units", "1-3", "--unit", "2"},
      {"--units", "3-1"},
      {"--units", "1-256"},
      {"--units", "1-"},
      {"--units", "a"},
      {"--units", "1-3", "--size", "1"},  // no holding register 1 to tell the units apart
      {"--max-connections", "-1"},
      {"--counters", "-1"},
      {"--changing-every", "0"},
  };
  for (const auto& args : rows) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const Finished run = RunToEnd(MODBUS_SIM_BINARY, args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.output.find("modbus-sim: "), std::string::npos) << run.output;
  }
  // The command line itself is well formed here, so main returns 1 rather than 2.
  const Finished missing = RunToEnd(MODBUS_SIM_BINARY, {"--fault-file", "/nonexistent/faults"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("cannot read fault file '/nonexistent/faults'"), std::string::npos);
}

// ReadRegisters opens a new connection on each call, so tests that compare the sim's connection
// counts keep a client of their own and do not use it.
class ModbusSimTest : public ::testing::Test {
 protected:
  Result<Bytes> ReadRegisters(const std::string& address, std::uint16_t first, std::uint16_t count,
                              std::uint8_t unit = 1) {
    ClientHandler client(io_.executor(), MakeConfig(address, unit));
    // RunSync blocks until the read is done, so the local client outlives the coroutine it runs.
    return client.RunSync(Background(), client.ReadHoldingRegisters(first, count));
  }

  // Runs the clients' coroutines. Clients are locals of a test or of ReadRegisters and so are
  // destroyed before this member.
  IoThreads io_;
};

TEST_F(ModbusSimTest, DevicesKeepTheirOwnValues) {
  Simulator sim({"--port", "0", "--devices", "3"});
  ASSERT_EQ(sim.ports().size(), 3u);
  // All writes come before the first read: if the devices shared a table, each would then show the
  // last value, 3. Register 100 is not among the live ones, so no tick changes it in between.
  for (std::size_t device = 0; device < 3; ++device) {
    ClientHandler client(io_.executor(), MakeConfig(sim.Address(device)));
    const Error err = client.RunSync(
        Background(), client.WriteSingleRegister(100, static_cast<std::uint16_t>(device + 1)));
    ASSERT_FALSE(err) << err.Text();
  }
  for (std::size_t device = 0; device < 3; ++device) {
    SCOPED_TRACE(device);
    Result<Bytes> read = ReadRegisters(sim.Address(device), 100, 1);
    ASSERT_TRUE(read) << read.error().Text();
    // A register arrives high byte first: the value 2 is {0, 2}.
    EXPECT_EQ(*read, (Bytes{0, static_cast<std::uint8_t>(device + 1)}));
  }
}

TEST_F(ModbusSimTest, LiveValuesChangeOverTime) {
  Simulator sim({"--port", "0"});
  ClientHandler client(io_.executor(), MakeConfig(sim.Address()));
  Result<Bytes> first = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
  ASSERT_TRUE(first) << first.error().Text();
  Result<Bytes> coilBefore = client.RunSync(Background(), client.ReadCoils(0, 1));
  ASSERT_TRUE(coilBefore);
  // Polls rather than sleeping for one second, since the first read may fall anywhere between two
  // ticks.
  EXPECT_TRUE(WaitUntil([&] {
    Result<Bytes> now = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
    return now && *now != *first;
  }));
  // While the counter was awaited the coil may have toggled once, or twice and be back at its old
  // value; in the second case the next toggle ends this wait.
  EXPECT_TRUE(WaitUntil([&] {
    Result<Bytes> now = client.RunSync(Background(), client.ReadCoils(0, 1));
    return now && *now != *coilBefore;
  }));
  Result<Bytes> sine = client.RunSync(Background(), client.ReadInputRegisters(0, 2));
  ASSERT_TRUE(sine) << sine.error().Text();
  // Undoes the split made by SetLiveValues: register 0 is the high word, and each word comes high
  // byte first, so 42 C8 00 00 gives 100.0.
  const float value = std::bit_cast<float>(static_cast<std::uint32_t>(
      (*sine)[0] << 24 | (*sine)[1] << 16 | (*sine)[2] << 8 | (*sine)[3]));
  EXPECT_TRUE(std::isfinite(value));
  // The read may hit the wave at any phase, so the amplitude is the one bound that holds whatever
  // the second.
  EXPECT_LE(std::fabs(value), 100.0f);
}

// With --counters 3 --changing-every 2, registers 0-2 of devices 0 and 2 count alike; device 1
// and the register beyond the counters keep their start values.
TEST_F(ModbusSimTest, CountersAndChangingDevicesAreChosen) {
  Simulator sim({"--port", "0", "--devices", "3", "--counters", "3", "--changing-every", "2"});
  ASSERT_EQ(sim.ports().size(), 3u);
  for (std::size_t device : {0u, 2u}) {
    SCOPED_TRACE(device);
    EXPECT_TRUE(WaitUntil([&] {
      Result<Bytes> now = ReadRegisters(sim.Address(device), 0, 4);
      // Bytes 0 to 5 are the three counters, two bytes each, and bytes 6 and 7 are register 3. The
      // nonzero low byte is what waits for a tick: before it all counters are 0 and would pass as
      // equal.
      return now && (*now)[1] != 0 && (*now)[0] == (*now)[2] && (*now)[1] == (*now)[3] &&
             (*now)[0] == (*now)[4] && (*now)[1] == (*now)[5] && (*now)[6] == 0 && (*now)[7] == 0;
    }));
  }
  // Device 1 holds still meanwhile: its counters have not moved although device 0's did.
  Result<Bytes> still = ReadRegisters(sim.Address(1), 0, 4);
  ASSERT_TRUE(still) << still.error().Text();
  // Four registers make eight bytes.
  EXPECT_EQ(*still, Bytes(8, 0));
}

TEST_F(ModbusSimTest, FaultOptionsMisbehave) {
  struct Row {
    std::vector<std::string> args;
    Error error;  // empty: compare the text
    std::string text;
  };
  // The exception is compared by its text, which holds the code and the function; the other two
  // have fixed errors in the client library and are compared with those.
  const std::vector<Row> rows = {
      {{"--exception", "6"}, {}, "modbus: exception '6' (server device busy), function '3'"},
      {{"--drop-every", "1"}, ErrConnectionClosed, ""},
      {{"--delay-ms", "10000"}, ErrRequestTimedOut, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front());
    std::vector<std::string> args = {"--port", "0"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    Simulator sim(args);
    // 200 ms is far below the 10 s delay of the last row, so that read times out, and it is still
    // the time the other rows have for their answer.
    ClientHandler client(io_.executor(), MakeConfig(sim.Address(), 1, 200ms));
    Result<Bytes> read = client.RunSync(Background(), client.ReadHoldingRegisters(0, 1));
    ASSERT_FALSE(read);
    if (row.error) {
      EXPECT_EQ(read.error(), row.error) << read.error().Text();
    } else {
      EXPECT_EQ(read.error().Text(), row.text);
    }
  }
}

TEST_F(ModbusSimTest, FaultFileSwitchesFaultsOnSighup) {
  const std::string path = ::testing::TempDir() + "modbus_sim_faults.txt";
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // sim starts; the rewrites below rely on the same before each signal.
  std::ofstream(path) << "# start failing\nexception=4\n";
  Simulator sim({"--port", "0", "--fault-file", path});
  Result<Bytes> failing = ReadRegisters(sim.Address(), 0, 1);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().Text(), "modbus: exception '4' (server device failure), function '3'");

  std::ofstream(path) << "response=garbage\n";
  sim.child().Signal(SIGHUP);
  // This wait orders the steps: kill returns before the sim has acted on the signal, and a read
  // sent at once could still meet the old fault. The exception of the first file is back at 0
  // because the new one does not name it.
  EXPECT_EQ(sim.child().ReadLine(), "faults: delay-ms=0 drop-every=0 exception=0 response=garbage");
  EXPECT_FALSE(ReadRegisters(sim.Address(), 0, 1));

  // Does not mention response, which is enough to end the garbage answers, as ReadFaultFile starts
  // from the defaults each time.
  std::ofstream(path) << "delay-ms=0\n";
  sim.child().Signal(SIGHUP);
  EXPECT_EQ(sim.child().ReadLine(), "faults: delay-ms=0 drop-every=0 exception=0 response=none");
  Result<Bytes> healthy = ReadRegisters(sim.Address(), 0, 1);
  EXPECT_TRUE(healthy) << healthy.error().Text();
  std::filesystem::remove(path);
}

TEST_F(ModbusSimTest, ServesOnlyTheUnitItIsGiven) {
  Simulator sim({"--port", "0", "--unit", "7"});
  EXPECT_TRUE(ReadRegisters(sim.Address(), 0, 1, 7));
  // A unit that is not served gets an exception answer rather than silence, so this fails with
  // exception 11 and not with a time-out.
  Result<Bytes> other = ReadRegisters(sim.Address(), 0, 1, 1);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(),
            "modbus: exception '11' (gateway target device failed to respond), function '3'");
}

TEST_F(ModbusSimTest, StopsCleanlyOnSignalsAndSumsItsDevicesConnections) {
  for (const int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    Simulator sim({"--port", "0", "--devices", "2"});
    // Connections open at the end, each answered once so that its device has taken it.
    std::vector<std::unique_ptr<ClientHandler>> clients;
    // One connection to device 0 and two to device 1, so neither device alone can account for the
    // 3 expected below.
    for (const std::size_t device : {0, 1, 1}) {
      clients.push_back(
          std::make_unique<ClientHandler>(io_.executor(), MakeConfig(sim.Address(device))));
      ASSERT_TRUE(clients.back()->RunSync(Background(), clients.back()->ReadCoils(0, 1)));
    }
    sim.child().Signal(signal);
    // Read in the order HandleSignals prints them. Each client sent one request and waited for its
    // answer, hence no overlap and a peak of 1.
    EXPECT_EQ(sim.child().ReadLine(), "connections: 3 accepted, 0 refused");
    EXPECT_EQ(sim.child().ReadLine(), "requests sent before the previous answer: 0");
    EXPECT_EQ(sim.child().ReadLine(), "most requests unanswered at once: 1");
    // 0 and not -1: the sim handled the signal and left through the end of main, instead of being
    // ended by it.
    EXPECT_EQ(sim.child().Wait(), 0);
  }
}

// A device behind a transparent converter: RTU frames, every third answer's CRC spoiled, which
// fails that read alone on the same connection.
TEST_F(ModbusSimTest, ServesRtuFramesAndSpoilsTheCrcAsAsked) {
  Simulator sim({"--port", "0", "--framing", "rtu", "--bad-crc-every", "3"});
  ClientConfig config = MakeConfig(sim.Address());
  // Both ends must use the same framing, and MakeConfig leaves the client's default, with which
  // the other tests talk to a sim in tcp framing.
  config.framing = modbus::Framing::kRtu;
  ClientHandler client(io_.executor(), config);
  std::vector<bool> read;
  // Six reads reach the fault twice, and the fourth shows that the count goes on and that an
  // answer after a bad CRC is read correctly again.
  for (int i = 0; i < 6; ++i) {
    Result<Bytes> got = client.RunSync(Background(), client.ReadCoils(0, 1));
    read.push_back(got.has_value());
    if (!got) {
      EXPECT_EQ(got.error(), modbus::ErrBadCrc);
    }
  }
  EXPECT_EQ(read, (std::vector<bool>{true, true, false, true, true, false}));
  sim.child().Signal(SIGTERM);
  // A client that reconnected after the first bad CRC would make this 2.
  EXPECT_EQ(sim.child().ReadLine(), "connections: 1 accepted, 0 refused");
}

// Answered concurrently, several requests are unanswered at once, and the last line says how
// many at the most.
TEST_F(ModbusSimTest, AnswersConcurrentlyAndReportsTheMostUnanswered) {
  Simulator sim({"--port", "0", "--concurrent", "--delay-ms", "50"});
  ClientHandler client(io_.executor(), MakeConfig(sim.Address()));
  std::vector<modbus::Request> reads(6,
                                     modbus::ReadRequest(modbus::FunctionCode::kReadCoils, 0, 1));
  // Three of the six reads may be on the wire at once, and each answer is held back for 50 ms, so
  // the window is full before the first answer comes: the peak is 3, not 6.
  const std::vector<Result<Bytes>> read = io_.Run(client.ReadPipelined(reads, 3));
  for (const Result<Bytes>& one : read) EXPECT_TRUE(one) << one.error().Text();
  sim.child().Signal(SIGTERM);
  EXPECT_EQ(sim.child().ReadLine(), "connections: 1 accepted, 0 refused");
  // Stays 0 although the requests were pipelined; with --concurrent that shows in the next line
  // instead.
  EXPECT_EQ(sim.child().ReadLine(), "requests sent before the previous answer: 0");
  EXPECT_EQ(sim.child().ReadLine(), "most requests unanswered at once: 3");
}

// A read of one holding register of `unit`, numbered by unit so that answers cannot be mixed up.
Adu ReadRegisterOf(std::uint8_t unit, std::uint8_t address) {
  // The PDU is function 3, a two-byte address and a two-byte count of 1: address 1 gives 03 00 01
  // 00 01. The high address byte is fixed at 0, so registers 0 to 255 can be asked for.
  return Adu{
      .transactionId = unit, .protocolId = 0, .unitId = unit, .pdu = {0x03, 0, address, 0, 1}};
}

// The answer's PDU: the register's value, or exception 11 (gateway target device failed to
// respond) for nullopt.
Bytes RegisterAnswer(std::optional<std::uint16_t> value) {
  // An exception answer carries the function code with its top bit set, 0x03 + 0x80 = 0x83, and
  // then the exception code, 11 = 0x0B.
  if (!value) return {0x83, 0x0B};
  // 0x02 is the number of data bytes that follow: the value 42 gives 03 02 00 2A.
  return {0x03, 0x02, static_cast<std::uint8_t>(*value >> 8), static_cast<std::uint8_t>(*value)};
}

TEST_F(ModbusSimTest, UnitsBehindOneAddressWithOneConnection) {
  Simulator sim({"--port", "0", "--units", "1-3", "--max-connections", "1"});
  // Takes the one connection the sim allows, so all requests up to the end of the test have to go
  // through it.
  RawConnection first(sim.ports().front());
  const auto holdingRegister = [&](std::uint8_t unit, std::uint8_t address) {
    std::optional<Adu> response = first.RoundTrip(ReadRegisterOf(unit, address));
    // A lambda that returns a value cannot use ASSERT, so a closed connection throws and ends the
    // test here rather than dereferencing an empty response.
    if (!response) throw std::runtime_error("the served connection was closed");
    return response->pdu;
  };
  struct Row {
    std::uint8_t unit;
    std::optional<std::uint16_t> register1;  // nullopt: no such unit
  };
  // 0 and 4 are the ids next to the range on either side.
  const std::vector<Row> rows = {{1, 1}, {2, 2}, {3, 3}, {0, std::nullopt}, {4, std::nullopt}};
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.unit));
    EXPECT_EQ(holdingRegister(row.unit, 1), RegisterAnswer(row.register1));
  }

  // Each unit has its own tables: a write to one leaves the others as they were.
  const Bytes write = {0x06, 0x00, 0x01, 0x00, 0x2A};  // holding register 1 = 42
  std::optional<Adu> written =
      first.RoundTrip(Adu{.transactionId = 9, .protocolId = 0, .unitId = 2, .pdu = write});
  ASSERT_TRUE(written);
  // A successful write of a single register is answered with an echo of the request.
  EXPECT_EQ(written->pdu, write);
  EXPECT_EQ(holdingRegister(1, 1), RegisterAnswer(1));
  EXPECT_EQ(holdingRegister(2, 1), RegisterAnswer(42));
  EXPECT_EQ(holdingRegister(3, 1), RegisterAnswer(3));
  // ... and the live values: the counter in holding register 0 moves on every unit.
  EXPECT_TRUE(WaitUntil([&] {
    // Register 0 is 0 until the first tick, and all three units must have moved in the same round
    // of polling.
    return holdingRegister(1, 0) != RegisterAnswer(0) &&
           holdingRegister(2, 0) != RegisterAnswer(0) && holdingRegister(3, 0) != RegisterAnswer(0);
  }));

  // A second connection is accepted and closed at once; the first goes on being served.
  RawConnection second(sim.ports().front());
  // The refusal shows as a round trip without an answer. The sim closes this connection by itself,
  // so the limit still leaves the first one in place.
  EXPECT_FALSE(second.RoundTrip(ReadRegisterOf(1, 1)));
  EXPECT_EQ(holdingRegister(3, 1), RegisterAnswer(3));

  sim.child().Signal(SIGTERM);
  // The second connection counts as refused only, although it was opened before being closed.
  EXPECT_EQ(sim.child().ReadLine(), "connections: 1 accepted, 1 refused");
  EXPECT_EQ(sim.child().Wait(), 0);
}

TEST_F(ModbusSimTest, UnitsTakeOneIdOrARange) {
  struct Row {
    std::string units;
    std::vector<std::pair<std::uint8_t, std::optional<std::uint16_t>>> registers1;
  };
  // Each row also asks for a neighbour outside its units. 254-255 reaches the highest id, where a
  // loop with an 8-bit counter would not end, and in 0-1 unit 0 answers with the value 0, which
  // must not be mistaken for exception 11.
  const std::vector<Row> rows = {
      {"5", {{4, std::nullopt}, {5, 5}, {6, std::nullopt}}},
      {"254-255", {{253, std::nullopt}, {254, 254}, {255, 255}}},
      {"0-1", {{0, 0}, {1, 1}, {2, std::nullopt}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.units);
    Simulator sim({"--port", "0", "--units", row.units});
    RawConnection connection(sim.ports().front());
    for (const auto& [unit, register1] : row.registers1) {
      SCOPED_TRACE(static_cast<int>(unit));
      std::optional<Adu> response = connection.RoundTrip(ReadRegisterOf(unit, 1));
      ASSERT_TRUE(response);
      EXPECT_EQ(response->pdu, RegisterAnswer(register1));
    }
  }
}

TEST_F(ModbusSimTest, ServesThousandsOfConnectionsFromItsOwnDescriptorLimit) {
  constexpr int kConnections = 1500;
  // Optional, so that the sim can be started inside the block below and still be used after it.
  std::optional<Simulator> sim;
  {
    // The simulator starts with the common soft limit of 1024 and must raise its own.
    base::testing::ScopedOpenFileLimit low(1024);
    ASSERT_TRUE(low.Applied());
    // The sim can raise its soft limit no further than the hard one. The extra 200 is room for
    // descriptors other than the connections.
    if (low.Saved().rlim_max < kConnections + 200) {
      GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << low.Saved().rlim_max << " is too low";
    }
    // A child inherits the limits in force when it starts, so this must happen before low goes out
    // of scope.
    sim.emplace(std::vector<std::string>{"--port", "0"});
  }
  // This side holds the clients' ends.
  base::testing::ScopedOpenFileLimit raised(RLIM_INFINITY);
  ASSERT_TRUE(raised.Applied());

  std::vector<std::unique_ptr<ClientHandler>> clients;
  std::vector<std::future<Error>> connected;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<ClientHandler>(io_.executor(), MakeConfig(sim->Address())));
    // Connects are all started before the first is awaited, and clients keeps the connections open
    // together until the end, which takes the sim past 1024 descriptors.
    connected.push_back(asio::co_spawn(io_.io(), clients.back()->Connect(), asio::use_future));
  }
  for (auto& result : connected) ASSERT_FALSE(result.get());
  std::vector<std::future<Result<Bytes>>> reads;
  for (auto& client : clients) {
    // The reads are what prove the point: a connect can succeed in the listen backlog before the
    // sim has accepted it, but an answer needs a descriptor on its side.
    reads.push_back(asio::co_spawn(io_.io(), client->ReadCoils(100, 8), asio::use_future));
  }
  for (auto& read : reads) {
    Result<Bytes> result = read.get();
    ASSERT_TRUE(result) << result.error().Text();
    // Eight coils are packed into one byte, here coils 100 to 107, all still off.
    EXPECT_EQ(*result, Bytes{0});
  }
}

#ifdef MBPOLL_PROGRAM
TEST_F(ModbusSimTest, MbpollReadsAndWrites) {
  Simulator sim({"--port", "0"});
  const std::string port = std::to_string(sim.ports().front());
  const auto mbpoll = [&](std::vector<std::string> args) {
    // -0 makes references count from 0, so that 10 means address 10 as it does for our client, and
    // -1 polls once, without which a read would go on and RunToEnd would wait in vain.
    std::vector<std::string> all = {"-m", "tcp", "-p", port, "-a", "1", "-0", "-1"};
    all.insert(all.end(), args.begin(), args.end());
    return RunToEnd(MBPOLL_PROGRAM, all);
  };
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // expected in mbpoll's output
  };
  // The rows run in this order against one sim, and the rows that read registers or coils expect
  // what earlier rows wrote. The read-only tables are read from addresses past the live ones:
  // discrete input 0 and input registers 0 and 1 change over time.
  const std::vector<Row> rows = {
      {"write a register", {"-t", "4", "-r", "10", "127.0.0.1", "1234"}, {"Written 1 references"}},
      {"write registers", {"-t", "4", "-r", "11", "127.0.0.1", "5", "6"}, {"Written 2 references"}},
      {"read registers",
       {"-t", "4", "-r", "10", "-c", "3", "127.0.0.1"},
       {"[10]: \t1234", "[11]: \t5", "[12]: \t6"}},
      {"write a coil", {"-t", "0", "-r", "5", "127.0.0.1", "1"}, {"Written 1 references"}},
      {"write coils", {"-t", "0", "-r", "6", "127.0.0.1", "0", "1"}, {"Written 2 references"}},
      {"read coils",
       {"-t", "0", "-r", "5", "-c", "3", "127.0.0.1"},
       {"[5]: \t1", "[6]: \t0", "[7]: \t1"}},
      {"read discrete inputs",
       {"-t", "1", "-r", "1", "-c", "2", "127.0.0.1"},
       {"[1]: \t0", "[2]: \t0"}},
      {"read input registers", {"-t", "3", "-r", "5", "-c", "1", "127.0.0.1"}, {"[5]: \t0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Finished run = mbpoll(row.args);
    EXPECT_EQ(run.status, 0) << run.output;
    for (const std::string& line : row.lines) {
      EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
  }
  // Reads with our own client what mbpoll wrote, so the two are checked against each other: 1234
  // is 0x04D2, sent as 04 D2.
  Result<Bytes> registers = ReadRegisters(sim.Address(), 10, 3);
  ASSERT_TRUE(registers) << registers.error().Text();
  EXPECT_EQ(*registers, (Bytes{0x04, 0xD2, 0, 5, 0, 6}));
}
#else
// Without mbpoll the run still lists the test, as skipped and with the reason. It sits in the
// plain suite, as it needs no fixture.
TEST(ModbusSim, MbpollReadsAndWrites) {
  GTEST_SKIP() << "mbpoll was not found when the build was configured";
}
#endif

}  // namespace
}  // namespace modbus
