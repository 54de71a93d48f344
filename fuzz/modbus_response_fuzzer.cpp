// Fuzzes what a device sends back. An input is what a capture of one exchange shows: the request
// frame (its header says where it ends), then the bytes that came back, which are checked against
// the request both as a frame and as a bare PDU. Whatever the client accepts must be exactly what
// the server side encodes for that request.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "modbus/frame.h"
#include "modbus/pdu.h"

namespace {

using modbus::Adu;
using modbus::Request;
using Bytes = std::vector<std::uint8_t>;

// An accepted response carries the request's data (or its echo) and nothing else.
void CheckAccepted(const base::Result<Request>& request, std::span<const std::uint8_t> pdu,
                   const base::Result<Bytes>& accepted) {
  if (!accepted) {
    FUZZ_CHECK(!accepted.error().Text().empty());
    return;
  }
  FUZZ_CHECK(request.has_value());
  FUZZ_CHECK(modbus::EncodeResponse(*request, *accepted) == Bytes(pdu.begin(), pdu.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (input.size() < modbus::kHeaderSize) return 0;
  const auto header = modbus::DecodeHeader(input.first<modbus::kHeaderSize>());
  if (!header) return 0;
  const std::size_t requestSize = modbus::kHeaderSize + header->PduSize();
  if (input.size() < requestSize) return 0;
  const auto sent = modbus::Decode(input.first(requestSize));
  FUZZ_CHECK(sent.has_value());
  const std::span<const std::uint8_t> response = input.subspan(requestSize);

  // The client only sends requests that the server side reads back as they were written.
  const base::Result<Request> request = modbus::DecodeRequest(sent->pdu);
  if (request) {
    FUZZ_CHECK(!modbus::Validate(*request));
    FUZZ_CHECK(modbus::EncodeRequest(*request) == sent->pdu);
    CheckAccepted(request, response, modbus::DecodeResponse(*request, response));
  }

  const base::Result<Adu> received = modbus::Decode(response);
  if (!received) return 0;
  FUZZ_CHECK(modbus::Encode(*received) == Bytes(response.begin(), response.end()));
  const base::Result<Bytes> verified = modbus::Verify(*sent, *received);
  if (verified) {
    FUZZ_CHECK(received->transactionId == sent->transactionId &&
               received->protocolId == sent->protocolId && received->unitId == sent->unitId);
  }
  CheckAccepted(request, received->pdu, verified);
  return 0;
}
