// /proc parsing for process accounting.
#include "bench/proc_stats.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace bench {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// utime and stime in clock ticks. The command name may contain spaces and parentheses, so
// fields are counted from the last ')'.
Result<double> CpuOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  // The whole file is read character by character, whitespace included, because a command name may
  // itself hold a newline and a line-wise read would stop there. A file that did not open leaves
  // the string empty.
  const std::string stat{std::istreambuf_iterator<char>(file), {}};
  const std::size_t close = stat.rfind(')');
  if (!file.is_open() || close == std::string::npos) {
    return Fail(Error::Format("cannot read /proc/{}/stat", pid));
  }
  std::istringstream fields(stat.substr(close + 1));
  const std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
  // Fields 14 and 15 of the line; the first after ')' is field 3.
  constexpr std::size_t kUtime = 14 - 3;
  // values[0] is the state letter, field 3, so utime is values[11] and stime values[12].
  constexpr std::size_t kStime = 15 - 3;
  // kStime is the larger index, so this one check covers both accesses below.
  if (values.size() <= kStime) return Fail(Error::Format("short /proc/{}/stat", pid));
  const double ticks = std::stod(values[kUtime]) + std::stod(values[kStime]);
  // With 100 ticks per second, 250 ticks become 2.5 s.
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

// Reads stat, status and fd one after the other, so the figures lie close together in time but are
// not one atomic snapshot. Failure to read one of the three fails the whole sample.
Result<ProcessSample> SampleProcess(pid_t pid) {
  ProcessSample sample;
  const auto cpu = CpuOf(pid);
  if (!cpu) return Fail(cpu.error());
  sample.cpuSeconds = *cpu;

  const std::string root = "/proc/" + std::to_string(pid);
  std::ifstream status(root + "/status");
  if (!status) return Fail(Error::Format("cannot read {}/status", root));
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key;
    long value = 0;
    // On lines whose second word is not a number the extraction fails, which affects only this
    // line's own stream. A key missing from the file leaves its field at 0.
    fields >> key >> value;
    // The kernel gives these sizes in kB, so 20480 becomes 20 MiB.
    if (key == "VmRSS:") sample.rssMiB = static_cast<double>(value) / 1024;
    if (key == "RssAnon:") sample.rssAnonMiB = static_cast<double>(value) / 1024;
    if (key == "VmHWM:") sample.peakRssMiB = static_cast<double>(value) / 1024;
    if (key == "Threads:") sample.threads = value;
  }

  std::error_code error;
  // The error_code overloads keep a process that exits meanwhile from throwing. A failed open or
  // increment ends the loop, and the check after it tells that from a complete listing.
  for (std::filesystem::directory_iterator entry(root + "/fd", error), end; !error && entry != end;
       entry.increment(error)) {
    ++sample.descriptors;
  }
  if (error) return Fail(Error::Format("cannot list {}/fd: {}", root, error.message()));
  return sample;
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (const pid_t pid : pids) total += CpuOf(pid).value_or(0.0);
  return total;
}

double LoadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = 0;
  file >> load;
  return load;
}

}  // namespace bench
