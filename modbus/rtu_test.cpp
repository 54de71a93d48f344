/*
 * Checks the RTU functions on short byte strings written out by hand. The size functions are given
 * frames cut off at various points, to pin when they can tell a size and when they ask for more.
 * Encoding and decoding are checked against a known frame and against each other, with each byte
 * damaged in turn.
 */
#include "modbus/rtu.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "modbus/errors.h"

namespace modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Rtu, EncodesTheCrcLowByteFirst) {
  // Read one holding register at 0 of unit 1, as printed in the protocol's own examples.
  EXPECT_EQ(EncodeRtu(1, Bytes{0x03, 0x00, 0x00, 0x00, 0x01}),
            (Bytes{0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A}));
}

TEST(Rtu, TellsTheAnswerSizeFromFunctionAndByteCount) {
  struct Case {
    Bytes held;
    std::optional<std::size_t> size;
  };
  // With a read, two bytes are not enough because the byte count is the third; a count of 4 then
  // gives 3 + 4 + 2 = 9. Exceptions and write echoes have a fixed size, known from the function
  // code.
  const Case cases[] = {
      {{0x01}, std::nullopt},  {{0x01, 0x03}, std::nullopt},
      {{0x01, 0x03, 0x04}, 9}, {{0x01, 0x01, 0x01, 0xFF}, 6},
      {{0x01, 0x83}, 5},       {{0x01, 0x06}, 8},
      {{0x01, 0x10, 0x00}, 8}, {{0x01, 0x0F}, 8},
  };
  for (const Case& c : cases) {
    const auto size = RtuAnswerSize(c.held);
    ASSERT_TRUE(size) << c.held.size();
    // The index picks the function code, or the only byte when just one is held, since 1 % 1 is 0.
    EXPECT_EQ(*size, c.size) << int(c.held[1 % c.held.size()]);
  }
  EXPECT_EQ(RtuAnswerSize(Bytes{0x01, 0x2B}).error(), ErrUnfitFrame);
  EXPECT_EQ(RtuAnswerSize(Bytes{0x01, 0x00}).error(), ErrUnfitFrame);
}

TEST(Rtu, TellsTheRequestSizeFromFunctionAndByteCount) {
  EXPECT_EQ(*RtuRequestSize(Bytes{0x01}), std::nullopt);
  EXPECT_EQ(*RtuRequestSize(Bytes{0x01, 0x03}), 8u);
  EXPECT_EQ(*RtuRequestSize(Bytes{0x01, 0x05}), 8u);
  // Six bytes stop just short of the byte count, so the size is still open; the seventh settles it
  // below.
  EXPECT_EQ(*RtuRequestSize(Bytes{0x01, 0x10, 0, 0, 0, 2}), std::nullopt);
  EXPECT_EQ(*RtuRequestSize(Bytes{0x01, 0x10, 0, 0, 0, 2, 4}), 13u);
  EXPECT_EQ(RtuRequestSize(Bytes{0x01, 0x83}).error(), ErrUnfitFrame);
}

TEST(Rtu, DecodesAnAnswerAndRefusesABadCrc) {
  const Bytes pdu{0x03, 0x02, 0x12, 0x34};
  Bytes frame = EncodeRtu(7, pdu);
  const auto answer = DecodeRtu(frame, 42);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Adu{.transactionId = 42, .protocolId = 0, .unitId = 7, .pdu = pdu}));
  // Goes over the CRC's own two bytes as well as the unit id and PDU; one flipped bit anywhere
  // must be noticed.
  for (std::size_t at = 0; at < frame.size(); ++at) {
    Bytes corrupted = frame;
    corrupted[at] ^= 0x01;
    EXPECT_EQ(DecodeRtu(corrupted, 42).error(), ErrBadCrc) << at;
  }
  EXPECT_EQ(DecodeRtu(Bytes{0x01, 0x03}, 1).error(), ErrFrameTooShort);
}

TEST(Rtu, FindsUnitAndFunctionInEitherFraming) {
  const Bytes pdu{0x04, 0x00, 0x10, 0x00, 0x02};
  const RequestKey rtu = KeyOf(Framing::kRtu, EncodeRtu(9, pdu));
  EXPECT_EQ(rtu.unitId, 9);
  EXPECT_EQ(rtu.function, 0x04);
  const RequestKey tcp =
      KeyOf(Framing::kTcp, Encode(Adu{.transactionId = 3, .unitId = 5, .pdu = pdu}));
  EXPECT_EQ(tcp.unitId, 5);
  EXPECT_EQ(tcp.function, 0x04);
}

}  // namespace
}  // namespace modbus
