// The protocol data unit (function code + data) of the eight functions this library speaks:
// building and parsing requests and responses, shared by the client and the server side.
//
//   Request request = ReadRequest(FunctionCode::kReadHoldingRegisters, 0, 4);
//   if (Error err = Validate(request)) return err;        // before anything goes on the wire
//   std::vector<std::uint8_t> pdu = EncodeRequest(request);
//   Result<std::vector<std::uint8_t>> registers = DecodeResponse(request, responsePdu);
//
// All fields are big-endian. Bits are packed eight to a byte, the first item in bit 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace modbus {

enum class FunctionCode : std::uint8_t {
  kReadCoils = 0x01,
  kReadDiscreteInputs = 0x02,
  kReadHoldingRegisters = 0x03,
  kReadInputRegisters = 0x04,
  kWriteSingleCoil = 0x05,
  kWriteSingleRegister = 0x06,
  kWriteMultipleCoils = 0x0F,
  kWriteMultipleRegisters = 0x10,
};

inline constexpr std::size_t kMaxPduSize = 253;
// The largest quantity of one request, and the number of addresses of each table.
inline constexpr std::uint16_t kMaxReadBits = 2000;
inline constexpr std::uint16_t kMaxReadRegisters = 125;
inline constexpr std::uint16_t kMaxWriteBits = 1968;
inline constexpr std::uint16_t kMaxWriteRegisters = 123;
inline constexpr std::uint32_t kAddressCount = 0x10000;
inline constexpr std::uint8_t kExceptionFlag = 0x80;
inline constexpr std::uint16_t kCoilOn = 0xFF00;
inline constexpr std::uint16_t kCoilOff = 0x0000;

struct Request {
  FunctionCode function = FunctionCode::kReadHoldingRegisters;
  std::uint16_t address = 0;
  // Items to read or write; 1 for the single writes.
  std::uint16_t quantity = 0;
  // Single writes: the register value, or kCoilOn / kCoilOff.
  std::uint16_t value = 0;
  // Multiple writes: packed coils or big-endian register bytes.
  std::vector<std::uint8_t> data;

  friend bool operator==(const Request&, const Request&) = default;
};

// Reads (functions 1 to 4).
Request ReadRequest(FunctionCode function, std::uint16_t address, std::uint16_t quantity);
// Functions 5 and 6; `value` is kCoilOn / kCoilOff for a coil.
Request WriteSingleRequest(FunctionCode function, std::uint16_t address, std::uint16_t value);
// Functions 15 and 16.
Request WriteMultipleRequest(FunctionCode function, std::uint16_t address, std::uint16_t quantity,
                             std::vector<std::uint8_t> data);

// The largest quantity a function accepts (1 for the single writes, 0 for unknown functions).
std::uint16_t MaxQuantity(FunctionCode function);

// Checks what a server would refuse: unknown function, quantity out of range, an address range
// past 65535, data that does not match the quantity, a coil value other than on or off.
base::Error Validate(const Request& request);

// The request PDU; `request` must pass Validate.
std::vector<std::uint8_t> EncodeRequest(const Request& request);

// Server side: parses and validates a request PDU. Errors are ExceptionError values carrying the
// exception code to answer with (illegal function, data address or data value).
base::Result<Request> DecodeRequest(std::span<const std::uint8_t> pdu);

// Server side: the normal response; `readData` is what a read returns (packed bits or register
// bytes, of the size the request implies) and is ignored for writes.
std::vector<std::uint8_t> EncodeResponse(const Request& request,
                                         std::span<const std::uint8_t> readData);

std::vector<std::uint8_t> EncodeException(std::uint8_t function, std::uint8_t code);

// Client side: checks a response PDU against its request and returns what a read carries
// (packed bits or register bytes, as received), empty for a write. An exception response
// becomes an ExceptionError.
base::Result<std::vector<std::uint8_t>> DecodeResponse(const Request& request,
                                                       std::span<const std::uint8_t> pdu);

}  // namespace modbus
