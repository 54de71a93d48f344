// Items: a device property bound to one location in the device's Modbus memory. The property's
// name is the location, written as area:start[:bits], or area:start.bit for one bit of a register.
//
//   auto item = NewItem("AO:100:32", DataType::Float32);   // holding registers 100 and 101
//   if (!item) return item.error();
//   item->Location().BytesAmount();                         // 4
//   NewItem("AI:7.15", DataType::Boolean);                  // the top bit of input register 7
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "agentkit/values/data_type.h"
#include "base/error.h"
#include "device/item_options.h"
#include "device/memory_address.h"

namespace device {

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
