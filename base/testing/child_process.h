// Running the real binaries from end-to-end tests: start a program with a clean environment,
// watch its output as it runs, signal it, and collect its exit status.
//
//   base::testing::ChildProcess agent(MODBUS_TCP_BINARY, {.args = {"--id", "a"}, .env = {...}});
//   ASSERT_TRUE(agent.WaitForOutput("Connecting to the gateway"));
//   agent.Signal(SIGTERM);
//   EXPECT_EQ(agent.Wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::vector<std::string> args;
  // The whole environment of the child: nothing leaks in from the test's own environment.
  std::map<std::string, std::string> env;
  std::string workingDirectory;  // empty: the test's own
  std::string input;             // a file for standard input; empty: /dev/null
};

class ChildProcess {
 public:
  ChildProcess(const std::string& program, const ProcessOptions& options);
  // Kills the child if it still runs. The child is also killed when the thread that made it
  // ends, so make it on the thread that owns it (a test's own thread).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits until standard output contains `text`, at most `timeout`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 30s);
  // Waits until `done` holds for standard output, at most `timeout`.
  bool WaitForOutputMatching(const std::function<bool(const std::string&)>& done,
                             std::chrono::milliseconds timeout = 30s);
  // The same for standard error, where some programs log.
  bool WaitForErrorMatching(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout = 30s);
  void Signal(int signal);
  // The exit status; -1 when killed by a signal or still running at the timeout (then killed).
  int Wait(std::chrono::milliseconds timeout = 30s);

  std::string Out() const;
  std::string Err() const;
  pid_t Pid() const { return pid_; }
  // Whether Wait gave up and killed the child.
  bool TimedOut() const { return timedOut_; }
  // Whether the child closed its output: it has ended, or is about to.
  bool OutputClosed() const;

 private:
  void ReadOutput(int outFd, int errFd);
  bool WaitForMatching(const std::string& stream,
                       const std::function<bool(const std::string&)>& done,
                       std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  bool exited_ = false;
  bool timedOut_ = false;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outputClosed_ = false;
  std::thread reader_;
};

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal or the timeout
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs `program` to completion; a child still running after `timeout` is killed.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options,
                         std::chrono::milliseconds timeout = 30s);

}  // namespace base::testing
