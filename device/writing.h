// Writing one item's value to the device: the request of its memory area, and the value as the
// device now holds it.
//
//   auto stored = WriteItem(*client, ctx, item, &value, ByteOrder::BigEndian);
#pragma once

#include "agentkit/values/native_value.h"
#include "base/context.h"
#include "base/error.h"
#include "device/encoding.h"
#include "device/item.h"

namespace google::protobuf {
class Value;
}

namespace modbus {
class ClientHandler;
}

namespace device {

// Encodes `value` for a coil or holding register item and writes it with the function of its
// location: 5 or 15 for coils, 6 or 16 for registers, a read and a write back for one bit of a
// register. Returns the value decoded back from what was written. A value that does not fill the
// location exactly is refused before anything is sent, and so is any value for more coils than
// one write carries (1968).
base::Result<agentkit::values::NativeValue> WriteItem(modbus::ClientHandler& client,
                                                      const base::Context& ctx, const Item& item,
                                                      const google::protobuf::Value* value,
                                                      ByteOrder order);

}  // namespace device
