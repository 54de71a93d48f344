/*
 * Pins down how errors behave as values and what the fixed ones say. An error is compared by
 * identity: a copy equals its source, while two errors created from the same text differ. The
 * default error stands for success, and a Result hands back either a value or the very error that
 * was put in. The last test checks the fixed errors against a table of their texts.
 */
#include "agentkit/constants/errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace agentkit::constants {
namespace {

// An empty error converts to false and has no text of its own, but formatting prints "<nil>", so
// that a log line shows something. Two empty errors are equal, unlike two created ones.
TEST(Error, EmptyMeansSuccess) {
  Error success;
  EXPECT_FALSE(success);
  EXPECT_EQ(success.Text(), "");
  EXPECT_EQ(fmt::format("{}", success), "<nil>");
  EXPECT_EQ(success, Error());
}

// This is why the fixed errors must be passed on and never created anew where they are returned.
TEST(Error, SameTextIsNotTheSameError) {
  const Error copy = ErrNotFound;
  EXPECT_EQ(copy, ErrNotFound);
  EXPECT_NE(Error::New("not found"), ErrNotFound);
  EXPECT_NE(Error::New("x"), Error::New("x"));
}

// An Error can be an argument of Format as well as of fmt::format; both insert its text.
TEST(Error, FormatFillsPlaceholders) {
  const Error err = Error::Format("agent configuration error: {}", ErrMissingId);
  EXPECT_EQ(err.Text(), "agent configuration error: missing agent id");
  EXPECT_EQ(fmt::format("[{}]", err), "[agent configuration error: missing agent id]");
}

// 4 gives the value 2 and 3 is refused. Comparing with ErrInvalidValue shows that Fail keeps the
// identity on the way through.
TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2 != 0) return Fail(ErrInvalidValue);
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error(), ErrInvalidValue);
}

// The table is kept by hand: an error added to errors.h is checked only once it has a row here.
TEST(FixedErrors, TextsAndDistinctness) {
  const std::vector<std::pair<Error, std::string>> table = {
      {ErrUnknownDataType, "unknown data type"},
      {ErrNotFound, "not found"},
      {ErrInvalidMessage, "invalid message"},
      {ErrAlreadyExists, "already exists"},
      {ErrWrongVersion, "wrong version"},
      {ErrNotSupported, "not supported"},
      {ErrNotConfigured, "not configured"},
      {ErrInvalidAddress, "invalid endpoint address"},
      {ErrInvalidValue, "invalid value"},
      {ErrTimedOut, "took too long"},
      {ErrConfigNotFound, "configuration not found"},
      {ErrConfigEmpty, "empty configuration"},
      {ErrDeviceNotCreated, "device was not created first"},
      {ErrDeviceNotConnected, "device is not connected"},
      {ErrIdNotFound, "identifier/s not found"},
      {ErrPropDoesNotExist, "property does not exist"},
      {ErrPropDeleteNotAllowed, "property deletion is not allowed for this device"},
      {ErrCacheAlreadyInitialized, "cache was already initialized"},
      {ErrMissingId, "missing agent id"},
      {ErrMissingToken, "missing agent token"},
      {ErrMissingType, "missing agent type"},
      {ErrMissingGateway, "missing gateway address"},
      {ErrMissingCA, "missing CA certificate"},
      {ErrInvalidCertificates, "invalid certificate/s"},
      {ErrAppendingCertificate, "impossible to append the provided certificate"},
      {ErrMissingCommunicationStatus, "missing communication status"},
  };
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].second);
    EXPECT_TRUE(table[i].first);
    EXPECT_EQ(table[i].first.Text(), table[i].second);
    // Starting at i + 1 compares each pair once, 325 pairs for 26 rows.
    for (size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].first, table[j].first);
  }
}

}  // namespace
}  // namespace agentkit::constants
