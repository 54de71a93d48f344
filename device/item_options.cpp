// Property options: parsing the attributes, and the arithmetic of engineering values.
#include "device/item_options.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#include "device/configuration.h"
#include "device/errors.h"
#include "device/memory_address.h"

namespace device {
namespace {

using agentkit::values::DataType;
using base::Error;
using base::Fail;
using base::Result;

bool IsIntegerType(DataType type) {
  switch (type) {
    case DataType::Int8:
    case DataType::Int16:
    case DataType::Int32:
    case DataType::Int64:
    case DataType::Uint8:
    case DataType::Uint16:
    case DataType::Uint32:
    case DataType::Uint64:
      return true;
    default:
      return false;
  }
}

bool IsNumberType(DataType type) {
  return IsIntegerType(type) || type == DataType::Float32 || type == DataType::Float64;
}

Error Invalid(std::string_view name, std::string_view key, const google::protobuf::Value& value,
              std::string_view want) {
  return Error::Format("property {}: invalid {} {}: {}", name, key, ShownValue(value), want);
}

// The finite number under `key`, when the attributes hold one; `accept` says what else it must be.
template <typename Accept>
Result<std::optional<double>> NumberAttribute(std::string_view name,
                                              const google::protobuf::Struct& attributes,
                                              const std::string& key, std::string_view want,
                                              Accept accept) {
  const google::protobuf::Value* value = Field(attributes, key);
  if (value == nullptr) return std::nullopt;
  const auto number = NumberOrNumericText(*value);
  if (!number || !std::isfinite(*number) || !accept(*number)) {
    return Fail(Invalid(name, key, *value, want));
  }
  return number;
}

Result<TextOrder> TextOrderAttribute(std::string_view name, DataType type,
                                     const google::protobuf::Struct& attributes) {
  const google::protobuf::Value* value = Field(attributes, "textOrder");
  if (value == nullptr) return TextOrder::HighFirst;
  // Only text in registers has bytes to swap: anywhere else the order would be silently ignored.
  // A name that is no location is the item's to refuse.
  const auto location = ParseMemoryAddr(name);
  if (type != DataType::String || (location && !IsRegisterArea(location->area))) {
    return Fail(Invalid(name, "textOrder", *value,
                        "textOrder applies to string properties on registers only"));
  }
  if (value->has_string_value() && value->string_value() == "high-first") {
    return TextOrder::HighFirst;
  }
  if (value->has_string_value() && value->string_value() == "low-first") {
    return TextOrder::LowFirst;
  }
  return Fail(Invalid(name, "textOrder", *value, "want \"high-first\" or \"low-first\""));
}

std::optional<double> Bound(const google::protobuf::Value* value) {
  if (value == nullptr || !value->has_number_value()) return std::nullopt;
  return value->number_value();
}

// The whole number n when `scale` is 1/n for n above 1 (0.1, 0.01, ...): multiplying by such a
// scale rounds twice, dividing by n once, so 2653 shows as 26.53 and not 26.530000000000001.
std::optional<double> InverseWhole(double scale) {
  const double inverse = 1 / scale;
  const double whole = std::round(inverse);
  if (std::fabs(whole) < 2 || std::fabs(inverse - whole) > 1e-9 * std::fabs(whole)) {
    return std::nullopt;
  }
  return whole;
}

// The decimal places of a number as written at its shortest: 0.1 and 0.5 have one, 0.01 and 0.25
// two, -40 none, 1e-3 three.
int DecimalPlaces(double number) {
  std::string text = fmt::format("{}", number);
  int exponent = 0;
  if (const auto e = text.find('e'); e != std::string::npos) {
    exponent = std::stoi(text.substr(e + 1));
    text.resize(e);
  }
  const auto dot = text.find('.');
  const int fraction = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
  return std::max(0, fraction - exponent);
}

// `number` rounded to `places` decimals; unchanged where a double has no such decimals to drop.
// Adding 0 turns a rounded -0 into 0.
double RoundedTo(double number, int places) {
  const double power = std::pow(10.0, places);
  const double shifted = number * power;
  if (!std::isfinite(shifted) || std::fabs(shifted) >= 0x1p52) return number;
  return std::round(shifted) / power + 0.0;
}

bool IsInteger(const agentkit::values::NativeValue& value) {
  return std::visit(
      [](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        return std::is_integral_v<T> && !std::is_same_v<T, bool>;
      },
      value.kind);
}

constexpr std::string_view kAttributeKeys[] = {"scale", "offset", "deadband", "textOrder"};

// The letters to insert, delete or replace to turn `a` into `b`; a swap of neighbours counts two.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

Error CheckBounds(std::string_view name, const ItemOptions& options) {
  if (!options.minimum || !options.maximum || *options.minimum <= *options.maximum) return Error();
  return Error::Format("property {}: invalid minimum {}: want at most the maximum {}", name,
                       *options.minimum, *options.maximum);
}

std::vector<NearMiss> NearMisses(const google::protobuf::Struct& attributes) {
  std::vector<NearMiss> misses;
  for (const auto& [key, value] : attributes.fields()) {
    const auto ours = [&](std::string_view attribute) { return attribute == key; };
    if (std::any_of(std::begin(kAttributeKeys), std::end(kAttributeKeys), ours)) continue;
    for (const std::string_view attribute : kAttributeKeys) {
      if (EditDistance(key, attribute) <= 2) {
        misses.push_back({key, std::string(attribute)});
        break;
      }
    }
  }
  // The attributes' map has no order of its own: records come in the order of the keys.
  std::sort(misses.begin(), misses.end(),
            [](const NearMiss& a, const NearMiss& b) { return a.key < b.key; });
  return misses;
}

Result<ItemOptions> ParseItemOptions(std::string_view name, DataType type,
                                     const PropertyFields& fields) {
  ItemOptions options;
  options.minimum = Bound(fields.minimum);
  options.maximum = Bound(fields.maximum);
  if (fields.attributes == nullptr) return options;
  const google::protobuf::Struct& attributes = *fields.attributes;
  const bool numbers = IsNumberType(type);
  const auto scale = NumberAttribute(
      name, attributes, "scale",
      numbers ? "want a number other than 0" : "scale applies to integer and float types only",
      [&](double n) { return numbers && n != 0; });
  if (!scale) return Fail(scale.error());
  const auto offset =
      NumberAttribute(name, attributes, "offset",
                      numbers ? "want a number" : "offset applies to integer and float types only",
                      [&](double) { return numbers; });
  if (!offset) return Fail(offset.error());
  const auto deadband = NumberAttribute(name, attributes, "deadband", "want a number, 0 or more",
                                        [](double n) { return n >= 0; });
  if (!deadband) return Fail(deadband.error());
  const auto textOrder = TextOrderAttribute(name, type, attributes);
  if (!textOrder) return Fail(textOrder.error());
  options.scale = *scale;
  options.offset = *offset;
  options.deadband = deadband->value_or(0);
  options.textOrder = *textOrder;
  return options;
}

std::optional<double> AsNumber(const agentkit::values::NativeValue& value) {
  return std::visit(
      [](const auto& held) -> std::optional<double> {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
          return static_cast<double>(held);
        } else {
          return std::nullopt;
        }
      },
      value.kind);
}

agentkit::values::NativeValue Engineering(const ItemOptions& options,
                                          agentkit::values::NativeValue raw) {
  if (!options.Scaled()) return raw;
  const auto number = AsNumber(raw);
  if (!number) return raw;
  const double scale = options.scale.value_or(1);
  const auto whole = InverseWhole(scale);
  const double scaled = whole ? *number / *whole : *number * scale;
  const double offset = options.offset.value_or(0);
  // A whole raw number times the scale, plus the offset, has no more decimals than they carry:
  // any further digits are the noise of binary arithmetic (25.400000000000006). A float's own
  // decimals are its value and stay.
  if (!IsInteger(raw)) return scaled + offset;
  return RoundedTo(scaled + offset, std::max(DecimalPlaces(scale), DecimalPlaces(offset)));
}

double RawNumber(const ItemOptions& options, DataType type, double engineering) {
  const double shifted = engineering - options.offset.value_or(0);
  const double scale = options.scale.value_or(1);
  const auto whole = InverseWhole(scale);
  const double raw = whole ? shifted * *whole : shifted / scale;
  return IsIntegerType(type) ? std::round(raw) : raw;
}

Error CheckLimits(const ItemOptions& options, const google::protobuf::Value* value) {
  if (value == nullptr || !value->has_number_value()) return Error();
  const double number = value->number_value();
  const bool below = options.minimum && !(number >= *options.minimum);
  const bool above = options.maximum && !(number <= *options.maximum);
  if (!below && !above) return Error();
  const auto shown = [](const std::optional<double>& bound) {
    return bound ? fmt::format("{}", *bound) : std::string();
  };
  return InvalidValue("{} is outside the property's limits {}..{}", number, shown(options.minimum),
                      shown(options.maximum));
}

}  // namespace device
