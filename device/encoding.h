// Item values on the wire: the bytes written to an item's location (Marshal) and the value read
// from it (Unmarshal), in the device's byte order.
//
//   auto bytes = Marshal(item, &value, ByteOrder::BigEndian);  // float32 1.0 -> 3F 80 00 00
//   auto reading = Unmarshal(item, *bytes, ByteOrder::BigEndian);  // float{1.0}
//
// Register locations carry two bytes per register in wire order; discrete locations carry the
// packed bit image, first coil in the least significant bit of the first byte.
#pragma once

#include <cstdint>
#include <span>

#include "agentkit/values/native_value.h"
#include "base/error.h"
#include "device/item.h"

namespace device {

// The order of a value's bytes across the registers of its location, named by where the bytes A
// (most significant) to D land: ABCD is big-endian, DCBA reverses the whole sequence, BADC swaps
// the bytes inside each register (16-bit word), CDAB reverses the order of the registers and
// keeps their bytes. For coils and inputs, each 16 of them count as one word.
enum class ByteOrder {
  BigEndian,     // ABCD
  LittleEndian,  // DCBA
  ByteSwap,      // BADC
  WordSwap,      // CDAB
};

// Puts a location's bytes, most significant first, into `order`; as each order is its own
// inverse, it also takes them back.
void Arrange(agentkit::values::Bytes& bytes, ByteOrder order);

// The bytes to write for `value` (null when there is none); for an item with scale or offset,
// `value` is the engineering value and the bytes hold its raw number. A value of another kind than
// the item's data type takes gives "invalid value: 1 is not a boolean (true or false)" and the
// like; a number the type cannot hold as given (not finite where an integer is needed, out of
// range, a fraction for an integer type, a finite number beyond float32) gives an InvalidValue
// error that says what the type holds.
// Fixed-size values are zero-padded to the location's size, text to the bytes the location takes; a
// value too long for a register location fails, and so does an empty text or list for a single
// coil. On coils, a value that sets any bit of the packed image beyond the location's coils fails
// with "invalid value: ..." saying what the coils hold: the device would store it cut.
base::Result<agentkit::values::Bytes> Marshal(const Item& item,
                                              const google::protobuf::Value* value,
                                              ByteOrder order);

// The bytes a write to the location carries: two per register; for coils, the packed bytes of
// its count.
std::size_t WriteSize(const MemoryAddress& location);

// A change of some bits of a register, in the register as carried on the wire.
struct RegisterBits {
  std::uint16_t mask = 0;  // the bits that change
  std::uint16_t bits = 0;  // their new values
};

// The change that writes a boolean `value` to the item's register bit (its location has a bit):
// the bit counts in the register's value in the device's order. A value that is no boolean
// gives "invalid value: 1 is not a boolean (true or false)".
base::Result<RegisterBits> BitUpdate(const Item& item, const google::protobuf::Value* value,
                                     ByteOrder order);

// The value held in `data`, read from the item's location: a native value of the C++ kind of
// the item's data type (std::int16_t for int16, float for float32, std::string, Bytes...), or
// for an item with scale or offset its engineering value, a double. Data shorter than the data
// type needs is an error. Text ends before the zero bytes that pad it; bytes that are not valid
// UTF-8 become U+FFFD each; the item's text order says where each register's first character is.
base::Result<agentkit::values::NativeValue> Unmarshal(const Item& item,
                                                      std::span<const std::uint8_t> data,
                                                      ByteOrder order);

}  // namespace device
