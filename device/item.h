// Items: a device property bound to one location in the device's Modbus memory. The property's
// name is the location, written as area:start[:bits], or area:start.bit for one bit of a register.
//
//   auto item = NewItem("AO:100:32", DataType::Float32);   // holding registers 100 and 101
//   if (!item) return item.error();
//   item->Location().BytesAmount();                         // 4
//   NewItem("AI:7.15", DataType::Boolean);                  // the top bit of input register 7
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agentkit/values/data_type.h"
#include "base/error.h"
#include "device/item_options.h"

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

// A property of a device: its name, the location parsed from that name, its data type and the
// options of its attributes. Immutable; a changed property gets a new item.
class Item {
 public:
  const std::string& Id() const { return id_; }
  const MemoryAddress& Location() const { return location_; }
  agentkit::values::DataType DType() const { return dtype_; }
  const ItemOptions& Options() const { return options_; }

 private:
  friend base::Result<Item> NewItem(std::string_view id, agentkit::values::DataType type,
                                    ItemOptions options, std::uint8_t addressBase);
  Item(std::string id, MemoryAddress location, agentkit::values::DataType type, ItemOptions options)
      : id_(std::move(id)), location_(location), dtype_(type), options_(options) {}

  std::string id_;
  MemoryAddress location_;
  agentkit::values::DataType dtype_;
  ItemOptions options_;
};

// The item named `id`, when the name is a valid location that can hold a value of `type`. With
// `addressBase` 1 the name counts from 1, as manuals print registers: "AO:1" is the holding
// register at address 0, and a start of 0 is refused.
base::Result<Item> NewItem(std::string_view id, agentkit::values::DataType type,
                           ItemOptions options = {}, std::uint8_t addressBase = 0);

}  // namespace device
