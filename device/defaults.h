// Fixed error values of the device package. Each is created once at start-up and returned
// unchanged, so callers test for them by identity (`err == device::ErrInvalidQuantity`).
#pragma once

#include "base/error.h"

namespace device {

// A property name that is not an item location such as AO:100:32.
extern const base::Error ErrInvalidItemAddr;
extern const base::Error ErrInvalidMemArea;
extern const base::Error ErrInvalidMemStartAddr;
extern const base::Error ErrInvalidQuantity;
// A bit of a location that is not one of the 16 of a holding or input register.
extern const base::Error ErrInvalidBit;

}  // namespace device
