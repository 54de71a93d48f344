// RTU frames: CRC, encoding, the size of an answer, decoding.
#include "modbus/rtu.h"

#include "modbus/errors.h"
#include "modbus/pdu.h"

namespace modbus {

using base::Fail;
using base::Result;

// Works bit by bit without a table, lowest bit first. The result is a plain number; the order of
// its bytes on the wire is left to EncodeRtu and DecodeRtu.
std::uint16_t Crc16(std::span<const std::uint8_t> bytes) {
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) {
      // The bit shifted out decides whether the polynomial is mixed in: 0x0002 becomes 0x0001,
      // while 0x0001 becomes 0xA001.
      crc = (crc & 1u) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                            : static_cast<std::uint16_t>(crc >> 1);
    }
  }
  return crc;
}

std::vector<std::uint8_t> EncodeRtu(std::uint8_t unitId, std::span<const std::uint8_t> pdu) {
  std::vector<std::uint8_t> frame;
  frame.reserve(pdu.size() + 3);
  frame.push_back(unitId);
  frame.insert(frame.end(), pdu.begin(), pdu.end());
  // Taken before the CRC bytes are appended, so it covers the unit id and the PDU only.
  const std::uint16_t crc = Crc16(frame);
  frame.push_back(static_cast<std::uint8_t>(crc));
  frame.push_back(static_cast<std::uint8_t>(crc >> 8));
  return frame;
}

Result<std::optional<std::size_t>> RtuAnswerSize(std::span<const std::uint8_t> held) {
  if (held.size() < 2) return std::nullopt;
  const std::uint8_t function = held[1];
  // Unit, function code and exception code.
  if ((function & kExceptionFlag) != 0) return std::size_t{5};
  switch (static_cast<FunctionCode>(function)) {
    case FunctionCode::kReadCoils:
    case FunctionCode::kReadDiscreteInputs:
    case FunctionCode::kReadHoldingRegisters:
    case FunctionCode::kReadInputRegisters:
      if (held.size() < 3) return std::nullopt;
      // Unit, function and byte count, then the data, then the CRC: a byte count of 4 makes 3 + 4
      // + 2 = 9.
      return std::size_t{3} + held[2] + 2;
    case FunctionCode::kWriteSingleCoil:
    case FunctionCode::kWriteSingleRegister:
    case FunctionCode::kWriteMultipleCoils:
    case FunctionCode::kWriteMultipleRegisters:
      // The echo of address and value, or of address and quantity.
      return std::size_t{8};
  }
  // The switch has no default, so a function code outside the cases ends here.
  return Fail(ErrUnfitFrame);
}

// Has no branch for the exception flag: 0x83 sizes an answer but is refused as a request.
Result<std::optional<std::size_t>> RtuRequestSize(std::span<const std::uint8_t> held) {
  if (held.size() < 2) return std::nullopt;
  switch (static_cast<FunctionCode>(held[1])) {
    case FunctionCode::kReadCoils:
    case FunctionCode::kReadDiscreteInputs:
    case FunctionCode::kReadHoldingRegisters:
    case FunctionCode::kReadInputRegisters:
    case FunctionCode::kWriteSingleCoil:
    case FunctionCode::kWriteSingleRegister:
      // Address and quantity, or address and value.
      return std::size_t{8};
    case FunctionCode::kWriteMultipleCoils:
    case FunctionCode::kWriteMultipleRegisters:
      // Address, quantity and byte count before the values.
      if (held.size() < 7) return std::nullopt;
      // The count is the seventh byte: two registers carry 4 bytes of values, so the frame has 7 +
      // 4 + 2 = 13.
      return std::size_t{7} + held[6] + 2;
  }
  return Fail(ErrUnfitFrame);
}

Result<Adu> DecodeRtu(std::span<const std::uint8_t> frame, std::uint16_t transactionId) {
  // Passing this leaves at least one byte of PDU between the unit id and the CRC, and keeps the
  // subtraction below from wrapping.
  if (frame.size() < kRtuOverhead) return Fail(ErrFrameTooShort);
  const std::size_t body = frame.size() - 2;
  // The shift binds tighter than the OR, so trailing bytes 0x84 0x0A are read as 0x0A84.
  const auto carried = static_cast<std::uint16_t>(frame[body] | frame[body + 1] << 8);
  if (Crc16(frame.first(body)) != carried) return Fail(ErrBadCrc);
  return Adu{.transactionId = transactionId,
             .protocolId = 0,
             .unitId = frame[0],
             .pdu = std::vector<std::uint8_t>(frame.begin() + 1, frame.begin() + body)};
}

// In TCP framing the unit id is the last byte of the header and the function code follows it. A
// frame too short to hold both gives a key of zeros.
RequestKey KeyOf(Framing framing, std::span<const std::uint8_t> frame) {
  const std::size_t unitAt = framing == Framing::kRtu ? 0 : kHeaderSize - 1;
  if (frame.size() < unitAt + 2) return {};
  return {frame[unitAt], frame[unitAt + 1]};
}

}  // namespace modbus
