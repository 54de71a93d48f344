// The fixed errors of the Modbus TCP layer and the text of exception responses.
#include "modbus/errors.h"

#include <fmt/core.h>

#include <memory>

namespace modbus {

using base::Error;

// IsAnswerFailure and callers match these objects by identity, so a new failure kind needs its own
// object even when its wording repeats another's.
const Error ErrRequestTimedOut = Error::New("modbus: request timed out");
const Error ErrConnectTimedOut = Error::New("modbus: connect timed out");
// A log line cannot tell this error from ErrRequestTimedOut, so code that treats the two
// differently has to compare the error, not its text.
const Error ErrRequestDialTimedOut = Error::New("modbus: request timed out");
const Error ErrConnectionClosed = Error::New("modbus: connection closed");
const Error ErrCanceled = Error::New("modbus: request canceled");
const Error ErrClientClosed = Error::New("modbus: client closed");

const Error ErrFrameTooShort = Error::New("modbus: frame too short");
const Error ErrInvalidLength = Error::New("modbus: invalid length in header");
const Error ErrFrameSizeMismatch = Error::New("modbus: frame size does not match its length");

const Error ErrTransactionIdMismatch =
    Error::New("modbus: response transaction id does not match the request");
const Error ErrProtocolIdMismatch =
    Error::New("modbus: response protocol id does not match the request");
const Error ErrUnitIdMismatch = Error::New("modbus: response unit id does not match the request");
const Error ErrFunctionCodeMismatch =
    Error::New("modbus: response function code does not match the request");
const Error ErrResponseTooShort = Error::New("modbus: response too short");
const Error ErrResponseTooLong = Error::New("modbus: response too long");
const Error ErrByteCountMismatch =
    Error::New("modbus: response byte count does not match the request");
const Error ErrEchoMismatch = Error::New("modbus: write response does not echo the request");
const Error ErrBadCrc = Error::New("modbus: answer CRC does not match");
const Error ErrUnfitFrame = Error::New("modbus: answer bytes fit no request");

// An exception is tested by type because one is built for each response and there is no fixed
// object to compare with. Mismatched ids and function codes yield false, since such a frame
// belongs to another request. A new fixed error also yields false until it is listed here.
bool IsAnswerFailure(const Error& err) {
  return err.As<ExceptionError>() != nullptr || err == ErrByteCountMismatch ||
         err == ErrResponseTooShort || err == ErrResponseTooLong || err == ErrEchoMismatch ||
         err == ErrBadCrc || err == ErrUnfitFrame;
}

// The cast is defined for any byte because the enum has a fixed underlying type. The result points
// to a string literal, so callers may keep it and must not free it.
const char* ExceptionName(std::uint8_t code) {
  switch (static_cast<ExceptionCode>(code)) {
    case ExceptionCode::kIllegalFunction:
      return "illegal function";
    case ExceptionCode::kIllegalDataAddress:
      return "illegal data address";
    case ExceptionCode::kIllegalDataValue:
      return "illegal data value";
    case ExceptionCode::kServerDeviceFailure:
      return "server device failure";
    case ExceptionCode::kAcknowledge:
      return "acknowledge";
    case ExceptionCode::kServerDeviceBusy:
      return "server device busy";
    case ExceptionCode::kMemoryParityError:
      return "memory parity error";
    case ExceptionCode::kGatewayPathUnavailable:
      return "gateway path unavailable";
    case ExceptionCode::kGatewayTargetDeviceFailedToRespond:
      return "gateway target device failed to respond";
  }
  // Reached for 0, for the gaps 0x07 and 0x09, and for everything above 0x0B.
  return "unknown";
}

// fmt prints a std::uint8_t as a decimal number, not as a character, so code 0x19 appears as '25'.
std::string ExceptionError::Text() const {
  return fmt::format("modbus: exception '{}' ({}), function '{}'", code_, ExceptionName(code_),
                     function_);
}

// Takes the plain function code, without the high bit that marks an exception: a reply starting
// with 0x83 is reported as function '3'.
Error MakeExceptionError(std::uint8_t function, std::uint8_t code) {
  return Error(std::make_shared<ExceptionError>(function, code));
}

// The cast selects the overload above; passing the enum on unchanged would make this function call
// itself without end.
Error MakeExceptionError(std::uint8_t function, ExceptionCode code) {
  return MakeExceptionError(function, static_cast<std::uint8_t>(code));
}

}  // namespace modbus
