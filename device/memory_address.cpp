// Memory areas and the location notation of property names.
#include "device/memory_address.h"

#include <array>
#include <charconv>
#include <optional>

#include "device/errors.h"
#include "modbus/pdu.h"

namespace device {
namespace {

using agentkit::values::DataType;

// Indexed by area code.
constexpr std::array<std::string_view, 4> kAreaNames = {"DO", "DI", "AI", "AO"};

// Limits of one request: coils or inputs per read, registers per write.
constexpr std::uint16_t kMaxDiscreteBits = modbus::kMaxReadBits;
constexpr std::uint16_t kMaxRegisterBits = modbus::kMaxWriteRegisters * 16;

// The area whose notation is exactly `name`, upper case.
std::optional<MemoryArea> AreaNamed(std::string_view name) {
  for (std::size_t code = 0; code < kAreaNames.size(); ++code) {
    if (kAreaNames[code] == name) return static_cast<MemoryArea>(code);
  }
  return std::nullopt;
}

// The parts of a name that matches ^(DI|DO|AI|AO):([0-9xXa-fA-F]+)(:([0-9]+)|\.([0-9]+))?$
struct Notation {
  MemoryArea area;
  std::string_view start;
  std::optional<std::string_view> count;
  std::optional<std::string_view> bit;
};

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

bool IsStartChar(char c) {
  return IsDecimalDigit(c) || c == 'x' || c == 'X' || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// Hand-written rather than std::regex: names come from the network, and libstdc++'s regex
// executor recurses once per character, so a long name could exhaust the stack.
std::optional<Notation> Match(std::string_view text) {
  if (text.size() < 4 || text[2] != ':') return std::nullopt;
  const auto area = AreaNamed(text.substr(0, 2));
  if (!area) return std::nullopt;
  text.remove_prefix(3);
  std::size_t start_size = 0;
  while (start_size < text.size() && IsStartChar(text[start_size])) ++start_size;
  if (start_size == 0) return std::nullopt;
  Notation notation{*area, text.substr(0, start_size), std::nullopt, std::nullopt};
  text.remove_prefix(start_size);
  if (text.empty()) return notation;
  if (text.size() < 2 || (text[0] != ':' && text[0] != '.')) return std::nullopt;
  const bool bit = text[0] == '.';
  text.remove_prefix(1);
  for (char c : text) {
    if (!IsDecimalDigit(c)) return std::nullopt;
  }
  (bit ? notation.bit : notation.count) = text;
  return notation;
}

// All of `digits` as a number in `base`; nothing when empty, not all digits, or above 65535.
std::optional<std::uint16_t> ParseUint16(std::string_view digits, int base) {
  std::uint16_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// The base follows the prefix: 0x hexadecimal, 0b binary, any other leading 0 octal.
std::optional<std::uint16_t> ParseStart(std::string_view text) {
  if (text.size() > 2 && text[0] == '0') {
    if (text[1] == 'x' || text[1] == 'X') return ParseUint16(text.substr(2), 16);
    if (text[1] == 'b' || text[1] == 'B') return ParseUint16(text.substr(2), 2);
  }
  if (text.size() > 1 && text[0] == '0') return ParseUint16(text.substr(1), 8);
  return ParseUint16(text, 10);
}

}  // namespace

bool IsRegisterArea(MemoryArea area) { return area == MemoryArea::AI || area == MemoryArea::AO; }

std::string_view String(MemoryArea area) {
  const auto code = static_cast<std::size_t>(area);
  return code < kAreaNames.size() ? kAreaNames[code] : "Unknown";
}

base::Error FromString(std::string_view text, MemoryArea& area) {
  std::string upper(text);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  const auto named = AreaNamed(upper);
  if (!named) return ErrInvalidMemArea;
  area = *named;
  return {};
}

std::uint32_t MemoryAddress::Units() const {
  return IsRegisterArea(area) ? bitsCount / 16u : bitsCount;
}

std::uint32_t MemoryAddress::EndAddress() const { return std::uint32_t{start} + Units(); }

int MemoryAddress::BytesAmount() const { return bitsCount <= 8 ? 1 : bitsCount / 8; }

bool MemoryAddress::IsSingleOp() const {
  switch (area) {
    case MemoryArea::AI:
    case MemoryArea::AO:
      return bitsCount == 16;
    case MemoryArea::DO:
    case MemoryArea::DI:
      return bitsCount >= 1 && bitsCount <= 16;
  }
  return false;
}

bool MemoryAddress::IsRepresentableAs(DataType type) const {
  if (bit) return type == DataType::Boolean;
  switch (type) {
    case DataType::String:
    case DataType::Array:
      return true;
    case DataType::Boolean:
      // A boolean tests the first byte of the packed coil image as a whole, or a register's bit.
      return IsRegisterArea(area) || bitsCount <= 8;
    case DataType::Nil:
    case DataType::Object:
      return false;
    default:
      // A number needs its whole size; invalid codes have none. Beyond one request's single
      // coil, coils are written as whole packed bytes: a count that leaves a byte partly filled
      // could not hold what is written there.
      if (area == MemoryArea::DO && !IsSingleOp() && bitsCount % 8 != 0) return false;
      return agentkit::values::IsValid(type) &&
             agentkit::values::SizeInBytes(type) <= BytesAmount();
  }
}

base::Result<MemoryAddress> ParseMemoryAddr(std::string_view text) {
  const auto notation = Match(text);
  if (!notation) return base::Fail(ErrInvalidItemAddr);
  const auto start = ParseStart(notation->start);
  if (!start) return base::Fail(ErrInvalidMemStartAddr);
  const bool registers = IsRegisterArea(notation->area);
  if (notation->bit) {
    const auto bit = ParseUint16(*notation->bit, 10);
    if (!registers || !bit || *bit > 15) return base::Fail(ErrInvalidBit);
    return MemoryAddress{*start, 16, notation->area, static_cast<std::uint8_t>(*bit)};
  }
  if (!notation->count) {
    return MemoryAddress{*start, static_cast<std::uint16_t>(registers ? 16 : 1), notation->area};
  }
  const auto count = ParseUint16(*notation->count, 10);
  if (!count || *count == 0) return base::Fail(ErrInvalidQuantity);
  const bool fits =
      registers ? *count % 16 == 0 && *count <= kMaxRegisterBits : *count <= kMaxDiscreteBits;
  if (!fits) return base::Fail(ErrInvalidQuantity);
  return MemoryAddress{*start, *count, notation->area};
}

}  // namespace device
