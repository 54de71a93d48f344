// Error and Result: emptiness, identity, formatting.
#include "base/error.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base {
namespace {

// Copies share this one detail object, and equality compares that pointer.
const Error ErrFixed = Error::New("not found");

TEST(Error, EmptyMeansSuccess) {
  Error success;
  EXPECT_FALSE(success);
  EXPECT_EQ(success.Text(), "");
  EXPECT_EQ(fmt::format("{}", success), "<nil>");
  // Both hold a null pointer, so all successes are equal.
  EXPECT_EQ(success, Error());
}

TEST(Error, SameTextIsNotTheSameError) {
  const Error copy = ErrFixed;
  EXPECT_EQ(copy, ErrFixed);
  // New allocates another detail object on each call, so equal texts still compare unequal.
  EXPECT_NE(Error::New("not found"), ErrFixed);
  EXPECT_NE(Error::New("x"), Error::New("x"));
}

TEST(Error, FormatFillsPlaceholders) {
  // The inner error is printed by the fmt::formatter specialization, so errors nest without
  // calling Text().
  const Error err = Error::Format("agent configuration error: {}", Error::New("missing agent id"));
  EXPECT_EQ(err.Text(), "agent configuration error: missing agent id");
  EXPECT_EQ(fmt::format("[{}]", err), "[agent configuration error: missing agent id]");
}

TEST(Error, ResultCarriesValueOrError) {
  // The return type is spelled out because the two returns have different types.
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Fail(ErrFixed);
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  // Identity survives the trip through Result, so callers can still compare with fixed errors.
  EXPECT_EQ(half(3).error(), ErrFixed);
}

}  // namespace
}  // namespace base
