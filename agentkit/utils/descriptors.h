// The process's open-file limit: every device connection takes a descriptor, and Linux's usual
// soft limit of 1024 is far below what an agent with thousands of devices needs.
#pragma once

#include <cstdint>

namespace agentkit::utils {

// Raises the soft limit to the hard limit; returns the soft limit in force afterwards.
std::uint64_t RaiseOpenFileLimit();
// The soft limit in force.
std::uint64_t OpenFileLimit();

}  // namespace agentkit::utils
