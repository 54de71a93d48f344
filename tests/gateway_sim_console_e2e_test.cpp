// Commissioning as a user does it, with the real binaries: gateway-sim plays the commissioning
// scenario with --table, the agent polls a simulated device, and a line typed on gateway-sim's
// standard input writes a register through the agent.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "modbus/simulated_device.h"
#include "tests/support/process.h"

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

TEST(GatewaySimConsole, TypedWriteReachesTheDeviceAndTheTableShowsIt) {
  SimulatedDevice device;
  const auto device_port = device.Address().substr(device.Address().rfind(':') + 1);
  TypedInput input;
  ASSERT_TRUE(input.Ready());

  tests::ChildProcess gateway(
      "/bin/sh",
      {.args = {"-c", R"(exec "$0" "$@" < "$TYPED")", GATEWAY_SIM_BINARY, "--listen", "127.0.0.1:0",
                "--table", "--scenario", COMMISSION_SCENARIO, "--var", "port=" + device_port},
       .env = {{"TYPED", input.Path()}},
       .workingDirectory = ""});
  ASSERT_TRUE(gateway.WaitForOutput("gateway-sim listening on ")) << gateway.Err();
  std::smatch listening;
  const auto first_line = gateway.Out();
  ASSERT_TRUE(std::regex_search(first_line, listening,
                                std::regex("listening on (127\\.0\\.0\\.1:[0-9]+)")));
  tests::ChildProcess agent(MODBUS_TCP_BINARY, {.args = {},
                                                .env = {{"MODBUS_ID", "commissioning"},
                                                        {"MODBUS_TOKEN", "x"},
                                                        {"MODBUS_GATEWAY", listening[1].str()}},
                                                .workingDirectory = ""});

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

  // The end of the input leaves the gateway running: new tables keep coming.
  input.Close();
  const auto closed_at = gateway.Out().size();
  EXPECT_TRUE(gateway.WaitForOutputMatching(
      [&](const std::string& out) {
        return out.find("gateway-sim on ", closed_at) != std::string::npos;
      },
      kWait));

  const auto tables = Tables(gateway.Out());
  ASSERT_FALSE(tables.empty());
  EXPECT_THAT(tables.back(), HasSubstr(online));
  EXPECT_TRUE(std::regex_search(tables.back(), std::regex("\n  AO:1 +uint16 +42 ")))
      << tables.back();
  EXPECT_EQ(gateway.Out().find('\x1b'), std::string::npos) << "escape codes in a pipe";

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(), 0) << gateway.Err();
  EXPECT_THAT(gateway.Out(), HasSubstr("scenario: all "));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
}

}  // namespace
