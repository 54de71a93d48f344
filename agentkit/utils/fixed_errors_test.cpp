#include "agentkit/utils/fixed_errors.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace agentkit::utils {
namespace {

TEST(FixedErrors, TextsAndDistinctness) {
  const std::vector<std::pair<base::Error, std::string>> table = {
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
    for (size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].first, table[j].first);
  }
}

}  // namespace
}  // namespace agentkit::utils
