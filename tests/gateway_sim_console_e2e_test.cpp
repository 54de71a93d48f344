// Commissioning as a user does it, with the real binaries: gateway-sim plays the commissioning
// scenario with --table, the agent polls a simulated device, and a line typed on gateway-sim's
// standard input writes a register through the agent. Without a terminal the table is printed
// only when what it shows changes, and texts show their zero bytes escaped.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "base/testing/child_process.h"
#include "modbus/testing/simulated_device.h"
#include "modbus/testing/test_support.h"

namespace {

using namespace std::chrono_literals;
using modbus::SimulatedDevice;
using modbus::Table;
using ::testing::HasSubstr;

constexpr auto kWait = 30s;

// A FIFO as gateway-sim's standard input: what the test writes is what a user types, and
// closing it is the end of the input.
class TypedInput {
 public:
  TypedInput()
      : path_(std::filesystem::temp_directory_path() /
              ("gateway-sim-input-" + std::to_string(::getpid()))) {
    std::filesystem::remove(path_);
    if (::mkfifo(path_.c_str(), 0600) == 0) {
      // Read-write: opening does not wait for the reader, and the reader's open does not wait.
      fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    }
  }
  ~TypedInput() {
    Close();
    std::filesystem::remove(path_);
  }

  bool Ready() const { return fd_ >= 0; }
  std::string Path() const { return path_.string(); }
  bool Type(const std::string& text) const {
    return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  const std::filesystem::path path_;
  int fd_ = -1;
};

// The tables printed so far, the newest last; each begins with the title line.
std::vector<std::string> Tables(const std::string& out) {
  std::vector<std::string> tables;
  for (auto start = out.find("gateway-sim on "); start != std::string::npos;) {
    const auto next = out.find("gateway-sim on ", start + 1);
    tables.push_back(out.substr(start, next == std::string::npos ? next : next - start));
    start = next;
  }
  return tables;
}

// A table as a reader compares it with the one before: without its clocks (but with the notes'
// times: each note is news) and without the counts, which grow with every value that arrives.
std::string WhatItShows(const std::string& table) {
  static const std::regex clock("([^\n])[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}");
  static const std::regex counts("\ncommands [0-9]+  acks [0-9]+  values [0-9]+  states [0-9]+");
  return std::regex_replace(std::regex_replace(table, clock, "$1T"), counts, "");
}

// The address gateway-sim announced in its first line; empty before that.
std::string ListeningAddress(const base::testing::ChildProcess& gateway) {
  std::smatch listening;
  const auto out = gateway.Out();
  if (!std::regex_search(out, listening, std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)"))) {
    return "";
  }
  return listening[1].str();
}

// The agent, dialling the gateway-sim that has announced its address.
base::testing::ChildProcess StartAgent(const base::testing::ChildProcess& gateway) {
  return base::testing::ChildProcess(MODBUS_TCP_BINARY,
                                     {.args = {},
                                      .env = {{"MODBUS_ID", "commissioning"},
                                              {"MODBUS_TOKEN", "x"},
                                              {"MODBUS_GATEWAY", ListeningAddress(gateway)}},
                                      .workingDirectory = ""});
}

TEST(GatewaySimConsole, TypedWriteReachesTheDeviceAndTheTableShowsIt) {
  SimulatedDevice device;
  const auto device_port = device.Address().substr(device.Address().rfind(':') + 1);
  TypedInput input;
  ASSERT_TRUE(input.Ready());

  base::testing::ChildProcess gateway(
      "/bin/sh",
      {.args = {"-c", R"(exec "$0" "$@" < "$TYPED")", GATEWAY_SIM_BINARY, "--listen", "127.0.0.1:0",
                "--table", "--scenario", COMMISSION_SCENARIO, "--var", "port=" + device_port},
       .env = {{"TYPED", input.Path()}},
       .workingDirectory = ""});
  ASSERT_TRUE(gateway.WaitForOutput("gateway-sim listening on ")) << gateway.Err();
  base::testing::ChildProcess agent = StartAgent(gateway);

  const std::string online =
      "thing 1  \"my device\"  127.0.0.1:" + device_port + " unit 1  online \"Active poll\"";
  ASSERT_TRUE(gateway.WaitForOutput(online, kWait)) << gateway.Out() << agent.Out();

  ASSERT_TRUE(input.Type("write 1 AO:1 42\nwirte 1 AO:1 43\n"));
  const std::string confirmed = "> write thing 1 AO:1 = 42: value  thing 1  AO:1 = 42  (wrote";
  ASSERT_TRUE(gateway.WaitForOutput(confirmed, kWait)) << gateway.Out();
  EXPECT_EQ(device.registers->Get(Table::kHoldingRegisters, 1), 42);
  ASSERT_TRUE(gateway.WaitForOutput(
      R"(> wirte 1 AO:1 43: error: unknown command "wirte" (known: write, action, help))", kWait));
  EXPECT_THAT(gateway.Out(), HasSubstr("> write thing 1 AO:1 = 42: ack #"));

  // The end of the input leaves the gateway running: a change on the device still comes as a
  // new table.
  input.Close();
  // Three polling cycles of unchanged values first: they arrive, and print nothing.
  const auto requests = device.Requests();
  EXPECT_TRUE(modbus::WaitUntil([&] { return device.Requests() >= requests + 12; }, kWait));
  device.registers->Set(Table::kHoldingRegisters, 0, 4321);
  EXPECT_TRUE(gateway.WaitForOutputMatching(
      [&](const std::string& out) {
        const auto tables = Tables(out);
        return !tables.empty() &&
               std::regex_search(tables.back(), std::regex("\n  AO:0 +uint16 +4321 "));
      },
      kWait))
      << gateway.Out();

  const auto tables = Tables(gateway.Out());
  ASSERT_FALSE(tables.empty());
  EXPECT_THAT(tables.back(), HasSubstr(online));
  EXPECT_TRUE(std::regex_search(tables.back(), std::regex("\n  AO:1 +uint16 +42 ")))
      << tables.back();
  EXPECT_EQ(gateway.Out().find('\x1b'), std::string::npos) << "escape codes in a pipe";
  // The device's values stay as they are between the changes above, and arrive every second:
  // none of that may print a table that shows what the one before it showed.
  for (std::size_t i = 1; i < tables.size(); ++i) {
    EXPECT_NE(WhatItShows(tables[i]), WhatItShows(tables[i - 1])) << tables[i];
  }

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0) << gateway.Err();
  EXPECT_THAT(gateway.Out(), HasSubstr("scenario: all "));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

TEST(GatewaySimConsole, TableShowsZeroBytesOfATextEscaped) {
  SimulatedDevice device;
  // "a", a zero byte, "b", then the zero bytes that pad the text to its location.
  device.registers->Set(Table::kHoldingRegisters, 10, 0x6100);
  device.registers->Set(Table::kHoldingRegisters, 11, 0x6200);
  const auto device_port = device.Address().substr(device.Address().rfind(':') + 1);
  const auto scenario = std::filesystem::temp_directory_path() /
                        ("gateway-sim-text-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(scenario) << R"(steps:
  - wait_stream: 60s
  - state: initialize
  - thing: {id: 1, attributes: {name: "text device"}}
  - config: {thing: 1, address: "127.0.0.1:${port}", slaveId: 1, endianness: Big-Endian, rate: 1000}
  - property: {thing: 1, name: "AO:10:48", type: string}
  - state: ready
  - action: {thing: 1, name: connect, id: connect}
    timeout: 30s
  - wait: {state: {thing: 1, status: online}, timeout: 30s}
)";

  base::testing::ChildProcess gateway(GATEWAY_SIM_BINARY,
                                      {.args = {"--listen", "127.0.0.1:0", "--table", "--scenario",
                                                scenario.string(), "--var", "port=" + device_port},
                                       .env = {},
                                       .workingDirectory = ""});
  ASSERT_TRUE(gateway.WaitForOutput("gateway-sim listening on ")) << gateway.Err();
  base::testing::ChildProcess agent = StartAgent(gateway);
  EXPECT_TRUE(gateway.WaitForOutputMatching(
      [](const std::string& out) {
        return std::regex_search(out, std::regex("\n  AO:10:48 +string +a\\\\0b +[0-9:.]+ read\n"));
      },
      kWait))
      << gateway.Out() << agent.Out();
  EXPECT_EQ(gateway.Out().find('\0'), std::string::npos) << "a raw zero byte in the output";

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0) << gateway.Err();
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  std::filesystem::remove(scenario);
}

}  // namespace
