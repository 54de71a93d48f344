// The Modbus TCP frame: the MBAP header (transaction id, protocol id 0, length, unit id) and the
// PDU, big-endian on the wire.
//
//   Adu request{.transactionId = 7, .unitId = 1, .pdu = EncodeRequest(readRequest)};
//   socket.write(Encode(request));
//   ... read kHeaderSize bytes, DecodeHeader, read header.length - 1 more, Decode ...
//   Result<std::vector<std::uint8_t>> data = Verify(request, response);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "modbus/pdu.h"

namespace modbus {

inline constexpr std::size_t kHeaderSize = 7;
inline constexpr std::size_t kMaxAduSize = kHeaderSize + kMaxPduSize;
// The length field counts the unit id and the PDU.
inline constexpr std::uint16_t kMinLength = 2;
inline constexpr std::uint16_t kMaxLength = 1 + kMaxPduSize;

struct Adu {
  std::uint16_t transactionId = 0;
  std::uint16_t protocolId = 0;
  std::uint8_t unitId = 0;
  std::vector<std::uint8_t> pdu;

  friend bool operator==(const Adu&, const Adu&) = default;
};

struct Header {
  std::uint16_t transactionId = 0;
  std::uint16_t protocolId = 0;
  std::uint16_t length = 0;
  std::uint8_t unitId = 0;

  // Bytes that follow the header.
  std::size_t PduSize() const { return length - 1u; }
};

std::vector<std::uint8_t> Encode(const Adu& adu);

// Parses a header; a length outside kMinLength..kMaxLength is ErrInvalidLength, so a reader never
// sizes a buffer from an absurd field.
base::Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes);

// Parses exactly one frame.
base::Result<Adu> Decode(std::span<const std::uint8_t> bytes);

// Checks a response against its request (transaction, protocol and unit ids, function code,
// byte counts and echoed fields) and returns what a read carries, empty for a write. An
// exception response becomes an ExceptionError.
base::Result<std::vector<std::uint8_t>> Verify(const Adu& request, const Adu& response);

}  // namespace modbus
