// The 17 canonical gRPC status code names; gRPC itself offers no lookup by name.
#include "tools/gateway-sim/status_codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace gatewaysim {
namespace {

// The position is the numeric code, NOT_FOUND being 5 for example, so the order must not change.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// Texts of different length are unequal. The characters are taken as unsigned because toupper() is
// undefined for negative values.
bool SameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::toupper(x) == std::toupper(y); });
}

}  // namespace

// A number outside the table, such as 17 or -1, is returned as digits.
std::string StatusCodeName(int code) {
  if (code >= 0 && code < static_cast<int>(kCodeNames.size())) {
    return std::string(kCodeNames[code]);
  }
  return std::to_string(code);
}

base::Result<int> ParseStatusCode(std::string_view text) {
  int number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text has to be a number, so "5x" does not count as 5. A number out of range, such as
  // "17", falls through to the names, matches none and ends in the error, as does an empty text.
  if (error == std::errc() && end == text.data() + text.size()) {
    if (number >= 0 && number < static_cast<int>(kCodeNames.size())) return number;
  }
  for (std::size_t code = 0; code < kCodeNames.size(); ++code) {
    if (SameLetters(text, kCodeNames[code])) return static_cast<int>(code);
  }
  return base::Fail(base::Error::Format(
      "unknown gRPC status code \"{}\" (use a name such as NOT_FOUND or a number 0..16)", text));
}

// Code 5 with an empty message gives NOT_FOUND; with a message, that follows in quotes.
std::string Describe(const RpcStatus& status) {
  if (status.message.empty()) return StatusCodeName(status.code);
  return fmt::format("{} \"{}\"", StatusCodeName(status.code), status.message);
}

}  // namespace gatewaysim
