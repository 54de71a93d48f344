// Request and response PDUs of the eight supported functions.
#include "modbus/pdu.h"

#include <algorithm>
#include <utility>

#include "modbus/big_endian.h"
#include "modbus/errors.h"

namespace modbus {

using base::Error;
using base::Fail;
using base::Result;

namespace {

// Functions of one kind share their wire layout and size rule, so the encoders and decoders branch
// on this instead of on eight codes.
enum class Kind { kUnknown, kReadBits, kReadRegisters, kWriteSingle, kWriteBits, kWriteRegisters };

Kind KindOf(FunctionCode function) {
  switch (function) {
    case FunctionCode::kReadCoils:
    case FunctionCode::kReadDiscreteInputs:
      return Kind::kReadBits;
    case FunctionCode::kReadHoldingRegisters:
    case FunctionCode::kReadInputRegisters:
      return Kind::kReadRegisters;
    case FunctionCode::kWriteSingleCoil:
    case FunctionCode::kWriteSingleRegister:
      return Kind::kWriteSingle;
    case FunctionCode::kWriteMultipleCoils:
      return Kind::kWriteBits;
    case FunctionCode::kWriteMultipleRegisters:
      return Kind::kWriteRegisters;
  }
  // Reached for a value outside the enumerators, which DecodeRequest can produce by casting
  // whatever byte a client sent, for example 0x2B.
  return Kind::kUnknown;
}

bool IsRead(Kind kind) { return kind == Kind::kReadBits || kind == Kind::kReadRegisters; }

// Bytes that carry `quantity` items of a read or a multiple write.
std::size_t DataSize(Kind kind, std::uint16_t quantity) {
  switch (kind) {
    case Kind::kReadBits:
    case Kind::kWriteBits:
      // Rounds up to whole bytes: 10 coils take (10 + 7) / 8 = 2 bytes, 8 coils take 1.
      return (quantity + 7u) / 8u;
    case Kind::kReadRegisters:
    case Kind::kWriteRegisters:
      return 2u * quantity;
    case Kind::kWriteSingle:
    case Kind::kUnknown:
      break;
  }
  return 0;
}

std::uint8_t Code(FunctionCode function) { return static_cast<std::uint8_t>(function); }

// What is wrong with a request, with the exception code a server answers it with.
struct Problem {
  // Left empty when the request is fine, which DecodeRequest tests before it uses the code.
  Error error;
  ExceptionCode code = ExceptionCode::kIllegalDataValue;
};

// The first failing check decides both text and code, so the order matters. The function comes
// first because an unknown one has a maximum of 0, and a bad quantity is reported as an illegal
// value even if the range also runs past the last address.
Problem FindProblem(const Request& request) {
  const Kind kind = KindOf(request.function);
  const unsigned function = Code(request.function);
  const std::uint16_t max = MaxQuantity(request.function);
  if (kind == Kind::kUnknown) {
    return {Error::Format("modbus: function '{}' not supported", function),
            ExceptionCode::kIllegalFunction};
  }
  if (request.quantity < 1 || request.quantity > max) {
    return {Error::Format("modbus: quantity '{}' out of range 1..{}, function '{}'",
                          request.quantity, max, function)};
  }
  // The sum is computed wider than 16 bits and cannot wrap: address 0xFFFF with quantity 1 gives
  // 0x10000 and passes, with quantity 2 it gives 0x10001 and fails.
  if (request.address + request.quantity > kAddressCount) {
    return {
        Error::Format("modbus: address '{}' and quantity '{}' pass address 65535, function '{}'",
                      request.address, request.quantity, function),
        ExceptionCode::kIllegalDataAddress};
  }
  if ((kind == Kind::kWriteBits || kind == Kind::kWriteRegisters) &&
      request.data.size() != DataSize(kind, request.quantity)) {
    return {Error::Format("modbus: '{}' data bytes for quantity '{}', want '{}', function '{}'",
                          request.data.size(), request.quantity, DataSize(kind, request.quantity),
                          function)};
  }
  // A register takes any 16-bit value, so this check is for the coil alone.
  if (request.function == FunctionCode::kWriteSingleCoil && request.value != kCoilOn &&
      request.value != kCoilOff) {
    return {
        Error::Format("modbus: coil value '{:#06x}' is neither 0xff00 nor 0x0000", request.value)};
  }
  return {};
}

}  // namespace

Request ReadRequest(FunctionCode function, std::uint16_t address, std::uint16_t quantity) {
  Request request;
  request.function = function;
  request.address = address;
  request.quantity = quantity;
  return request;
}

Request WriteSingleRequest(FunctionCode function, std::uint16_t address, std::uint16_t value) {
  // Quantity 1 lets a single write pass through the same quantity and address checks as the
  // others.
  Request request = ReadRequest(function, address, 1);
  request.value = value;
  return request;
}

Request WriteMultipleRequest(FunctionCode function, std::uint16_t address, std::uint16_t quantity,
                             std::vector<std::uint8_t> data) {
  Request request = ReadRequest(function, address, quantity);
  request.data = std::move(data);
  return request;
}

std::uint16_t MaxQuantity(FunctionCode function) {
  switch (function) {
    case FunctionCode::kReadCoils:
    case FunctionCode::kReadDiscreteInputs:
      return kMaxReadBits;
    case FunctionCode::kReadHoldingRegisters:
    case FunctionCode::kReadInputRegisters:
      return kMaxReadRegisters;
    case FunctionCode::kWriteSingleCoil:
    case FunctionCode::kWriteSingleRegister:
      return 1;
    case FunctionCode::kWriteMultipleCoils:
      return kMaxWriteBits;
    case FunctionCode::kWriteMultipleRegisters:
      return kMaxWriteRegisters;
  }
  return 0;
}

Error Validate(const Request& request) { return FindProblem(request).error; }

std::vector<std::uint8_t> EncodeRequest(const Request& request) {
  const Kind kind = KindOf(request.function);
  std::vector<std::uint8_t> pdu;
  // Six bytes for the function, address, quantity and byte count; the shorter layouts leave one
  // unused.
  pdu.reserve(6 + request.data.size());
  pdu.push_back(Code(request.function));
  PutU16(pdu, request.address);
  if (kind == Kind::kWriteSingle) {
    PutU16(pdu, request.value);
    return pdu;
  }
  PutU16(pdu, request.quantity);
  if (!IsRead(kind)) {
    // The count fits one byte only because Validate bounds the quantity: 1968 coils and 123
    // registers both come to 246 bytes.
    pdu.push_back(static_cast<std::uint8_t>(request.data.size()));
    pdu.insert(pdu.end(), request.data.begin(), request.data.end());
  }
  return pdu;
}

// Checks the framing for the function's kind first, so that each field is there before it is read,
// then leaves the rules on values to FindProblem, which Validate shares. The server thus refuses
// by the same limits the client checks.
Result<Request> DecodeRequest(std::span<const std::uint8_t> pdu) {
  // There is no function byte to report, so the error carries 0.
  if (pdu.empty()) return Fail(MakeExceptionError(0, ExceptionCode::kIllegalFunction));
  const std::uint8_t function = pdu[0];
  Request request;
  request.function = static_cast<FunctionCode>(function);
  const Kind kind = KindOf(request.function);
  const auto illegalValue = [function] {
    return Fail(MakeExceptionError(function, ExceptionCode::kIllegalDataValue));
  };
  if (kind == Kind::kUnknown) {
    return Fail(MakeExceptionError(function, ExceptionCode::kIllegalFunction));
  }
  if (pdu.size() < 5) return illegalValue();
  request.address = GetU16(pdu, 1);
  if (kind == Kind::kWriteSingle) {
    if (pdu.size() != 5) return illegalValue();
    request.quantity = 1;
    request.value = GetU16(pdu, 3);
  } else {
    request.quantity = GetU16(pdu, 3);
    if (IsRead(kind)) {
      if (pdu.size() != 5) return illegalValue();
    } else {
      // The size test must come first, as it guards the read of pdu[5]. A count of 2 needs exactly
      // 8 bytes; whether 2 suits the quantity is FindProblem's question.
      if (pdu.size() < 6 || pdu.size() != 6u + pdu[5]) return illegalValue();
      request.data.assign(pdu.begin() + 6, pdu.end());
    }
  }
  if (Problem problem = FindProblem(request); problem.error) {
    return Fail(MakeExceptionError(function, problem.code));
  }
  return request;
}

// A read answers with a byte count and the data; a write echoes its address and then the value
// (single) or the quantity (multiple), which is what DecodeResponse compares.
std::vector<std::uint8_t> EncodeResponse(const Request& request,
                                         std::span<const std::uint8_t> readData) {
  const Kind kind = KindOf(request.function);
  if (IsRead(kind)) {
    std::vector<std::uint8_t> pdu(2 + readData.size());
    pdu[0] = Code(request.function);
    pdu[1] = static_cast<std::uint8_t>(readData.size());
    std::copy(readData.begin(), readData.end(), pdu.begin() + 2);
    return pdu;
  }
  std::vector<std::uint8_t> pdu;
  pdu.reserve(5);
  pdu.push_back(Code(request.function));
  PutU16(pdu, request.address);
  PutU16(pdu, kind == Kind::kWriteSingle ? request.value : request.quantity);
  return pdu;
}

std::vector<std::uint8_t> EncodeException(std::uint8_t function, std::uint8_t code) {
  // Sets the top bit to mark an exception: function 0x03 becomes 0x83.
  return {static_cast<std::uint8_t>(function | kExceptionFlag), code};
}

Result<std::vector<std::uint8_t>> DecodeResponse(const Request& request,
                                                 std::span<const std::uint8_t> pdu) {
  if (pdu.empty()) return Fail(ErrResponseTooShort);
  const std::uint8_t function = Code(request.function);
  // Dropping the flag lets an exception match its request too: 0x83 and 0x03 both give 0x03.
  if ((pdu[0] & ~kExceptionFlag) != function) return Fail(ErrFunctionCodeMismatch);
  // Handled before the layouts below, because an exception is complete in two bytes and would fail
  // their checks.
  if (pdu[0] & kExceptionFlag) {
    if (pdu.size() < 2) return Fail(ErrResponseTooShort);
    return Fail(MakeExceptionError(function, pdu[1]));
  }
  const Kind kind = KindOf(request.function);
  if (IsRead(kind)) {
    if (pdu.size() < 2) return Fail(ErrResponseTooShort);
    const std::size_t byteCount = pdu[1];
    // Compared with what the request implies, not just with the frame: a reply to 10 coils must
    // say 2 even if its own length agrees with another count.
    if (byteCount != DataSize(kind, request.quantity)) return Fail(ErrByteCountMismatch);
    if (pdu.size() < 2 + byteCount) return Fail(ErrResponseTooShort);
    if (pdu.size() > 2 + byteCount) return Fail(ErrResponseTooLong);
    return std::vector<std::uint8_t>(pdu.begin() + 2, pdu.end());
  }
  if (pdu.size() < 5) return Fail(ErrResponseTooShort);
  if (pdu.size() > 5) return Fail(ErrResponseTooLong);
  const std::uint16_t echoed = kind == Kind::kWriteSingle ? request.value : request.quantity;
  if (GetU16(pdu, 1) != request.address || GetU16(pdu, 3) != echoed) return Fail(ErrEchoMismatch);
  return std::vector<std::uint8_t>();
}

}  // namespace modbus
