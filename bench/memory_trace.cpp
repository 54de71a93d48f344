// Sampling a process's memory in the background, and medians over windows of the samples.
#include "bench/memory_trace.h"

#include <condition_variable>

#include "bench/figures.h"
#include "bench/proc_stats.h"

namespace bench {

std::optional<MemoryMedian> MedianOf(const std::vector<MemorySample>& samples,
                                     std::chrono::steady_clock::time_point from,
                                     std::chrono::steady_clock::time_point to) {
  std::vector<double> rss;
  std::vector<double> anon;
  for (const MemorySample& sample : samples) {
    // The window is half-open, so a sample on the border of two adjacent windows counts only in
    // the later one.
    if (sample.at < from || sample.at >= to) continue;
    rss.push_back(sample.rssMiB);
    anon.push_back(sample.rssAnonMiB);
  }
  if (rss.empty()) return std::nullopt;
  // Taken before the vectors are moved from; the initialisers below run left to right, so
  // rss.size() there would come too late.
  const std::size_t count = rss.size();
  return MemoryMedian{Percentile(std::move(rss), 0.5), Percentile(std::move(anon), 0.5), count};
}

MemoryTrace::MemoryTrace(pid_t pid)
    : pid_(pid), thread_([this](std::stop_token stop) { Sample(stop); }) {}

std::optional<MemoryMedian> MemoryTrace::Median(std::chrono::steady_clock::time_point from,
                                                std::chrono::steady_clock::time_point to) const {
  std::lock_guard lock(mu_);
  return MedianOf(samples_, from, to);
}

// A sample that fails is skipped, not stored as zero, which would pull the median down.
void MemoryTrace::Sample(std::stop_token stop) {
  std::mutex sleeping;
  std::condition_variable_any wake;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    if (const auto sample = SampleProcess(pid_)) {
      std::lock_guard lock(mu_);
      samples_.push_back({std::chrono::steady_clock::now(), sample->rssMiB, sample->rssAnonMiB});
    }
    // Counted from the previous deadline, so sampling time doesn't add up: after 0.2 s of work the
    // wait is 0.8 s.
    next += std::chrono::seconds(1);
    std::unique_lock lock(sleeping);
    // The predicate is never true, so only the deadline or a stop request, as from the jthread's
    // destructor, ends the wait.
    wake.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace bench
