// Errors of the Modbus TCP layer. Fixed errors are compared by identity
// (`err == modbus::ErrRequestTimedOut`); an exception answered by a device is an ExceptionError
// that callers inspect with `err.As<modbus::ExceptionError>()`.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace modbus {

// Transport.
extern const base::Error ErrRequestTimedOut;   // "modbus: request timed out"
extern const base::Error ErrConnectTimedOut;   // "modbus: connect timed out"
extern const base::Error ErrConnectionClosed;  // "modbus: connection closed"
extern const base::Error ErrCanceled;          // "modbus: request canceled"
extern const base::Error ErrClientClosed;      // "modbus: client closed"
// A request found no connection and could not open one in time: the address did not answer,
// which is no unit's silence. The text of ErrRequestTimedOut, another error.
extern const base::Error ErrRequestDialTimedOut;  // "modbus: request timed out"

// Framing.
extern const base::Error ErrFrameTooShort;      // "modbus: frame too short"
extern const base::Error ErrInvalidLength;      // "modbus: invalid length in header"
extern const base::Error ErrFrameSizeMismatch;  // "modbus: frame size does not match its length"

// A response that does not answer its request.
extern const base::Error ErrTransactionIdMismatch;
extern const base::Error ErrProtocolIdMismatch;
extern const base::Error ErrUnitIdMismatch;
extern const base::Error ErrFunctionCodeMismatch;
extern const base::Error ErrResponseTooShort;  // "modbus: response too short"
extern const base::Error ErrResponseTooLong;   // "modbus: response too long"
extern const base::Error ErrByteCountMismatch;
extern const base::Error ErrEchoMismatch;
// RTU framing: an answer whose CRC is wrong, or bytes that make no answer to the request.
extern const base::Error ErrBadCrc;      // "modbus: answer CRC does not match"
extern const base::Error ErrUnfitFrame;  // "modbus: answer bytes fit no request"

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
class ExceptionError final : public base::ErrorDetail {
 public:
  ExceptionError(std::uint8_t function, std::uint8_t code) : function_(function), code_(code) {}

  std::string Text() const override;
  std::uint8_t function() const { return function_; }
  std::uint8_t code() const { return code_; }

 private:
  std::uint8_t function_;
  std::uint8_t code_;
};

// Whether the device itself answered the request, but not with what was asked: an exception, or
// an answer of the request's own transaction, unit and function whose size does not fit it; on an
// RTU connection also a bad CRC or bytes that fit no answer, which are discarded until the line is
// quiet. The connection stays in step after such an answer, and the failure is the request's alone;
// every other failure (refused, closed, timed out, a frame of another request, garbage) is the
// connection's.
bool IsAnswerFailure(const base::Error& err);

base::Error MakeExceptionError(std::uint8_t function, std::uint8_t code);
base::Error MakeExceptionError(std::uint8_t function, ExceptionCode code);

}  // namespace modbus
