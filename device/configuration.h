// Device configuration: the keys the gateway's Config struct must carry, and the checks of their
// values.
//
//   if (Error err = ValidateConfiguration(config)) ...;     // presence of the four keys
//   if (Error err = CheckAddress("[::1]:502")) ...;           // ErrInvalidAddress
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/errors.h"

namespace google::protobuf {
class Struct;
class Value;
}  // namespace google::protobuf

namespace device {

// The first of "address", "slaveId", "endianness", "rate" that the configuration lacks; a
// null configuration (a Config command without a value) lacks them all.
base::Error ValidateConfiguration(const google::protobuf::Struct* configuration);

// host:port with an IP literal host (IPv6 in brackets) and a decimal 32-bit port.
base::Error CheckAddress(std::string_view address);

// The polling rate in milliseconds of a "rate" value: a number, or text holding one ("1000"),
// truncated toward zero, 0 to 2147483647. A rate outside that range (negative, not a number,
// infinite, too long for a timer), or a value of another kind, is refused with a text naming
// the key and the value.
base::Result<std::int64_t> PollingRateOf(const google::protobuf::Value* rate);

// The largest gap of merged reads from a "maxReadGap" value: a number or numeric text, truncated
// toward zero and capped at 65535; absent or negative: nothing (every item read on its own).
// A value that is not a finite number is refused with a text naming the key and the value.
base::Result<std::optional<std::uint16_t>> MaxReadGapOf(const google::protobuf::Value* gap);

// A switch under `key` ("shareConnection", "reportOnChange", ...): true or false; absent: false.
// Another kind of value is refused with a text naming the key and the value.
base::Result<bool> FlagOf(const std::string& key, const google::protobuf::Value* flag);

// A whole number from `min` to `max` under `key` (a number or numeric text, truncated toward
// zero); nothing when the key is absent. Anything else is refused with a text naming the key, the
// value and the range.
base::Result<std::optional<std::int64_t>> BoundedNumberOf(const std::string& key,
                                                          const google::protobuf::Value* value,
                                                          std::int64_t min, std::int64_t max,
                                                          std::string_view unit);

// A number truncated toward zero; nothing when it is not finite or does not fit 32 bits.
std::optional<std::int32_t> TruncateToInt32(double number);
// The unit id of a "slaveId" number: truncated to 32 bits, low 8 bits kept.
std::uint8_t UnitIdOf(double slaveId);

// A number, or text holding one ("12.5", blanks around it allowed); nothing for another kind of
// value.
std::optional<double> NumberOrNumericText(const google::protobuf::Value& value);
// Text as it shows in an error: quoted as JSON, so that blanks and control characters stay
// visible.
std::string Shown(const std::string& text);
// A protocol value as it shows in an error: a number, quoted text, true, false, null, "(a list)".
std::string ShownValue(const google::protobuf::Value& value);

// Field access that treats another kind as the empty text or the number 0.
std::string TextField(const google::protobuf::Struct& fields, const std::string& key);
double NumberField(const google::protobuf::Struct& fields, const std::string& key);
// The value under `key`, or null when the key is missing.
const google::protobuf::Value* Field(const google::protobuf::Struct& fields,
                                     const std::string& key);

}  // namespace device
