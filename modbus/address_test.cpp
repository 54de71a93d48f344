/*
 * Runs a table of addresses through SplitHostPort and compares either the parts or the whole error
 * text. Accepted parts then go to IsIpLiteral, so both functions are checked on the same rows.
 */
#include "modbus/address.h"

#include <gtest/gtest.h>

#include <optional>

namespace modbus {
namespace {

TEST(SplitHostPort, PartsOrTheError) {
  struct Row {
    const char* address;
    std::optional<HostPort> parts;  // nothing: refused
    // Compared only for accepted rows; a refused address has no parts to test.
    bool ipLiteral = false;
  };
  // Port -5 is accepted because the parser checks no range, while "+-5" is refused for its two
  // signs.
  const Row rows[] = {
      {"10.0.0.5:502", HostPort{"10.0.0.5", false, 502}, true},
      {"[::1]:1502", HostPort{"::1", true, 1502}, true},
      {"plc.local:502", HostPort{"plc.local", false, 502}, false},
      {"10.0.0.5:+502", HostPort{"10.0.0.5", false, 502}, true},
      {"10.0.0.5:-5", HostPort{"10.0.0.5", false, -5}, true},
      {"[10.0.0.5]:502", HostPort{"10.0.0.5", true, 502}, false},  // brackets are for IPv6
      {"::1:502", std::nullopt},                                   // IPv6 without brackets
      {"10.0.0.5", std::nullopt},
      {"10.0.0.5:", std::nullopt},
      {":502", std::nullopt},
      {"10.0.0.5:50x", std::nullopt},
      {"10.0.0.5:+-5", std::nullopt},
      {"[::1]502", std::nullopt},
      {"[::1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    // Names the row's address in a failure, since all rows share the same assertions.
    SCOPED_TRACE(row.address);
    const auto parts = SplitHostPort(row.address);
    if (!row.parts) {
      // An assertion that ends the test, because error() is read next and needs a failed result.
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().Text(),
                std::string("modbus: invalid address '") + row.address + "', want host:port");
      continue;
    }
    // Ends the test before the parts of a failed result are dereferenced; the remaining rows are
    // then not run.
    ASSERT_TRUE(parts) << parts.error().Text();
    EXPECT_EQ(parts->host, row.parts->host);
    EXPECT_EQ(parts->bracketed, row.parts->bracketed);
    EXPECT_EQ(parts->port, row.parts->port);
    EXPECT_EQ(IsIpLiteral(*parts), row.ipLiteral);
  }
}

}  // namespace
}  // namespace modbus
