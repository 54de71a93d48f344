// Errors of the Modbus TCP layer. Fixed errors are compared by identity
// (`err == modbus::ErrRequestTimedOut`); an exception answered by a device is an ExceptionError
// that callers inspect with `err.As<modbus::ExceptionError>()`.
#pragma once

#include <cstdint>
#include <string>

#include "agentkit/constants/error.h"

namespace modbus {

// Transport.
extern const agentkit::Error ErrRequestTimedOut;   // "modbus: request timed out"
extern const agentkit::Error ErrConnectTimedOut;   // "modbus: connect timed out"
extern const agentkit::Error ErrConnectionClosed;  // "modbus: connection closed"
extern const agentkit::Error ErrCanceled;          // "modbus: request canceled"
extern const agentkit::Error ErrClientClosed;      // "modbus: client closed"

// Framing.
extern const agentkit::Error ErrFrameTooShort;  // "modbus: frame too short"
extern const agentkit::Error ErrInvalidLength;  // "modbus: invalid length in header"
extern const agentkit::Error
    ErrFrameSizeMismatch;  // "modbus: frame size does not match its length"

// A response that does not answer its request.
extern const agentkit::Error ErrTransactionIdMismatch;
extern const agentkit::Error ErrProtocolIdMismatch;
extern const agentkit::Error ErrUnitIdMismatch;
extern const agentkit::Error ErrFunctionCodeMismatch;
extern const agentkit::Error ErrResponseTooShort;  // "modbus: response too short"
extern const agentkit::Error ErrResponseTooLong;   // "modbus: response too long"
extern const agentkit::Error ErrByteCountMismatch;
extern const agentkit::Error ErrEchoMismatch;

// Exception codes a server answers with; the wire may carry others.
enum class ExceptionCode : std::uint8_t {
  kIllegalFunction = 0x01,
  kIllegalDataAddress = 0x02,
  kIllegalDataValue = 0x03,
  kServerDeviceFailure = 0x04,
  kAcknowledge = 0x05,
  kServerDeviceBusy = 0x06,
  kMemoryParityError = 0x08,
  kGatewayPathUnavailable = 0x0A,
  kGatewayTargetDeviceFailedToRespond = 0x0B,
};

// "illegal data address" for 2; "unknown" for codes outside the table above.
const char* ExceptionName(std::uint8_t code);

// An exception response: "modbus: exception '2' (illegal data address), function '3'".
class ExceptionError final : public agentkit::ErrorDetail {
 public:
  ExceptionError(std::uint8_t function, std::uint8_t code) : function_(function), code_(code) {}

  std::string Text() const override;
  std::uint8_t function() const { return function_; }
  std::uint8_t code() const { return code_; }

 private:
  std::uint8_t function_;
  std::uint8_t code_;
};

agentkit::Error MakeExceptionError(std::uint8_t function, std::uint8_t code);
agentkit::Error MakeExceptionError(std::uint8_t function, ExceptionCode code);

}  // namespace modbus
