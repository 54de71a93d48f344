#include "agentkit/metrics/listen_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/held_port.h"

namespace agentkit::metrics {
namespace {

TEST(ListenProblem, SaysWhyAnAddressCannotBeListenedOn) {
  // Bound without listening, as a server that holds its port is.
  base::testing::HeldPort held;
  struct Case {
    std::string host, port, problem;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", std::to_string(held.Port()), "address already in use"},
      {"192.0.2.1", "0", "cannot assign requested address"},
      {"[::1]", std::to_string(held.Port()), ""},  // another family: free
      {"127.0.0.1", "0", ""},
  };
  for (const auto& [host, port, problem] : cases) {
    SCOPED_TRACE(host + ":" + port);
    EXPECT_EQ(ListenProblem(host, port).Text(), problem);
  }
}

}  // namespace
}  // namespace agentkit::metrics
