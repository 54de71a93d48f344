// Device configuration keys and the checks of their values.
#include "device/configuration.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agentkit/utils/fixed_errors.h"
#include "modbus/address.h"

namespace device {

using base::Error;

// The pointer refers into `fields` and is valid only while that entry exists.
const google::protobuf::Value* Field(const google::protobuf::Struct& fields,
                                     const std::string& key) {
  const auto found = fields.fields().find(key);
  return found == fields.fields().end() ? nullptr : &found->second;
}

// A missing key, another kind and an empty text all give the same result; use Field where the
// difference matters.
std::string TextField(const google::protobuf::Struct& fields, const std::string& key) {
  const auto* value = Field(fields, key);
  return value != nullptr && value->has_string_value() ? value->string_value() : std::string();
}

double NumberField(const google::protobuf::Struct& fields, const std::string& key) {
  const auto* value = Field(fields, key);
  return value != nullptr && value->has_number_value() ? value->number_value() : 0.0;
}

// Checks presence only: a key holding null passes, and its value is left to checks such as
// PollingRateOf. The order of the table decides which error is returned when several keys are
// missing.
Error ValidateConfiguration(const google::protobuf::Struct* configuration) {
  const std::pair<const char*, const Error*> required[] = {{"address", &ErrAddressNotFound},
                                                           {"slaveId", &ErrSlaveIdNotFound},
                                                           {"endianness", &ErrEndiannessNotFound},
                                                           {"rate", &ErrRateNotFound}};
  for (const auto& [key, missing] : required) {
    if (configuration == nullptr || !configuration->fields().contains(key)) return *missing;
  }
  return Error();
}

Error CheckAddress(std::string_view address) {
  const auto parts = modbus::SplitHostPort(address);
  // Any decimal 32-bit port: whether the device listens there is found out by connecting.
  const bool valid = parts && modbus::IsIpLiteral(*parts) &&
                     parts->port >= std::numeric_limits<std::int32_t>::min() &&
                     parts->port <= std::numeric_limits<std::int32_t>::max();
  return valid ? Error() : agentkit::utils::ErrInvalidAddress;
}

namespace {

// The whole text as a decimal number, surrounding blanks allowed.
std::optional<double> NumberInText(std::string_view text) {
  // The cast matters because std::isspace is undefined for negative char values, which bytes above
  // 127 can be.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  // std::from_chars does not accept a leading plus sign.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Requiring the end of the text refuses "12 ms", where parsing stops after 12. A number too
  // large for a double, such as "1e999", fails through `error`. The texts "inf" and "nan" do
  // parse, so callers check for them.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

Error InvalidRate(const std::string& shown) {
  return Error::Format("invalid rate {}: want a number of milliseconds, 0 or more", shown);
}

// The longest pause a timer of the polling task holds, in milliseconds.
constexpr double kMaxRateMs = 2147483647;

}  // namespace

std::optional<double> NumberOrNumericText(const google::protobuf::Value& value) {
  if (value.has_number_value()) return value.number_value();
  if (value.has_string_value()) return NumberInText(value.string_value());
  return std::nullopt;
}

std::string Shown(const std::string& text) {
  // The replace handler substitutes invalid UTF-8; the default one would throw while an error is
  // being composed.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ShownValue(const google::protobuf::Value& value) {
  if (value.has_number_value()) return fmt::format("{}", value.number_value());
  if (value.has_string_value()) return Shown(value.string_value());
  if (value.has_bool_value()) return value.bool_value() ? "true" : "false";
  if (value.has_list_value()) return "(a list)";
  if (value.has_struct_value()) return "(a structure)";
  // Reached for an explicit null and for a value with no kind set.
  return "null";
}

base::Result<std::int64_t> PollingRateOf(const google::protobuf::Value* rate) {
  const auto number = rate != nullptr ? NumberOrNumericText(*rate) : std::nullopt;
  // The range is tested before truncation, so -0.5 is refused instead of becoming 0, while 1000.9
  // gives 1000. NaN fails both comparisons and ends in the general refusal below.
  if (number && *number >= 0 && *number <= kMaxRateMs) {
    return static_cast<std::int64_t>(std::trunc(*number));
  }
  // Too large a number, infinity included, gets its own text that names the limit.
  if (number && *number > kMaxRateMs) {
    return base::Fail(Error::Format("invalid rate {}: want at most {} milliseconds",
                                    ShownValue(*rate), kMaxRateMs));
  }
  return base::Fail(InvalidRate(rate == nullptr ? "null" : ShownValue(*rate)));
}

base::Result<std::optional<std::uint16_t>> MaxReadGapOf(const google::protobuf::Value* gap) {
  if (gap == nullptr) return std::nullopt;
  const auto number = NumberOrNumericText(*gap);
  // Infinity is refused here and not capped like other large numbers.
  if (!number || !std::isfinite(*number)) {
    const bool numeric = gap->has_number_value() || gap->has_string_value();
    return base::Fail(Error::Format(
        "invalid maxReadGap {}: want a number of registers or coils, or a negative one for none",
        numeric ? ShownValue(*gap) : "of another kind than a number"));
  }
  // Tested before truncation: -0.5 means no merging, whereas 0.7 becomes a gap of 0, which is a
  // different result from nothing.
  if (*number < 0) return std::nullopt;
  // Capping first keeps the cast in range: 70000 becomes 65535.
  return static_cast<std::uint16_t>(std::min(std::trunc(*number), 65535.0));
}

// There is no conversion from other kinds: the text "true" is refused and shown quoted, and the
// number 1 is refused with the general wording.
base::Result<bool> FlagOf(const std::string& key, const google::protobuf::Value* flag) {
  if (flag == nullptr) return false;
  if (flag->has_bool_value()) return flag->bool_value();
  const std::string shown =
      flag->has_string_value() ? Shown(flag->string_value()) : "of another kind than true or false";
  return base::Fail(Error::Format("invalid {} {}: want true or false", key, shown));
}

base::Result<std::optional<std::int64_t>> BoundedNumberOf(const std::string& key,
                                                          const google::protobuf::Value* value,
                                                          std::int64_t min, std::int64_t max,
                                                          std::string_view unit) {
  if (value == nullptr) return std::nullopt;
  const auto number = NumberOrNumericText(*value);
  // The upper bound is compared with max + 1 so that a fraction above max still truncates into
  // range: with 1 to 10, 10.9 gives 10, but 11 and 0.9 are refused. NaN fails the comparisons too.
  if (number && *number >= static_cast<double>(min) && *number < static_cast<double>(max) + 1) {
    return static_cast<std::int64_t>(std::trunc(*number));
  }
  return base::Fail(Error::Format("invalid {} {}: want a number of {}, {} to {}", key,
                                  ShownValue(*value), unit, min, max));
}

std::optional<std::int32_t> TruncateToInt32(double number) {
  if (!std::isfinite(number)) return std::nullopt;
  const double truncated = std::trunc(number);
  // Converting a double that does not fit the integer type is undefined, so the check precedes the
  // cast. It looks at the truncated number, so 2147483647.9 still fits.
  if (truncated < -2147483648.0 || truncated > 2147483647.0) return std::nullopt;
  return static_cast<std::int32_t>(truncated);
}

// Going through uint32 keeps the low 8 bits: 257 gives 1 and -1 gives 255. A number that
// TruncateToInt32 rejects gives 0.
std::uint8_t UnitIdOf(double slaveId) {
  return static_cast<std::uint8_t>(
      static_cast<std::uint32_t>(TruncateToInt32(slaveId).value_or(0)));
}

}  // namespace device
