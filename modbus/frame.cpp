// MBAP header encoding and decoding, and the check of a response against its request.
#include "modbus/frame.h"

#include "modbus/big_endian.h"
#include "modbus/errors.h"

namespace modbus {

using base::Fail;
using base::Result;

// Does not check the PDU size. The caller keeps it within 1..kMaxPduSize, or DecodeHeader will
// refuse the resulting length.
std::vector<std::uint8_t> Encode(const Adu& adu) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderSize + adu.pdu.size());
  PutU16(bytes, adu.transactionId);
  PutU16(bytes, adu.protocolId);
  // The extra one is the unit id, so a 5-byte PDU is sent with length 6.
  PutU16(bytes, static_cast<std::uint16_t>(adu.pdu.size() + 1));
  bytes.push_back(adu.unitId);
  bytes.insert(bytes.end(), adu.pdu.begin(), adu.pdu.end());
  return bytes;
}

Result<Header> DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  Header header{.transactionId = GetU16(bytes, 0),
                .protocolId = GetU16(bytes, 2),
                .length = GetU16(bytes, 4),
                .unitId = bytes[6]};
  // Must run before anyone calls PduSize(), which subtracts one and would wrap to a huge value for
  // length 0.
  if (header.length < kMinLength || header.length > kMaxLength) return Fail(ErrInvalidLength);
  return header;
}

Result<Adu> Decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return Fail(ErrFrameTooShort);
  Result<Header> header = DecodeHeader(bytes.first<kHeaderSize>());
  if (!header) return Fail(header.error());
  // The match is exact, so truncated and trailing bytes are both refused: length 6 needs 7 + 5 =
  // 12 bytes.
  if (bytes.size() != kHeaderSize + header->PduSize()) return Fail(ErrFrameSizeMismatch);
  return Adu{.transactionId = header->transactionId,
             .protocolId = header->protocolId,
             .unitId = header->unitId,
             .pdu = std::vector<std::uint8_t>(bytes.begin() + kHeaderSize, bytes.end())};
}

Result<std::vector<std::uint8_t>> Verify(const Adu& request, const Adu& response) {
  if (response.transactionId != request.transactionId) return Fail(ErrTransactionIdMismatch);
  if (response.protocolId != request.protocolId) return Fail(ErrProtocolIdMismatch);
  if (response.unitId != request.unitId) return Fail(ErrUnitIdMismatch);
  // The sent PDU is parsed again to learn what size and echo to expect. If it is malformed, that
  // error is returned whatever the response holds.
  Result<Request> sent = DecodeRequest(request.pdu);
  if (!sent) return Fail(sent.error());
  return DecodeResponse(*sent, response.pdu);
}

}  // namespace modbus
