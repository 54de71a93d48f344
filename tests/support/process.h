// Running the real binaries from end-to-end tests: start a program with a clean environment,
// feed nothing to its standard input, and collect its exit status and output.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tests {

struct ProcessOptions {
  std::vector<std::string> args;
  // The whole environment of the child: nothing leaks in from the test's own environment.
  std::map<std::string, std::string> env;
  std::string workingDirectory;  // empty: the test's own
  std::chrono::milliseconds timeout{30'000};
};

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal or the timeout
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs `program` to completion; a child still running at the timeout is killed.
ProcessResult RunProcess(const std::string& program, const ProcessOptions& options);

}  // namespace tests
