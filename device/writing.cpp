// The write request of each memory area, and what the device holds after it.
#include "device/writing.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/awaitable.hpp>

#include "device/errors.h"
#include "modbus/client.h"
#include "modbus/pdu.h"

namespace device {
namespace {

using agentkit::values::NativeValue;
using base::Fail;
using base::Result;

// What the device holds after a write of `bytes`: the item's value decoded from them. An array is
// written last element first, so it is read back in that order to match what was asked for.
Result<NativeValue> StoredValue(const Item& item, agentkit::values::Bytes bytes, ByteOrder order) {
  if (item.DType() == agentkit::values::DataType::Array) {
    std::reverse(bytes.begin(), bytes.end());
    return NativeValue(std::move(bytes));
  }
  return Unmarshal(item, bytes, order);
}

std::string ByteCount(std::size_t count) {
  return fmt::format("{} byte{}", count, count == 1 ? "" : "s");
}

// The register is read and written back with the one bit changed, in one turn of the connection.
Result<NativeValue> WriteBit(modbus::ClientHandler& client, const base::Context& ctx,
                             const Item& item, const google::protobuf::Value* value,
                             ByteOrder order) {
  const auto update = BitUpdate(item, value, order);
  if (!update) return Fail(update.error());
  const auto written = client.RunSync(
      ctx, client.UpdateRegisterBits(item.Location().start, update->mask, update->bits));
  if (!written) return Fail(written.error());
  return Unmarshal(item, *written, order);
}

}  // namespace

Result<NativeValue> WriteItem(modbus::ClientHandler& client, const base::Context& ctx,
                              const Item& item, const google::protobuf::Value* value,
                              ByteOrder order) {
  const MemoryAddress& at = item.Location();
  if (at.bit) return WriteBit(client, ctx, item, value, order);
  // A read takes up to 2000 coils, a write fewer; the location is written whole or not at all.
  if (at.area == MemoryArea::DO && at.bitsCount > modbus::kMaxWriteBits) {
    return Fail(base::Error::Format("item {} cannot be written: one write carries at most {} coils",
                                    item.Id(), modbus::kMaxWriteBits));
  }
  auto bytes = Marshal(item, value, order);
  if (!bytes) return Fail(bytes.error());
  const auto sent = [&](asio::awaitable<base::Error> request,
                        agentkit::values::Bytes stored) -> Result<NativeValue> {
    if (base::Error err = client.RunSync(ctx, std::move(request))) return Fail(err);
    return StoredValue(item, std::move(stored), order);
  };

  if (at.area == MemoryArea::DO) {
    if (at.bitsCount == 1) {
      const bool on = bytes->front() != 0;
      return sent(client.WriteSingleCoil(at.start, on), {static_cast<std::uint8_t>(on)});
    }
    // Several coils are written whole, as the image a read of them decodes.
    if (bytes->size() != WriteSize(at)) {
      return Fail(InvalidValue("the list has {}, {} coils take {}", ByteCount(bytes->size()),
                               at.bitsCount, WriteSize(at)));
    }
    return sent(client.WriteMultipleCoils(at.start, at.bitsCount, *bytes), *bytes);
  }
  if (at.bitsCount == 16) {
    if (bytes->size() < 2) {
      return Fail(InvalidValue("the list has {}, a register takes 2", ByteCount(bytes->size())));
    }
    // The register carries the encoded bytes in wire order, whatever the byte order.
    const auto registers = static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
    return sent(client.WriteSingleRegister(at.start, registers), *bytes);
  }
  if (bytes->empty() || bytes->size() % 2 != 0) {
    return Fail(InvalidValue("the list has {}, registers take two each", ByteCount(bytes->size())));
  }
  const auto registers = static_cast<std::uint16_t>(bytes->size() / 2);
  return sent(client.WriteMultipleRegisters(at.start, registers, *bytes), *bytes);
}

}  // namespace device
