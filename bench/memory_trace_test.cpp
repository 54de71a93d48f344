#include "bench/memory_trace.h"

#include <gtest/gtest.h>

namespace bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(MemoryMedian, TakesTheMiddleOfTheWindowOnly) {
  const Clock::time_point t0;
  // RSS and RssAnon ordered differently, so that each median is taken on its own.
  const std::vector<MemorySample> samples = {
      {t0 + 0s, 90, 1}, {t0 + 1s, 40, 9}, {t0 + 2s, 60, 3},
      {t0 + 3s, 35, 7}, {t0 + 4s, 38, 5}, {t0 + 5s, 99, 2},
  };
  struct Case {
    Clock::duration from, to;
    std::optional<MemoryMedian> expected;
  };
  const Case cases[] = {
      {1s, 4s, MemoryMedian{40, 7, 3}},  // odd count: the middle, the burst at 0 s outside
      {1s, 5s, MemoryMedian{39, 6, 4}},  // even count: the mean of the middle two
      {3s, 4s, MemoryMedian{35, 7, 1}},  // the end of the window is not in it
      {0s, 6s, MemoryMedian{50, 4, 6}},  // a burst at each end moves it only as one sample
      {6s, 9s, std::nullopt},            // no sample
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::seconds>(c.from).count());
    const auto median = MedianOf(samples, t0 + c.from, t0 + c.to);
    ASSERT_EQ(median.has_value(), c.expected.has_value());
    if (!median) continue;
    EXPECT_DOUBLE_EQ(median->rssMiB, c.expected->rssMiB);
    EXPECT_DOUBLE_EQ(median->rssAnonMiB, c.expected->rssAnonMiB);
    EXPECT_EQ(median->samples, c.expected->samples);
  }
}

}  // namespace
}  // namespace bench
