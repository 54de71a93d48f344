// Items: a property bound to the location its name gives.
#include "device/item.h"

#include "device/errors.h"
#include "modbus/pdu.h"

namespace device {

using agentkit::values::DataType;

base::Result<Item> NewItem(std::string_view id, DataType type, ItemOptions options,
                           std::uint8_t addressBase) {
  auto location = ParseMemoryAddr(id);
  if (!location) {
    // The notation's own errors keep their fixed texts; a bit out of range is ours to explain.
    if (location.error() == ErrInvalidBit) {
      return base::Fail(base::Error::Format("property {}: {}", id, ErrInvalidBit));
    }
    return base::Fail(location.error());
  }
  if (addressBase == 1) {
    if (location->start == 0) {
      return base::Fail(base::Error::Format(
          "item {} starts at 0, but the device counts from 1 (addressBase 1)", id));
    }
    --location->start;
  }
  // No request could ever read it.
  if (location->EndAddress() > modbus::kAddressCount) {
    return base::Fail(base::Error::Format("item {} runs past the last address 65535", id));
  }
  if (!location->IsRepresentableAs(type)) {
    return base::Fail(base::Error::Format("item {} is not representable as type {}", id, type));
  }
  return Item(std::string(id), *location, type, options);
}

}  // namespace device
