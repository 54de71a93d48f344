// The driver's descriptor limit: raised to the hard limit before any child starts, so that the
// children inherit it too.
#pragma once

namespace bench {

// Prints a remark when the soft limit cannot be raised.
void RaiseDescriptorLimit();

}  // namespace bench
