/*
 * Pins the location notation and the size rules that follow from a parsed location. The first
 * tests cover the area names in both directions, the next ones parse whole names into addresses or
 * into the error of the part that failed, and the last ones build addresses directly to check byte
 * size, single requests and the types that fit. Nearly all are tables of rows, each traced so that
 * a failure shows which row it came from. They share no state and can run in any order.
 */
#include "device/memory_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/errors.h"
#include "device/testing/print_memory_address.h"

namespace device {
namespace {

using agentkit::values::DataType;
using base::Error;

TEST(MemoryArea, StringNamesTheFourAreas) {
  struct Row {
    std::uint8_t code;
    std::string_view name;
  };
  const std::vector<Row> rows = {
      {0, "DO"}, {1, "DI"}, {2, "AI"}, {3, "AO"}, {4, "Unknown"}, {7, "Unknown"}, {255, "Unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    // Codes past the four areas can be cast because the enum has a fixed underlying type; String
    // checks the code against its name table before indexing it.
    EXPECT_EQ(String(static_cast<MemoryArea>(row.code)), row.name);
  }
}

TEST(MemoryArea, FromStringAcceptsTheNotationInEitherCase) {
  struct Row {
    std::string text;
    MemoryArea area;
  };
  const std::vector<Row> rows = {
      {"DO", MemoryArea::DO}, {"DI", MemoryArea::DI}, {"AI", MemoryArea::AI},
      {"AO", MemoryArea::AO}, {"ao", MemoryArea::AO}, {"dI", MemoryArea::DI},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Starts from an area other than the expected one, so a call that reports success without
    // setting it fails the test.
    MemoryArea area = row.area == MemoryArea::DO ? MemoryArea::AO : MemoryArea::DO;
    EXPECT_EQ(FromString(row.text, area), Error());
    EXPECT_EQ(area, row.area);
  }
}

TEST(MemoryArea, FromStringRefusesOtherTextsAndKeepsTheArea) {
  // The last text holds bytes outside ASCII. Only a to z are raised to upper case, so such bytes
  // stay as they are and match no area.
  for (const std::string text : {"", "D", "DOO", "AO:", " AO", "XX", "Unknown", "a\xC4\xB1"}) {
    SCOPED_TRACE(text);
    MemoryArea area = MemoryArea::AI;
    EXPECT_EQ(FromString(text, area), ErrInvalidMemArea);
    EXPECT_EQ(area, MemoryArea::AI);
  }
}

TEST(ParseMemoryAddr, ReadsAreaStartAndBits) {
  struct Row {
    std::string text;
    MemoryAddress address;
  };
  // The prefix of the start picks its base: 0x10 is 16, 010 is octal 8 and 0b101 is 5. Counts and
  // bits are always decimal, so 09 is 9 and 07 is 7. Without a count a register area gets 16 bits
  // and a discrete one gets 1. The largest counts accepted are 1968 bits, which is 123 registers,
  // and 2000 coils.
  const std::vector<Row> rows = {
      {"AO:100", {100, 16, MemoryArea::AO}},
      {"DO:5", {5, 1, MemoryArea::DO}},
      {"DI:0x10:8", {16, 8, MemoryArea::DI}},
      {"DI:0XfF", {255, 1, MemoryArea::DI}},
      {"AI:010:32", {8, 32, MemoryArea::AI}},
      {"DO:0b101", {5, 1, MemoryArea::DO}},
      {"DO:0B11:2", {3, 2, MemoryArea::DO}},
      {"AO:0:1968", {0, 1968, MemoryArea::AO}},
      {"AO:65535", {65535, 16, MemoryArea::AO}},
      {"AO:0", {0, 16, MemoryArea::AO}},
      {"AO:00", {0, 16, MemoryArea::AO}},
      {"DO:1:2000", {1, 2000, MemoryArea::DO}},
      {"AI:4:16", {4, 16, MemoryArea::AI}},
      {"AI:4", {4, 16, MemoryArea::AI}},
      {"DI:7:09", {7, 9, MemoryArea::DI}},
      // One bit of a register: the register, and the bit counted from the least significant.
      {"AO:0.0", {0, 16, MemoryArea::AO, 0}},
      {"AI:0x10.15", {16, 16, MemoryArea::AI, 15}},
      {"AO:7.07", {7, 16, MemoryArea::AO, 7}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto address = ParseMemoryAddr(row.text);
    ASSERT_TRUE(address) << address.error().Text();
    EXPECT_EQ(*address, row.address);
  }
}

TEST(ParseMemoryAddr, RefusesWithTheFailingPart) {
  struct Row {
    std::string text;
    Error error;
  };
  // The shape of the whole name is checked first, then the start, then the count or bit, so
  // AO:1F:24 reports its start although 24 is no multiple of 16 either. Hexadecimal digits and x
  // pass the shape check in any start: AO:1F therefore fails as a number, while the o in AO:0o17
  // already breaks the shape. AO:08 fails because a leading 0 means octal, and 65552 because it
  // does not fit 16 bits.
  const std::vector<Row> rows = {
      {"ao:100", ErrInvalidItemAddr},
      {"Ao:100", ErrInvalidItemAddr},
      {"AX:1", ErrInvalidItemAddr},
      {"AO", ErrInvalidItemAddr},
      {"AO:", ErrInvalidItemAddr},
      {"AO100", ErrInvalidItemAddr},
      {" AO:1", ErrInvalidItemAddr},
      {"AO:1 ", ErrInvalidItemAddr},
      {"AO:1\n", ErrInvalidItemAddr},
      {"AO:-1", ErrInvalidItemAddr},
      {"AO:1:", ErrInvalidItemAddr},
      {"AO:1:16:", ErrInvalidItemAddr},
      {"AO:1:0x10", ErrInvalidItemAddr},
      {"AO:1:+16", ErrInvalidItemAddr},
      {"AO:0o17", ErrInvalidItemAddr},
      {"AO:1F", ErrInvalidMemStartAddr},
      {"AO:70000", ErrInvalidMemStartAddr},
      {"AO:65536", ErrInvalidMemStartAddr},
      {"AO:0x", ErrInvalidMemStartAddr},
      {"AO:0b", ErrInvalidMemStartAddr},
      {"AO:0b2", ErrInvalidMemStartAddr},
      {"AO:0x10000", ErrInvalidMemStartAddr},
      {"AO:08", ErrInvalidMemStartAddr},
      {"AO:1x", ErrInvalidMemStartAddr},
      {"AO:0xx1", ErrInvalidMemStartAddr},
      {"AO:100:24", ErrInvalidQuantity},
      {"DO:0:2001", ErrInvalidQuantity},
      {"DO:1:2001", ErrInvalidQuantity},
      {"DI:3:0", ErrInvalidQuantity},
      {"AO:3:0", ErrInvalidQuantity},
      {"AO:1:1984", ErrInvalidQuantity},
      {"AO:1:65552", ErrInvalidQuantity},
      {"AO:1F:24", ErrInvalidMemStartAddr},
      {"AO:1.16", ErrInvalidBit},
      {"DO:1.0", ErrInvalidBit},
      {"DI:1.3", ErrInvalidBit},
      {"AO:1.99999", ErrInvalidBit},
      {"AO:1.", ErrInvalidItemAddr},
      {"AO:1.2:16", ErrInvalidItemAddr},
      {"AO:1.-1", ErrInvalidItemAddr},
      {"AO:1:16.2", ErrInvalidItemAddr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    const auto address = ParseMemoryAddr(row.text);
    ASSERT_FALSE(address);
    EXPECT_EQ(address.error(), row.error) << address.error().Text();
  }
}

TEST(ParseMemoryAddr, LongNamesAreHandledLikeShortOnes) {
  const std::string zeros(1'000'000, '0');
  struct Row {
    std::string text;
    Error error;
    MemoryAddress address;
  };
  // Leading zeros add length but no value. In the first row they make the start octal, so 17 is
  // 15, while the count stays decimal 32. The second row's count comes to 1, which is not a whole
  // register. A 1 followed by the zeros overflows, and the run of f has no 0x prefix, so it is
  // read as decimal and fails.
  const std::vector<Row> rows = {
      {"AO:" + zeros + "17:" + zeros + "32", Error(), {15, 32, MemoryArea::AO}},
      {"AO:" + zeros + "1:" + zeros + "1", ErrInvalidQuantity, {}},
      {"AO:1" + zeros, ErrInvalidMemStartAddr, {}},
      {"AO:" + std::string(1'000'000, 'f'), ErrInvalidMemStartAddr, {}},
      {"AO:1:" + zeros + "x", ErrInvalidItemAddr, {}},
      {std::string(1'000'000, ':'), ErrInvalidItemAddr, {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Traces the index, since the text itself is up to millions of characters long.
    SCOPED_TRACE(i);
    const auto address = ParseMemoryAddr(rows[i].text);
    // A default Error stands for success, so one comparison covers both accepted and refused rows.
    EXPECT_EQ(address ? Error() : address.error(), rows[i].error);
    if (address) {
      EXPECT_EQ(*address, rows[i].address);
    }
  }
}

TEST(MemoryAddress, BytesAmountAndSingleOp) {
  struct Row {
    MemoryArea area;
    std::uint16_t bits;
    int bytes;
    bool single;
  };
  // Bytes are rounded down but never below 1: 9 and 15 bits give 1, 17 gives 2, and 0 still gives
  // 1. A single request takes 1 to 16 bits in a discrete area but exactly 16 in a register area,
  // so AI with 8 bits is not one. An unknown area is never single, though its size is still
  // counted.
  const std::vector<Row> rows = {
      {MemoryArea::DO, 1, 1, true},       {MemoryArea::DO, 8, 1, true},
      {MemoryArea::DI, 9, 1, true},       {MemoryArea::DI, 15, 1, true},
      {MemoryArea::DO, 16, 2, true},      {MemoryArea::DI, 17, 2, false},
      {MemoryArea::DO, 0, 1, false},      {MemoryArea::DO, 2000, 250, false},
      {MemoryArea::AI, 16, 2, true},      {MemoryArea::AO, 16, 2, true},
      {MemoryArea::AO, 32, 4, false},     {MemoryArea::AI, 8, 1, false},
      {MemoryArea::AO, 1968, 246, false}, {static_cast<MemoryArea>(7), 16, 2, false},
  };
  for (const auto& row : rows) {
    const MemoryAddress address{0, row.bits, row.area};
    SCOPED_TRACE(testing::PrintToString(address));
    EXPECT_EQ(address.BytesAmount(), row.bytes);
    EXPECT_EQ(address.IsSingleOp(), row.single);
  }
}

TEST(MemoryAddress, IsRepresentableAsFollowsTheByteSize) {
  // Locations of 1, 2, 4 and 8 bytes in a register area and in a discrete one.
  const std::vector<MemoryAddress> locations = {
      {0, 8, MemoryArea::DO},  {0, 16, MemoryArea::DI}, {0, 32, MemoryArea::DO},
      {0, 64, MemoryArea::DI}, {0, 16, MemoryArea::AI}, {0, 32, MemoryArea::AO},
      {0, 64, MemoryArea::AO}, {0, 15, MemoryArea::DI}, {0, 9, MemoryArea::DO},
  };
  struct Row {
    DataType type;
    // '1' where the type fits the location above at the same position.
    std::string fits;
  };
  // The last two locations, 15 inputs and 9 coils, hold one whole byte, so they take int8 but not
  // int16. A boolean fits 8 coils and any of the register locations, but none of the discrete ones
  // above 8 bits, which gives 100011100. Codes that are no valid type fit nowhere.
  const std::vector<Row> rows = {
      {DataType::Int8, "111111111"},    {DataType::Uint8, "111111111"},
      {DataType::String, "111111111"},  {DataType::Array, "111111111"},
      {DataType::Int16, "011111100"},   {DataType::Uint16, "011111100"},
      {DataType::Int32, "001101100"},   {DataType::Uint32, "001101100"},
      {DataType::Float32, "001101100"}, {DataType::Int64, "000100100"},
      {DataType::Uint64, "000100100"},  {DataType::Float64, "000100100"},
      {DataType::Boolean, "100011100"}, {DataType::Nil, "000000000"},
      {DataType::Object, "000000000"},  {DataType{15}, "000000000"},
      {DataType{-1}, "000000000"},
  };
  for (const auto& row : rows) {
    for (std::size_t i = 0; i < locations.size(); ++i) {
      SCOPED_TRACE(testing::Message() << static_cast<std::int64_t>(row.type) << " on "
                                      << testing::PrintToString(locations[i]));
      // Each string needs one character per location, in the same order; a new location means
      // extending every row.
      EXPECT_EQ(locations[i].IsRepresentableAs(row.type), row.fits[i] == '1');
    }
  }
}

}  // namespace
}  // namespace device
