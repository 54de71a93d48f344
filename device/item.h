// Items: a device property bound to one location in the device's Modbus memory. The property's
// name is the location, written as area:start[:bits].
//
//   auto item = NewItem("AO:100:32", DataType::Float32);   // holding registers 100 and 101
//   if (!item) return item.error();
//   item->Location().BytesAmount();                         // 4
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agentkit/values/data_type.h"
#include "base/error.h"

namespace device {

// The four Modbus data tables. The codes are stored in items and compared elsewhere, so their
// order is fixed.
enum class MemoryArea : std::uint8_t {
  DO = 0,  // coils: read and write
  DI = 1,  // discrete inputs: read only
  AI = 2,  // input registers: read only
  AO = 3,  // holding registers: read and write
};

// Whether the area holds 16-bit registers (AI, AO) rather than single bits (DO, DI).
bool IsRegisterArea(MemoryArea area);

// "DO", "DI", "AI" or "AO"; "Unknown" for any other code.
std::string_view String(MemoryArea area);

// Sets `area` from its notation in either case ("ao" gives AO). Anything else gives
// ErrInvalidMemArea and leaves `area` as it was.
base::Error FromString(std::string_view text, MemoryArea& area);

// A location in one memory area.
struct MemoryAddress {
  // Zero-based data address of the first coil, input or register, as sent in requests.
  std::uint16_t start = 0;
  // Coils or inputs for the discrete areas; 16 per register for the register areas.
  std::uint16_t bitsCount = 0;
  MemoryArea area = MemoryArea::DO;

  // Registers for AI and AO, coils or inputs for DO and DI.
  std::uint32_t Units() const;
  // The address after the location's last register, coil or input.
  std::uint32_t EndAddress() const;
  // The size in bytes: 1 up to 8 bits, otherwise the whole bytes the bits fill.
  int BytesAmount() const;
  // Whether the location is reached with a single-coil or single-register request.
  bool IsSingleOp() const;
  // Whether a value of `type` fits the location. A fixed-size type on more than 16 coils needs a
  // multiple of 8 coils.
  bool IsRepresentableAs(agentkit::values::DataType type) const;

  friend bool operator==(const MemoryAddress&, const MemoryAddress&) = default;
};

// Parses a location such as "DI:0x10:8". The start may be decimal, hexadecimal (0x), binary
// (0b) or octal (leading 0); the bit count defaults to one register or one coil. Fails with
// ErrInvalidItemAddr, ErrInvalidMemStartAddr or ErrInvalidQuantity.
base::Result<MemoryAddress> ParseMemoryAddr(std::string_view text);

// A property of a device: its name, the location parsed from that name, and its data type.
// Immutable; a changed property gets a new item.
class Item {
 public:
  const std::string& Id() const { return id_; }
  const MemoryAddress& Location() const { return location_; }
  agentkit::values::DataType DType() const { return dtype_; }

 private:
  friend base::Result<Item> NewItem(std::string_view id, agentkit::values::DataType type);
  Item(std::string id, MemoryAddress location, agentkit::values::DataType type)
      : id_(std::move(id)), location_(location), dtype_(type) {}

  std::string id_;
  MemoryAddress location_;
  agentkit::values::DataType dtype_;
};

// The item named `id`, when the name is a valid location that can hold a value of `type`.
base::Result<Item> NewItem(std::string_view id, agentkit::values::DataType type);

}  // namespace device
