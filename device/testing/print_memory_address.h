// How a test failure shows a location: "DI start 16 bits 8", "AO start 3 bits 1 bit 15".
#pragma once

#include <ostream>

#include "device/memory_address.h"

namespace device {

// Found by GoogleTest through the argument's namespace.
inline void PrintTo(const MemoryAddress& address, std::ostream* out) {
  *out << String(address.area) << " start " << address.start << " bits " << address.bitsCount;
  if (address.bit) *out << " bit " << int{*address.bit};
}

}  // namespace device
