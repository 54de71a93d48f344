// Marshal and Unmarshal: item values to and from the bytes of their Modbus location.
#include "device/encoding.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

#include "agentkit/utils/fixed_errors.h"
#include "agentkit/values/utf8.h"
#include "device/configuration.h"
#include "device/errors.h"

namespace device {
namespace {

using agentkit::values::Bytes;
using agentkit::values::DataType;
using agentkit::values::NativeValue;
using base::Error;
using base::Fail;
using base::Result;
using google::protobuf::Value;

// The unsigned integer as wide as T, holding T's bit pattern.
template <typename T>
using Bits = std::conditional_t<
    sizeof(T) == 1, std::uint8_t,
    std::conditional_t<sizeof(T) == 2, std::uint16_t,
                       std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <typename T>
Bits<T> ToBits(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? 1 : 0;
  } else {
    return std::bit_cast<Bits<T>>(value);
  }
}

template <typename T>
T FromBits(Bits<T> bits) {
  if constexpr (std::is_same_v<T, bool>) {
    return bits != 0;
  } else {
    return std::bit_cast<T>(bits);
  }
}

// The value's bytes, most significant first; Arrange puts them into the device's order.
template <typename T>
Bytes Encoded(T value) {
  const Bits<T> bits = ToBits(value);
  Bytes bytes(sizeof(T));
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes[sizeof(T) - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
  }
  return bytes;
}

// Where the location's byte `i`, counted most significant first, lies in `order`. Each order is
// its own inverse, so the same index also takes a byte back.
std::size_t ArrangedIndex(std::size_t i, std::size_t size, ByteOrder order) {
  switch (order) {
    case ByteOrder::BigEndian:
      break;
    case ByteOrder::LittleEndian:
      return size - 1 - i;
    case ByteOrder::ByteSwap:
      // Bytes swap inside each word; an odd last byte stays.
      return (i ^ 1u) < size ? i ^ 1u : i;
    case ByteOrder::WordSwap: {
      // Whole words change places; an odd last byte stays last.
      const std::size_t words = size / 2;
      return i < 2 * words ? 2 * (words - 1 - i / 2) + i % 2 : i;
    }
  }
  return i;
}

// The value at the start of the location, most significant first, read from the location's
// bytes as they are in `order`: no copy of the location is made.
template <typename T>
T Decoded(std::span<const std::uint8_t> location, ByteOrder order) {
  Bits<T> bits = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bits = static_cast<Bits<T>>(bits << 8 | location[ArrangedIndex(i, location.size(), order)]);
  }
  return FromBits<T>(bits);
}

constexpr std::string_view kBoolean = "a boolean (true or false)";

// Whether `value` is present and of `kind`. Values of another kind are refused rather than read
// as zero, false or empty: that would write a silent zero to the equipment.
bool Holds(const Value* value, Value::KindCase kind) {
  return value != nullptr && value->kind_case() == kind;
}

// The refusal of a value of another kind than `wanted`, saying what came.
Error NotA(const Value* value, std::string_view wanted) {
  if (value == nullptr || value->kind_case() == Value::KIND_NOT_SET) {
    return InvalidValue("none given, want {}", wanted);
  }
  return InvalidValue("{} is not {}", ShownValue(*value), wanted);
}

Result<double> Number(const Value* value) {
  if (!Holds(value, Value::kNumberValue)) return Fail(NotA(value, "a number"));
  return value->number_value();
}

// The integer the number is, when the type Out holds it exactly; a fraction or a number outside
// Out is refused rather than cut or wrapped, so that nothing is written but what was asked for.
template <typename Out>
Result<Out> ExactInteger(double number, DataType type) {
  if (!std::isfinite(number)) return Fail(InvalidValue("{} is not a finite number", number));
  // The first integer beyond Out: 2^bits when unsigned, 2^(bits-1) when signed. Both bounds are
  // exact doubles.
  const double low = static_cast<double>(std::numeric_limits<Out>::min());
  const double end = std::ldexp(1.0, std::numeric_limits<Out>::digits);
  if (number < low || number >= end) {
    return Fail(InvalidValue("{} is outside {} ({}..{})", number, type,
                             std::numeric_limits<Out>::min(), std::numeric_limits<Out>::max()));
  }
  if (std::trunc(number) != number) {
    return Fail(InvalidValue("{} is not a whole number, as {} holds", number, type));
  }
  return static_cast<Out>(number);
}

