// The sanitizer build stops at reads that the sanitizers themselves let pass.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

TEST(CheckedBuild, AnEmptyOptionalReadOrAnIndexOutOfRangeStopsTheProcess) {
#ifndef _GLIBCXX_ASSERTIONS
  GTEST_SKIP() << "the standard library's assertions are on in the sanitizer build only";
#else
  const std::optional<int> none;
  EXPECT_DEATH((void)*none, "_M_is_engaged");
  const std::vector<int> three(3);
  EXPECT_DEATH((void)three[3], "__n < this->size");
#endif
}

}  // namespace
