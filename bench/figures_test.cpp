/*
 * Checks Percentile on unsorted input at both ends and between ranks, then on one value and on
 * none.
 */
#include "bench/figures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace bench {
namespace {

TEST(Percentile, InterpolatesBetweenTheNearestRanks) {
  const std::vector<double> unsorted = {40, 10, 30, 20};
  struct Case {
    double fraction;
    double expected;
  };
  // 0.9 gives rank 2.7: 30 plus 0.7 of 10.
  for (const Case c : {Case{0, 10}, Case{0.5, 25}, Case{0.9, 37}, Case{1, 40}}) {
    SCOPED_TRACE(c.fraction);
    EXPECT_DOUBLE_EQ(Percentile(unsorted, c.fraction), c.expected);
  }
  EXPECT_DOUBLE_EQ(Percentile({7}, 0.99), 7);
  EXPECT_TRUE(std::isnan(Percentile({}, 0.5)));
}

}  // namespace
}  // namespace bench