template <typename Out>
Result<Bytes> IntegerBytes(const Value* value, DataType type) {
  return Number(value)
      .and_then([type](double number) { return ExactInteger<Out>(number, type); })
      .map([](Out whole) { return Encoded(whole); });
}

// The nearest float, as a conversion rounds. A finite number that rounds beyond the largest
// float is refused: it would be stored as infinity or as a different number. NaN and the
// infinities are stored as themselves.
Result<float> ToFloat32(double number) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  if (std::isnan(number)) return std::signbit(number) ? -kNaN : kNaN;
  if (std::isinf(number)) return static_cast<float>(number);
  // Halfway between the largest float and 2^128: from here on a conversion rounds to infinity.
  constexpr double kOverflow = 0x1.ffffffp+127;
  if (std::fabs(number) >= kOverflow) {
    return Fail(InvalidValue("{} is outside float32 (largest magnitude {})", number,
                             std::numeric_limits<float>::max()));
  }
  return static_cast<float>(std::clamp(number, -double{std::numeric_limits<float>::max()},
                                       double{std::numeric_limits<float>::max()}));
}

// The text's UTF-8 bytes, as they are: a read decodes them as UTF-8 again.
Result<Bytes> Utf8Text(const Value* value) {
  if (!Holds(value, Value::kStringValue)) return Fail(NotA(value, "a text"));
  const std::string& text = value->string_value();
  return Bytes(text.begin(), text.end());
}

// One byte per element, last element first; every element must be a byte's value.
Result<Bytes> ReversedArray(const Value* value) {
  if (!Holds(value, Value::kListValue)) return Fail(NotA(value, "a list of bytes"));
  const auto& elements = value->list_value().values();
  Bytes bytes;
  bytes.reserve(elements.size());
  for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
    const auto number = Number(&*element);
    if (!number) return Fail(number.error());
    if (!(*number >= 0 && *number <= 255 && std::trunc(*number) == *number)) {
      return Fail(InvalidValue("{} in the list is not a byte (a whole number 0 to 255)", *number));
    }
    bytes.push_back(static_cast<std::uint8_t>(*number));
  }
  return bytes;
}

// Where a register's bit lies in the register as carried: the device's order swaps the register's
// two bytes for Little-Endian (DCBA) and BADC, and keeps them for Big-Endian (ABCD) and CDAB.
int WireBit(int bit, ByteOrder order) {
  const bool swapped = order == ByteOrder::LittleEndian || order == ByteOrder::ByteSwap;
  return swapped ? (bit + 8) % 16 : bit;
}

// Text in a register location with its first character in each register's second byte: the
// bytes of each pair change places, in both directions.
void SwapRegisterBytes(Bytes& bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
}

bool LowFirstText(const Item& item) {
  return item.DType() == DataType::String && IsRegisterArea(item.Location().area) &&
         item.Options().textOrder == TextOrder::LowFirst;
}

// The value's own bytes, most significant first, before fitting them to the location.
Result<Bytes> Converted(DataType type, const Value* value) {
  const auto encoded = [](auto native) { return Encoded(native); };
  switch (type) {
    case DataType::Int8:
      return IntegerBytes<std::int8_t>(value, type);
    case DataType::Int16:
      return IntegerBytes<std::int16_t>(value, type);
    case DataType::Int32:
      return IntegerBytes<std::int32_t>(value, type);
    case DataType::Int64:
      return IntegerBytes<std::int64_t>(value, type);
    case DataType::Uint8:
      return IntegerBytes<std::uint8_t>(value, type);
    case DataType::Uint16:
      return IntegerBytes<std::uint16_t>(value, type);
    case DataType::Uint32:
      return IntegerBytes<std::uint32_t>(value, type);
    case DataType::Uint64:
      return IntegerBytes<std::uint64_t>(value, type);
    case DataType::Float32:
      return Number(value).and_then(ToFloat32).map(encoded);
    case DataType::Float64:
      return Number(value).map(encoded);
    case DataType::Boolean:
      if (!Holds(value, Value::kBoolValue)) return Fail(NotA(value, kBoolean));
      return encoded(value->bool_value());
    case DataType::String:
      return Utf8Text(value);
    case DataType::Array:
      return ReversedArray(value);
    default:
      return Fail(Error::Format("data type {} ({}) is not supported", type, type));
  }
}

