/*
 * Checks that the fixed errors are present, carry their exact texts and differ from one another.
 * One table pairs the values with their texts and a single loop does the checking, so a further
 * error is covered as soon as it has a row.
 */
#include "agentkit/utils/fixed_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace agentkit::utils {
namespace {

TEST(FixedErrors, TextsAndDistinctness) {
  const std::vector<std::pair<base::Error, std::string>> table = {
      {ErrNotFound, "not found"},
      {ErrNotSupported, "not supported"},
      {ErrInvalidAddress, "invalid endpoint address"},
      {ErrInvalidValue, "invalid value"},
      {ErrTimedOut, "took too long"},
      {ErrConfigNotFound, "configuration not found"},
      {ErrConfigEmpty, "empty configuration"},
      {ErrMissingId, "missing agent id"},
      {ErrMissingToken, "missing agent token"},
      {ErrMissingType, "missing agent type"},
      {ErrMissingGateway, "missing gateway address"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].second);
    EXPECT_TRUE(table[i].first);
    EXPECT_EQ(table[i].first.Text(), table[i].second);
    // Starting at i + 1 compares each pair once, which is 55 comparisons for the 11 rows.
    for (size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].first, table[j].first);
  }
}

}  // namespace
}  // namespace agentkit::utils
