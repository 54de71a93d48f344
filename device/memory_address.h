// Locations in a device's Modbus memory: the four areas, and the notation a property's name
// gives its location in, area:start[:bits], or area:start.bit for one bit of a register.
//
//   auto location = ParseMemoryAddr("AO:100:32");   // holding registers 100 and 101
//   if (!location) return location.error();
//   location->BytesAmount();                        // 4
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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
  MemoryAddress() = default;
  MemoryAddress(std::uint16_t start, std::uint16_t bitsCount, MemoryArea area,
                std::optional<std::uint8_t> bit = std::nullopt)
      : start(start), bitsCount(bitsCount), area(area), bit(bit) {}

  // Zero-based data address of the first coil, input or register, as sent in requests.
  std::uint16_t start = 0;
  // Coils or inputs for the discrete areas; 16 per register for the register areas.
  std::uint16_t bitsCount = 0;
  MemoryArea area = MemoryArea::DO;
  // One bit of the register (AI, AO), 0 the least significant: the location is one register
  // holding a boolean.
  std::optional<std::uint8_t> bit;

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

// Parses a location such as "DI:0x10:8" or "AO:3.15". The start may be decimal, hexadecimal (0x),
// binary (0b) or octal (leading 0); the bit count defaults to one register or one coil; a bit
// (0..15, decimal) names one bit of a holding or input register. Fails with ErrInvalidItemAddr,
// ErrInvalidMemStartAddr, ErrInvalidQuantity or ErrInvalidBit.
base::Result<MemoryAddress> ParseMemoryAddr(std::string_view text);

}  // namespace device
