/*
 * Checks how property options are parsed and applied: attributes become options or a refusal, raw
 * numbers become engineering values and back, and bad bounds and misspelt keys are reported. The
 * helpers build the protobuf values a Property command would carry, and the tests share no state.
 * Larger sets of cases sit in tables of rows, looped over with a trace that tells which row
 * failed. Error texts are compared whole, so a change of wording in the options code must be
 * repeated here.
 */
#include "device/item_options.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace device {
namespace {

using agentkit::values::DataType;
using agentkit::values::NativeValue;
using google::protobuf::Value;

Value Num(double number) {
  Value value;
  value.set_number_value(number);
  return value;
}
// The string kind is treated apart from the number kind: numeric text is accepted as an offset,
// but ignored as a bound and by the limit check.
Value Text(const std::string& text) {
  Value value;
  value.set_string_value(text);
  return value;
}

// PropertyFields holds only pointers, so callers keep the returned Struct in a named variable for
// as long as the parse needs it.
google::protobuf::Struct Attributes(const std::string& key, const Value& value) {
  google::protobuf::Struct attributes;
  (*attributes.mutable_fields())[key] = value;
  return attributes;
}

TEST(ParseItemOptions, ReadsTheFourAttributesAndIgnoresOthers) {
  google::protobuf::Struct attributes;
  auto& fields = *attributes.mutable_fields();
  fields["scale"] = Num(0.1);
  fields["offset"] = Text("-40");
  fields["deadband"] = Num(0.5);
  fields["unit"] = Text("degC");  // the gateway's own
  const Value minimum = Num(-40);
  const Value maximum = Text("100");  // no number: not a bound
  // The braces fill PropertyFields in the order of its declaration; swapping its two bounds there
  // would swap them here without a compile error.
  const auto options = ParseItemOptions("AO:0", DataType::Int16, {&attributes, &minimum, &maximum});
  ASSERT_TRUE(options) << options.error().Text();
  EXPECT_EQ(options->scale, 0.1);
  EXPECT_EQ(options->offset, -40);
  EXPECT_EQ(options->deadband, 0.5);
  EXPECT_EQ(options->textOrder, TextOrder::HighFirst);
  EXPECT_EQ(options->minimum, -40);
  EXPECT_EQ(options->maximum, std::nullopt);
  EXPECT_TRUE(options->Scaled());

  const auto lowFirst = Attributes("textOrder", Text("low-first"));
  // One name for each register area, since the parser works out from the name whether a text order
  // applies.
  for (const char* name : {"AO:0:64", "AI:3:32"}) {
    const auto text = ParseItemOptions(name, DataType::String, {&lowFirst});
    ASSERT_TRUE(text) << name << ": " << text.error().Text();
    EXPECT_EQ(text->textOrder, TextOrder::LowFirst);
  }
  // With no attributes the parser returns early, so scale and offset stay unset rather than
  // becoming 1 and 0.
  EXPECT_FALSE(ParseItemOptions("AO:0", DataType::Int16, {}).value().Scaled());
}

TEST(ParseItemOptions, RefusesValuesThatCannotWorkNamingPropertyAttributeAndValue) {
  struct Row {
    DataType type;
    std::string key;
    Value value;
    std::string error;
    // "P" is no location, which the text order check lets pass; so the "middle-first" row gets as
    // far as the check of the order's own name.
    std::string name = "P";
  };
  const std::string textOnRegisters = "textOrder applies to string properties on registers only";
  // Whether an attribute applies to the property is settled before its value is judged. So
  // "high-first", though it is the default, is refused on an Int32, and "sideways" on an Array
  // gets the text about string properties, not the one listing the two orders.
  const std::vector<Row> rows = {
      {DataType::Int16, "scale", Num(0), "property P: invalid scale 0: want a number other than 0"},
      {DataType::Int16, "scale", Text("x"),
       "property P: invalid scale \"x\": want a number other than 0"},
      {DataType::Float32, "offset", Num(std::numeric_limits<double>::infinity()),
       "property P: invalid offset inf: want a number"},
      {DataType::Boolean, "scale", Num(2),
       "property P: invalid scale 2: scale applies to integer and float types only"},
      {DataType::String, "offset", Num(1),
       "property P: invalid offset 1: offset applies to integer and float types only"},
      {DataType::Uint16, "deadband", Num(-1),
       "property P: invalid deadband -1: want a number, 0 or more"},
      {DataType::String, "textOrder", Text("middle-first"),
       "property P: invalid textOrder \"middle-first\": want \"high-first\" or \"low-first\""},
      // A text order works only where there are register bytes of text to swap.
      {DataType::Uint16, "textOrder", Text("low-first"),
       "property AO:0: invalid textOrder \"low-first\": " + textOnRegisters, "AO:0"},
      {DataType::Int32, "textOrder", Text("high-first"),
       "property AO:0:32: invalid textOrder \"high-first\": " + textOnRegisters, "AO:0:32"},
      {DataType::Boolean, "textOrder", Text("low-first"),
       "property AI:1.3: invalid textOrder \"low-first\": " + textOnRegisters, "AI:1.3"},
      {DataType::String, "textOrder", Text("low-first"),
       "property DO:0:16: invalid textOrder \"low-first\": " + textOnRegisters, "DO:0:16"},
      {DataType::String, "textOrder", Text("high-first"),
       "property DI:0:32: invalid textOrder \"high-first\": " + textOnRegisters, "DI:0:32"},
      {DataType::Array, "textOrder", Text("sideways"),
       "property AO:0:32: invalid textOrder \"sideways\": " + textOnRegisters, "AO:0:32"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name + " " + row.key + " " + row.value.ShortDebugString());
    const auto attributes = Attributes(row.key, row.value);
    const auto options = ParseItemOptions(row.name, row.type, {&attributes});
    ASSERT_FALSE(options);
    EXPECT_EQ(options.error().Text(), row.error);
  }
}

TEST(CheckBounds, RefusesAMinimumAboveTheMaximum) {
  struct Row {
    std::optional<double> minimum;
    std::optional<double> maximum;
    std::string error;  // empty: accepted
  };
  // Equal bounds pass because they still admit one value, and a lone bound passes whatever its
  // sign, having nothing to contradict.
  const std::vector<Row> rows = {
      {10, 5, "property AO:2: invalid minimum 10: want at most the maximum 5"},
      {-0.5, -1, "property AO:2: invalid minimum -0.5: want at most the maximum -1"},
      {5, 5, ""},
      {5, 10, ""},
      {10, std::nullopt, ""},
      {std::nullopt, -10, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(fmt::format("{} {}", row.minimum.value_or(0), row.maximum.value_or(0)));
    ItemOptions options;
    options.minimum = row.minimum;
    options.maximum = row.maximum;
    EXPECT_EQ(CheckBounds("AO:2", options).Text(), row.error);
  }
}

// Keys one or two letters from one of ours are probably misspelt; anything else is the gateway's.
TEST(NearMisses, NamesKeysOneOrTwoLettersFromAnAttribute) {
  google::protobuf::Struct attributes;
  // At most two edits count as a near miss. "scael" is just within, as swapped neighbours cost
  // two, while "sc" needs three letters to become "scale". Case counts as an edit, so "Offset" is
  // one away. Exact keys are skipped.
  for (const char* key : {"dedband", "scael", "Offset", "textorder", "ofset", "scale", "deadband",
                          "unit", "description", "textOrder", "range", "sc"}) {
    (*attributes.mutable_fields())[key] = Num(1);
  }
  std::vector<std::string> found;
  for (const auto& [key, meant] : NearMisses(attributes)) found.push_back(key + " -> " + meant);
  // The order is part of the check: misses are sorted by key, and the capital O sorts before the
  // lowercase letters.
  EXPECT_EQ(found,
            (std::vector<std::string>{"Offset -> offset", "dedband -> deadband", "ofset -> offset",
                                      "scael -> scale", "textorder -> textOrder"}));
}

TEST(Engineering, ScalesNumbersToTheDecimalsAnIntegratorExpects) {
  ItemOptions tenths;
  tenths.scale = 0.01;
  // std::get throws if the value is not a double, so this also checks that an integer raw number
  // comes back as one. The scale 0.01 is applied as a division by 100, which gives exactly 26.53.
  EXPECT_EQ(std::get<double>(Engineering(tenths, std::int16_t{2653}).kind), 26.53);
  EXPECT_EQ(std::get<double>(Engineering(tenths, std::uint32_t{7}).kind), 0.07);
  EXPECT_EQ(RawNumber(tenths, DataType::Int16, 26.54), 2654);
  EXPECT_EQ(RawNumber(tenths, DataType::Int16, 26.546), 2655);  // rounded, not cut
  // A float type is not rounded to a whole number, so the product may be off in its last bits and
  // is compared with a tolerance.
  EXPECT_DOUBLE_EQ(RawNumber(tenths, DataType::Float32, 26.546), 2654.6);

  ItemOptions shifted;
  shifted.scale = 2;
  shifted.offset = -40;
  // A scale of 2 is not one over a whole number above 1, so it is multiplied: 30 × 2 − 40 = 20.
  // The next line goes back by (20 + 40) / 2 = 30.
  EXPECT_EQ(std::get<double>(Engineering(shifted, std::uint8_t{30}).kind), 20.0);
  EXPECT_EQ(RawNumber(shifted, DataType::Uint8, 20), 30);
  EXPECT_EQ(RawNumber(shifted, DataType::Int8, -41), -1);  // half a step: away from zero

  // Integers scaled give the decimals that scale and offset carry, without binary noise; a
  // float's own decimals stay.
  struct Row {
    std::optional<double> scale;
    std::optional<double> offset;
    NativeValue raw;
    double engineering;
  };
  // The result keeps the larger count of decimals of scale and offset: 0.25 has two and 0.1 one,
  // so 1 gives 0.35. The scale 1e-300 carries 300 decimals, so its tiny result must not be rounded
  // away to 0. In the last row the raw 2.5 is a double and must give 0.25; rounded to the scale's
  // one decimal it would be 0.3.
  const std::vector<Row> rows = {
      {0.1, -40, std::int16_t{654}, 25.4},  // 25.400000000000006 unrounded
      {0.1, -40, std::int16_t{399}, -0.1},
      {0.1, -40, std::int16_t{400}, 0.0},
      {0.01, std::nullopt, std::int32_t{-1}, -0.01},
      {0.5, std::nullopt, std::uint16_t{3}, 1.5},
      {0.3, std::nullopt, std::uint16_t{3}, 0.9},  // 0.8999999999999999 unrounded
      {std::nullopt, 0.7, std::uint16_t{3}, 3.7},
      {0.25, 0.1, std::uint16_t{1}, 0.35},
      {1e-3, std::nullopt, std::int32_t{1234567}, 1234.567},
      {1e-300, std::nullopt, std::int32_t{7}, 7 / 1e300},
      {0.1, std::nullopt, 0.123456f, double{0.123456f} / 10},
      {0.1, std::nullopt, 2.5, 0.25},
  };
  for (const Row& row : rows) {
    ItemOptions options;
    options.scale = row.scale;
    options.offset = row.offset;
    SCOPED_TRACE(
        fmt::format("scale {} offset {}", options.scale.value_or(1), options.offset.value_or(0)));
    const double engineering = std::get<double>(Engineering(options, row.raw).kind);
    EXPECT_EQ(engineering, row.engineering);
    // 0.0 and -0.0 compare equal, so the line above would not notice a negative zero.
    EXPECT_FALSE(std::signbit(engineering) && engineering == 0);
  }

  // Without scale or offset a value stays what it is, 64-bit integers included.
  const auto raw = Engineering(ItemOptions{}, std::int64_t{9007199254740993});
  // This is 2^53 + 1, the first whole number a double cannot hold; a detour through double would
  // return 9007199254740992.
  EXPECT_EQ(std::get<std::int64_t>(raw.kind), 9007199254740993);
  // Values that are no numbers are never scaled.
  EXPECT_EQ(std::get<std::string>(Engineering(shifted, std::string("x")).kind), "x");
}

TEST(CheckLimits, RefusesNumbersOutsideTheBoundsAndNothingElse) {
  ItemOptions options;
  options.minimum = 0;
  options.maximum = 100;
  struct Row {
    Value value;
    std::string error;  // empty: allowed
  };
  // Both bounds are inclusive. NaN fails every comparison, so it is refused only because the check
  // asks whether the number is inside the bounds and negates that.
  const std::vector<Row> rows = {
      {Num(100), ""},
      {Num(0), ""},
      {Text("120"), ""},  // no number: the encoder's to refuse
      {Num(120), "invalid value: 120 is outside the property's limits 0..100"},
      {Num(-0.5), "invalid value: -0.5 is outside the property's limits 0..100"},
      {Num(std::nan("")), "invalid value: nan is outside the property's limits 0..100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value.ShortDebugString());
    EXPECT_EQ(CheckLimits(options, &row.value).Text(), row.error);
  }
  // An Error is true when it holds a failure, the reverse of a Result, so false here means the
  // missing value was accepted.
  EXPECT_FALSE(CheckLimits(options, nullptr));
  options.minimum.reset();
  const Value above = Num(101);
  EXPECT_EQ(CheckLimits(options, &above).Text(),
            "invalid value: 101 is outside the property's limits ..100");
  const Value huge = Num(1e300);
  // Without bounds there is no limit at all, however large the number.
  EXPECT_FALSE(CheckLimits(ItemOptions{}, &huge));
}

}  // namespace
}  // namespace device
