/*
 * Tests the text and snapshot behaviour of the error aggregate and the rounding of the millisecond
 * clock. The aggregate tests append errors and then read the listing either from the aggregate
 * itself or from the error that Return() makes of it, since both must give the same format. The
 * clock test replaces the process clock inside a block and checks that the wall clock is back
 * afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "agentkit/utils/errors.h"
#include "agentkit/utils/timer.h"

namespace agentkit::utils {
namespace {

std::string ListingOf(const std::vector<std::string>& texts) {
  auto aggregate = NewMultiError();
  for (const auto& text : texts) aggregate->Append(base::Error::New(text));
  return aggregate->Return().Text();
}

TEST(MultiError, ListingIsNumberedAndSortedByText) {
  struct Row {
    std::vector<std::string> texts;
    std::string listing;
  };
  // A single error keeps its bare text, without header or number. The last row shows that upper
  // case sorts before lower case and that duplicates are kept.
  const std::vector<Row> rows = {
      {{"only"}, "only"},
      {{"b", "a"}, "2 Errors:\n 1: a\n 2: b"},
      {{"b", "a", "d"}, "3 Errors:\n 1: a\n 2: b\n 3: d"},
      {{"same", "Same", "same"}, "3 Errors:\n 1: Same\n 2: same\n 3: same"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.listing);
    EXPECT_EQ(ListingOf(row.texts), row.listing);
  }
}

TEST(MultiError, PositionsWidenPastNineAndNinetyNine) {
  auto aggregate = NewMultiError();
  // Zero-padded texts sort in numeric order, so position 9 must hold e008 and position 100 must
  // hold e099.
  for (int i = 0; i < 100; ++i) aggregate->Append(base::Error::Format("e{:03}", i));
  const std::string text = aggregate->Text();
  EXPECT_EQ(text.substr(0, 12), "100 Errors:\n");
  // Positions are padded to two characters, so 9 gets a leading space; 100 simply takes a third.
  EXPECT_NE(text.find("\n 9: e008\n10: e009\n"), std::string::npos);
  EXPECT_NE(text.find("\n99: e098\n100: e099"), std::string::npos);
  // The listing ends with the last error's text, without a closing line break.
  EXPECT_EQ(text.back(), '9');
}

TEST(MultiError, AbsentErrorsAreSkipped) {
  auto aggregate = NewMultiError();
  aggregate->Append({base::Error(), base::Error()});
  EXPECT_TRUE(aggregate->Empty());
  // With nothing collected the result is success, not an error with an empty text.
  EXPECT_FALSE(aggregate->Return());
  EXPECT_EQ(aggregate->Text(), "");
}

TEST(MultiError, ReturnedErrorIsASnapshot) {
  auto aggregate = NewMultiError();
  const base::Error first = base::Error::New("first");
  aggregate->Append(first);
  const base::Error returned = aggregate->Return();
  aggregate->Append(base::Error::New("second"));

  EXPECT_EQ(returned.Text(), "first");
  ASSERT_NE(returned.As<MultiError>(), nullptr);
  // The snapshot still holds the very error appended before Return(), and the later one is missing
  // from it.
  EXPECT_EQ(returned.As<MultiError>()->Errors(), std::vector<base::Error>{first});
  EXPECT_EQ(aggregate->Text(), "2 Errors:\n 1: first\n 2: second");
}

TEST(UnixMilli, DropsTheRemainder) {
  {
    ClockOverride clock([] { return TimePoint(std::chrono::nanoseconds(1'999'999'999)); });
    EXPECT_EQ(UnixMilli(), 1999);
  }
  // The override ended with the block; were it still active, this would read 1999.
  EXPECT_GT(UnixMilli(), 1'700'000'000'000);
}

}  // namespace
}  // namespace agentkit::utils
