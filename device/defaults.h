// Fixed error values of the device package. Each is created once at start-up and returned
// unchanged, so callers test for them by identity (`err == device::ErrInvalidQuantity`).
#pragma once

#include "agentkit/constants/error.h"

namespace device {

// A property name that is not an item location such as AO:100:32.
extern const agentkit::Error ErrInvalidItemAddr;
extern const agentkit::Error ErrInvalidMemArea;
extern const agentkit::Error ErrInvalidMemStartAddr;
extern const agentkit::Error ErrInvalidQuantity;

}  // namespace device
