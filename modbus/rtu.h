// RTU frames carried over a TCP connection, as a serial-to-Ethernet converter in transparent mode
// passes them: unit id, PDU and a CRC-16 (low byte first), with no header. An answer's end follows
// from its function code and byte count, and it carries no transaction id: the requests on such
// a connection go one at a time.
//
//   std::vector<std::uint8_t> wire = EncodeRtu(unitId, pdu);
//   Result<std::optional<std::size_t>> size = RtuAnswerSize(held);   // nothing: more bytes first
//   Result<Adu> answer = DecodeRtu(frame, transactionId);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "modbus/frame.h"

namespace modbus {

// How requests and answers are framed on a connection.
enum class Framing : std::uint8_t {
  kTcp,  // the MBAP header
  kRtu,  // unit, PDU, CRC-16
};

// Unit id, function code and CRC around the data.
inline constexpr std::size_t kRtuOverhead = 4;
inline constexpr std::size_t kMaxRtuSize = 1 + kMaxPduSize + 2;

// The CRC-16 of Modbus RTU (polynomial 0xA001 reflected, initial 0xFFFF).
std::uint16_t Crc16(std::span<const std::uint8_t> bytes);

std::vector<std::uint8_t> EncodeRtu(std::uint8_t unitId, std::span<const std::uint8_t> pdu);

// The size of the answer that starts `held`, once enough of it is there to tell; nothing while it
// is not. ErrUnfitFrame when its function code fits no answer the client asks for.
base::Result<std::optional<std::size_t>> RtuAnswerSize(std::span<const std::uint8_t> held);

// The size of the request that starts `held`, as a device reads it; as RtuAnswerSize.
base::Result<std::optional<std::size_t>> RtuRequestSize(std::span<const std::uint8_t> held);

// Parses exactly one frame; ErrBadCrc when its CRC does not match. RTU carries no
// transaction id: the answer gets `transactionId`, that of the request it is taken to answer.
base::Result<Adu> DecodeRtu(std::span<const std::uint8_t> frame, std::uint16_t transactionId = 0);

// The unit id and function code of a request as written on the wire in either framing.
struct RequestKey {
  std::uint8_t unitId = 0;
  std::uint8_t function = 0;
};
RequestKey KeyOf(Framing framing, std::span<const std::uint8_t> frame);

}  // namespace modbus