// The text held in a location: up to the zero bytes that pad it at the end, each byte that is
// not part of valid UTF-8 replaced by U+FFFD, so that the gateway always receives valid text.
std::string TextOfRegisters(std::span<const std::uint8_t> data) {
  while (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
  return agentkit::values::ValidUtf8(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

// A fixed-size value fills the first bytes of its location, most significant first, before the
// location is arranged in the device's order: so it sits in the first bytes for ABCD and in the
// last, reversed, for DCBA.
template <typename T>
Result<NativeValue> DecodedFixed(DataType type, std::span<const std::uint8_t> data,
                                 ByteOrder order) {
  if (data.size() < sizeof(T)) {
    return Fail(
        Error::Format("response too short for {}: {} of {} bytes", type, data.size(), sizeof(T)));
  }
  return NativeValue(Decoded<T>(data, order));
}

// The value as the location holds it, before any scaling.
Result<NativeValue> UnmarshalRaw(DataType type, std::span<const std::uint8_t> data,
                                 ByteOrder order) {
  switch (type) {
    case DataType::Int8:
      return DecodedFixed<std::int8_t>(type, data, order);
    case DataType::Int16:
      return DecodedFixed<std::int16_t>(type, data, order);
    case DataType::Int32:
      return DecodedFixed<std::int32_t>(type, data, order);
    case DataType::Uint8:
      return DecodedFixed<std::uint8_t>(type, data, order);
    case DataType::Uint16:
      return DecodedFixed<std::uint16_t>(type, data, order);
    case DataType::Uint32:
      return DecodedFixed<std::uint32_t>(type, data, order);
    case DataType::Int64:
      return DecodedFixed<std::int64_t>(type, data, order);
    case DataType::Uint64:
      return DecodedFixed<std::uint64_t>(type, data, order);
    case DataType::Float32:
      return DecodedFixed<float>(type, data, order);
    case DataType::Float64:
      return DecodedFixed<double>(type, data, order);
    case DataType::Boolean:
      return DecodedFixed<bool>(type, data, order);
    case DataType::String:
      return NativeValue(TextOfRegisters(data));
    case DataType::Array:
      return NativeValue(Bytes(data.begin(), data.end()));
    default:
      return Fail(agentkit::utils::ErrNotSupported);
  }
}

// The coils of byte `index` of a location's packed image: all eight, fewer in the last byte of a
// count that is no multiple of 8, none beyond the count.
std::uint8_t CoilMask(std::size_t index, std::uint16_t coils) {
  const std::size_t first = index * 8;
  if (first >= coils) return 0;
  const std::size_t held = std::min<std::size_t>(8, coils - first);
  return static_cast<std::uint8_t>((1u << held) - 1);
}

std::string Coils(std::uint16_t count) {
  return fmt::format("{} coil{}", count, count == 1 ? "" : "s");
}

// A device stores only the bits of the coils written: a value that sets any other bit of the image
// would be confirmed but stored cut. `image` holds the value as sent, `value` the number for it.
Error CoilsHold(const Item& item, const Value* value, const Bytes& image, ByteOrder order) {
  const std::uint16_t coils = item.Location().bitsCount;
  bool held = true;
  for (std::size_t i = 0; i < image.size(); ++i)
    held = held && (image[i] & ~CoilMask(i, coils)) == 0;
  if (held) return Error();
  switch (item.DType()) {
    case DataType::String:
      return InvalidValue("the text needs more than the location's {}", Coils(coils));
    case DataType::Array:
      return InvalidValue("the list needs more than the location's {}", Coils(coils));
    default: {
      // Only one-byte types leave a byte partly on coils (wider ones take whole bytes), so the
      // value's byte alone says what the location holds.
      const auto largest = CoilMask(ArrangedIndex(0, image.size(), order), coils);
      return InvalidValue("{} needs more than the location's {} (they hold 0..{})",
                          value->number_value(), Coils(coils), largest);
    }
  }
}

}  // namespace

std::size_t WriteSize(const MemoryAddress& location) {
  if (IsRegisterArea(location.area)) return static_cast<std::size_t>(location.BytesAmount());
  return (location.bitsCount + 7u) / 8u;
}

void Arrange(Bytes& bytes, ByteOrder order) {
  if (order == ByteOrder::BigEndian) return;
  Bytes arranged(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    arranged[ArrangedIndex(i, bytes.size(), order)] = bytes[i];
  }
  bytes.swap(arranged);
}

Result<RegisterBits> BitUpdate(const Item& item, const Value* value, ByteOrder order) {
  if (!Holds(value, Value::kBoolValue)) return Fail(NotA(value, kBoolean));
  const auto mask = static_cast<std::uint16_t>(1u << WireBit(*item.Location().bit, order));
  return RegisterBits{mask, value->bool_value() ? mask : std::uint16_t{0}};
}

Result<Bytes> Marshal(const Item& item, const Value* value, ByteOrder order) {
  const ItemOptions& options = item.Options();
  Value raw;
  if (options.Scaled()) {
    const auto engineering = Number(value);
    if (!engineering) return Fail(engineering.error());
    const double number = RawNumber(options, item.DType(), *engineering);
    // A tiny scale can take a finite value beyond every double: it would be stored as infinity.
    if (std::isfinite(*engineering) && !std::isfinite(number)) {
      return Fail(InvalidValue(
          "{} overflows once scaled to its raw value ((value - offset) / scale)", *engineering));
    }
    raw.set_number_value(number);
    value = &raw;
  }
  auto bytes = Converted(item.DType(), value);
  if (!bytes) return bytes;
  const MemoryAddress& location = item.Location();
  const auto size = static_cast<std::size_t>(location.BytesAmount());
  // Fixed-size values fill their location and take the device's order; text and arrays are
  // never reordered. Coils are written whole, so a value fills every byte of their image.
  if (agentkit::values::SizeInBytes(item.DType()) != 0) {
    const std::size_t filled = location.area == MemoryArea::DO ? WriteSize(location) : size;
    if (bytes->size() < filled) bytes->resize(filled, std::uint8_t{0});
    Arrange(*bytes, order);
  }
  if (location.area == MemoryArea::DO && location.IsSingleOp() && bytes->empty()) {
    return Fail(InvalidValue("an empty text or list sets no coil"));
  }
  // Text fills its whole location, so that a later read returns it and not the tail of an older,
  // longer text.
  if (item.DType() == DataType::String && bytes->size() < WriteSize(location)) {
    bytes->resize(WriteSize(location), std::uint8_t{0});
  }
  if (LowFirstText(item)) SwapRegisterBytes(*bytes);
  if (!IsRegisterArea(location.area)) {
    if (Error err = CoilsHold(item, value, *bytes, order)) return Fail(err);
  } else if (bytes->size() > size) {
    return Fail(Error::New("value size exceeds the limit"));
  }
  return bytes;
}

Result<NativeValue> Unmarshal(const Item& item, std::span<const std::uint8_t> data,
                              ByteOrder order) {
  if (const auto bit = item.Location().bit) {
    if (data.size() < 2) {
      return Fail(
          Error::Format("response too short for a register's bit: {} of 2 bytes", data.size()));
    }
    const auto wire = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    return NativeValue(((wire >> WireBit(*bit, order)) & 1u) != 0);
  }
  if (LowFirstText(item)) {
    Bytes swapped(data.begin(), data.end());
    SwapRegisterBytes(swapped);
    return NativeValue(TextOfRegisters(swapped));
  }
  auto raw = UnmarshalRaw(item.DType(), data, order);
  if (!raw || !item.Options().Scaled()) return raw;
  return Engineering(item.Options(), std::move(*raw));
}

}  // namespace device
