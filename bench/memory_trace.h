// MemoryTrace: a process's resident memory sampled once a second for as long as the trace lives,
// and the median over a window of it. A single sample says more about the burst it fell into than
// about the process: an agent whose devices all report at once holds tens of MiB more for a few
// hundred milliseconds.
//
//   MemoryTrace trace(agentPid);
//   ...
//   std::optional<MemoryMedian> settled = trace.Median(since, since + 60s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace bench {

struct MemorySample {
  std::chrono::steady_clock::time_point at;
  double rssMiB = 0;
  double rssAnonMiB = 0;
};

struct MemoryMedian {
  double rssMiB = 0;
  double rssAnonMiB = 0;
  std::size_t samples = 0;
};

// The medians of the samples taken in [from, to), each figure on its own; nothing when there are
// none.
std::optional<MemoryMedian> MedianOf(const std::vector<MemorySample>& samples,
                                     std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to);

class MemoryTrace {
 public:
  explicit MemoryTrace(pid_t pid);

  std::optional<MemoryMedian> Median(std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) const;

 private:
  void Sample(std::stop_token stop);

  const pid_t pid_;
  mutable std::mutex mu_;
  std::vector<MemorySample> samples_;
  std::jthread thread_;  // last: stops and joins before the samples go
};

}  // namespace bench
