/*
 * Checks the loopback decision over a table of address forms, and the credentials chosen without a
 * CA file or with one that cannot be read. No connection is made.
 */
#include "agentkit/link/credentials.h"

#include <gtest/gtest.h>

namespace agentkit::link {
namespace {

TEST(IsLoopbackAddress, OnlyThisMachine) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"127.0.0.1:9090", true},
      {"127.8.9.10:1", true},
      {"localhost:9090", true},
      {"[::1]:9090", true},
      {"10.0.0.5:9090", false},
      {"128.0.0.1:9090", false},
      {"gateway.local:9090", false},
      {"[2001:db8::1]:9090", false},
      {"[::ffff:10.0.0.1]:1", false},
      {"dns:///127.0.0.1:9090", true},
      {"ipv4:127.0.0.1:1,127.0.0.2:2", true},
      {"ipv4:127.0.0.1:1,10.0.0.5:2", false},
      {"unix:///run/gateway.sock", true},
      {"dns:///gateway.local:9090", false},
  };
  for (const auto& [address, loopback] : rows) {
    EXPECT_EQ(IsLoopbackAddress(address), loopback) << address;
  }
}

TEST(ChannelCredentialsFor, PlaintextWithoutACaFileAndClearErrorsForUnusableFiles) {
  config::Config config;
  const auto plaintext = ChannelCredentialsFor(config);
  ASSERT_TRUE(plaintext);
  EXPECT_NE(*plaintext, nullptr);

  // The error has to name the role of the file, its path and the system's reason.
  config.caFile = "/nonexistent/ca.pem";
  const auto missing = ChannelCredentialsFor(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "cannot read the TLS CA /nonexistent/ca.pem: No such file or directory");
}

}  // namespace
}  // namespace agentkit::link
