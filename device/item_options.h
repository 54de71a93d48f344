// The options of a property beyond its location and type, from its Property command: the
// attributes "scale", "offset", "deadband" and "textOrder", and the command's minimum and maximum.
// Without them a property's values are exactly what its location holds.
//
//   auto options = ParseItemOptions("AO:0", DataType::Int16, {.attributes = &attributes});
//   Engineering(*options, std::int16_t{2653});     // 26.53 with a scale of 0.01
//   RawNumber(*options, DataType::Int16, 26.54);   // 2654
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agentkit/values/data_type.h"
#include "agentkit/values/native_value.h"
#include "base/error.h"

namespace google::protobuf {
class Struct;
class Value;
}  // namespace google::protobuf

namespace device {

// Where the first character of a text lies in each register.
enum class TextOrder {
  HighFirst,  // the register's first byte on the wire
  LowFirst,   // its second: the two bytes of each register swapped
};

struct ItemOptions {
  // Engineering values are raw × scale + offset; with neither given, values are as read.
  std::optional<double> scale;
  std::optional<double> offset;
  // How far a number must move from the value last reported before it is reported again, when
  // the device reports on change.
  double deadband = 0;
  TextOrder textOrder = TextOrder::HighFirst;
  // Bounds of a written engineering value, when the device enforces them.
  std::optional<double> minimum;
  std::optional<double> maximum;

  bool Scaled() const { return scale.has_value() || offset.has_value(); }
  friend bool operator==(const ItemOptions&, const ItemOptions&) = default;
};

// What a Property command carries besides its name and type; null where it carries nothing.
struct PropertyFields {
  const google::protobuf::Struct* attributes = nullptr;
  const google::protobuf::Value* minimum = nullptr;
  const google::protobuf::Value* maximum = nullptr;
};

// The options of the property `name` of `type`. Attribute keys other than the four are the
// gateway's and ignored, and so are a minimum or maximum that is no number. A value that cannot
// work is refused with a text naming the property, the attribute and the value: scale or offset
// on a type that is no integer or float, a scale of 0, a negative deadband, an unknown text order,
// a text order on a property that is not a string on registers.
base::Result<ItemOptions> ParseItemOptions(std::string_view name, agentkit::values::DataType type,
                                           const PropertyFields& fields);

// "property AO:2: invalid minimum 10: want at most the maximum 5" when both bounds are given and
// the minimum is above the maximum: a device that enforces them would refuse every write.
base::Error CheckBounds(std::string_view name, const ItemOptions& options);

// An attribute key that is not one of ours but one or two letters away from one (`dedband`,
// `scael`), and the attribute it probably meant. Other keys are the gateway's own.
struct NearMiss {
  std::string key;
  std::string meant;
};
std::vector<NearMiss> NearMisses(const google::protobuf::Struct& attributes);

// The value of a number of any width, or nothing for a value that is no number.
std::optional<double> AsNumber(const agentkit::values::NativeValue& value);

// The engineering value, a double, of a raw number read from the location; any value of an item
// without scale or offset is returned as it is. For an integer raw number it is rounded to the
// decimal places that scale and offset carry (0.1 and -40: one), so 654 × 0.1 − 40 is 25.4.
agentkit::values::NativeValue Engineering(const ItemOptions& options,
                                          agentkit::values::NativeValue raw);

// The raw number to store for an engineering value: (value − offset) / scale, rounded to the
// nearest whole number for an integer type. Whether it fits the type is the encoder's check.
double RawNumber(const ItemOptions& options, agentkit::values::DataType type, double engineering);

// "invalid value: 120 is outside the property's limits 0..100" when `value` is a number outside
// the minimum and maximum (a bound not given shows empty); success for anything else.
base::Error CheckLimits(const ItemOptions& options, const google::protobuf::Value* value);

}  // namespace device
