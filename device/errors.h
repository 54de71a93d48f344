// The device's fixed error values. Each is created once at start-up and returned unchanged, so
// callers test for them by identity (`err == device::ErrInvalidQuantity`).
#pragma once

#include "base/error.h"

namespace device {

// Property names.
// A property name that is not an item location such as AO:100:32.
extern const base::Error ErrInvalidItemAddr;
extern const base::Error ErrInvalidMemArea;
extern const base::Error ErrInvalidMemStartAddr;
extern const base::Error ErrInvalidQuantity;
// A bit of a location that is not one of the 16 of a holding or input register.
extern const base::Error ErrInvalidBit;

// Configurations.
extern const base::Error ErrAddressNotFound;     // "address not found"
extern const base::Error ErrSlaveIdNotFound;     // "slaveId not found"
extern const base::Error ErrEndiannessNotFound;  // "endianness not found"
extern const base::Error ErrRateNotFound;        // "rate not found"
extern const base::Error ErrInvalidEndianness;   // "invalid endianness (valid: ...)"
extern const base::Error ErrInvalidSlaveId;      // "invalid slave id"

// Writes.
extern const base::Error ErrDeviceNotConnected;  // "device is not connected"

}  // namespace device
