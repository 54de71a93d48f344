/*
 * Exercises the frame codec on byte vectors alone, with no socket or client involved. Encode is
 * checked against a hand-written frame, and Decode is then checked against Encode, by round trips,
 * by damaged copies of a good frame and by random input. Verify gets request and response pairs
 * built directly as Adu values, so its cases do not depend on the header code. Refusals are
 * compared with the exact error, which also pins the order in which the checks run.
 */
#include "modbus/frame.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "modbus/errors.h"

namespace modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fixes the protocol id at 0; the one case that needs another value changes the Adu afterwards.
Adu MakeAdu(std::uint16_t transactionId, std::uint8_t unitId, Bytes pdu) {
  return Adu{.transactionId = transactionId, .protocolId = 0, .unitId = unitId, .pdu = pdu};
}

TEST(Frame, EncodesTheHeaderBigEndian) {
  const Adu adu = MakeAdu(0x0102, 0x11, {0x03, 0x00, 0x6B, 0x00, 0x03});
  // By field: transaction 01 02, protocol 00 00, length 00 06 (the unit id plus five PDU bytes),
  // unit 11, then the PDU unchanged.
  const Bytes want = {0x01, 0x02, 0x00, 0x00, 0x00, 0x06, 0x11, 0x03, 0x00, 0x6B, 0x00, 0x03};
  EXPECT_EQ(Encode(adu), want);
}

// Literal numbers guard the derived constants: with a 253-byte PDU the length is at most 1 + 253 =
// 254 and the frame 7 + 253 = 260.
TEST(Frame, LengthCoversTheUnitIdAndAtMostTheLargestPdu) {
  EXPECT_EQ(kMinLength, 2);
  EXPECT_EQ(kMaxLength, 254);
  EXPECT_EQ(kMaxAduSize, 260u);
}

TEST(Frame, DecodeRoundTrips) {
  // The edges of the accepted range: a one-byte PDU gives the smallest length, 2, the second row
  // has all id bits set, and the last has the largest PDU.
  const std::vector<Adu> rows = {
      MakeAdu(0, 0, {0x01}),
      MakeAdu(0xFFFF, 0xFF, {0x03, 0x00, 0x00, 0x00, 0x01}),
      MakeAdu(7, 1, Bytes(kMaxPduSize, 0xA5)),
  };
  for (const Adu& adu : rows) {
    SCOPED_TRACE(adu.pdu.size());
    base::Result<Adu> decoded = Decode(Encode(adu));
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, adu);
  }
}

TEST(Frame, DecodeRefusesMalformedFrames) {
  // Twelve bytes with a length field of 6; the non-empty bad frames below are made from this one.
  const Bytes valid = Encode(MakeAdu(1, 1, {0x03, 0x00, 0x00, 0x00, 0x01}));
  // Rewrites only the two length bytes and keeps the frame at 12 bytes. The size is then wrong as
  // well, so these rows also show that the range check comes before the size check.
  const auto withLength = [&](std::uint16_t length) {
    Bytes bytes = valid;
    bytes[4] = static_cast<std::uint8_t>(length >> 8);
    bytes[5] = static_cast<std::uint8_t>(length);
    return bytes;
  };
  struct Row {
    std::string name;
    Bytes bytes;
    base::Error error;
  };
  // Six bytes are one short of a header. The row with length 255 sits just above the limit of 254,
  // and the last two rows keep a valid length while the frame is one byte too short or too long.
  const std::vector<Row> rows = {
      {"empty", {}, ErrFrameTooShort},
      {"header cut short", Bytes(valid.begin(), valid.begin() + 6), ErrFrameTooShort},
      {"length 0", withLength(0), ErrInvalidLength},
      {"length 1: no function code", withLength(1), ErrInvalidLength},
      {"length 255: one byte past the largest PDU", withLength(255), ErrInvalidLength},
      {"length 256", withLength(256), ErrInvalidLength},
      {"length 65535", withLength(0xFFFF), ErrInvalidLength},
      {"truncated PDU", Bytes(valid.begin(), valid.end() - 1), ErrFrameSizeMismatch},
      {"trailing bytes",
       [&] {
         // Works on a copy so that the shared frame stays intact.
         Bytes b = valid;
         b.push_back(0);
         return b;
       }(),
       ErrFrameSizeMismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Adu> decoded = Decode(row.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error(), row.error) << decoded.error().Text();
  }
}

// Garbage never crashes the decoder, and whatever it accepts encodes back to the same bytes.
TEST(Frame, DecodeAcceptsOnlyWhatEncodeProduces) {
  // A fixed seed repeats the same inputs on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  // Sizes run from 0 to 520, twice the largest frame, so both undersized and oversized input
  // occurs.
  std::uniform_int_distribution<int> size(0, 2 * kMaxAduSize);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes bytes(size(random));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
    if (bytes.size() >= kHeaderSize) {  // make a consistent length likely
      // The length field counts what follows it. It ends at byte 6, so a 12-byte frame needs the
      // value 6.
      const std::size_t length = bytes.size() - 6;
      // Odd rounds keep their random length, which seldom fits, so the refusal paths are exercised
      // too.
      if (i % 2 == 0) {
        bytes[4] = static_cast<std::uint8_t>(length >> 8);
        bytes[5] = static_cast<std::uint8_t>(length);
      }
    }
    base::Result<Adu> decoded = Decode(bytes);
    if (!decoded) continue;
    ++accepted;
    // The two calls that follow only have to return without crashing. A random PDU may rightly be
    // refused, so their results are discarded.
    EXPECT_EQ(Encode(*decoded), bytes);
    (void)Verify(*decoded, *decoded);
    (void)DecodeRequest(decoded->pdu);
  }
  // Keeps the test from passing with almost nothing decoded. Even rounds with 8 to 260 bytes are
  // accepted, about 10000 * 253 / 521, or some 4850 frames.
  EXPECT_GT(accepted, 1000);
}

TEST(Frame, VerifyReturnsWhatTheResponseCarries) {
  // Two registers make four data bytes, so the answer carries byte count 4, which Verify strips
  // along with the function code.
  const Adu readRequest = MakeAdu(9, 1, {0x03, 0x00, 0x10, 0x00, 0x02});
  const Adu readResponse = MakeAdu(9, 1, {0x03, 0x04, 0x12, 0x34, 0xAB, 0xCD});
  base::Result<Bytes> registers = Verify(readRequest, readResponse);
  ASSERT_TRUE(registers) << registers.error().Text();
  EXPECT_EQ(*registers, (Bytes{0x12, 0x34, 0xAB, 0xCD}));

  // A correct answer to function 6 repeats the request, so one Adu serves as both sides.
  const Adu writeRequest = MakeAdu(10, 1, {0x06, 0x00, 0x01, 0x00, 0x03});
  base::Result<Bytes> written = Verify(writeRequest, writeRequest);
  ASSERT_TRUE(written) << written.error().Text();
  EXPECT_TRUE(written->empty());
}

TEST(Frame, VerifyRefusesResponsesThatDoNotAnswerTheRequest) {
  const Adu readCoils = MakeAdu(9, 1, {0x01, 0x00, 0x00, 0x00, 0x0A});  // 10 coils: 2 bytes
  const Adu coilsAnswer = MakeAdu(9, 1, {0x01, 0x02, 0xCD, 0x01});
  const Adu writeRegister = MakeAdu(9, 1, {0x06, 0x00, 0x01, 0x00, 0x03});
  // One register, so byte count 2 and value 00 07. The answer to function 0x10 echoes only address
  // and quantity, which is why its row below is shorter.
  const Adu writeRegisters = MakeAdu(9, 1, {0x10, 0x00, 0x01, 0x00, 0x01, 0x02, 0x00, 0x07});
  // Takes the Adu by value, so each row alters its own copy and the good answer stays usable for
  // the next.
  const auto changed = [](Adu adu, const std::function<void(Adu&)>& change) {
    change(adu);
    return adu;
  };
  struct Row {
    std::string name;
    Adu request;
    Adu response;
    base::Error error;  // empty: compare the text instead
    std::string text;
  };
  // Each response departs from a good answer in one respect. Ten coils need two bytes: announcing
  // one is a byte count mismatch, while announcing two and sending one is too short. An exception
  // sets the high bit of the function, so 0x83 answers function 3 and is a mismatch for function
  // 1.
  const std::vector<Row> rows = {
      {"transaction id", readCoils, changed(coilsAnswer, [](Adu& a) { a.transactionId = 8; }),
       ErrTransactionIdMismatch, ""},
      {"protocol id", readCoils, changed(coilsAnswer, [](Adu& a) { a.protocolId = 1; }),
       ErrProtocolIdMismatch, ""},
      {"unit id", readCoils, changed(coilsAnswer, [](Adu& a) { a.unitId = 2; }), ErrUnitIdMismatch,
       ""},
      {"function code", readCoils, changed(coilsAnswer, [](Adu& a) { a.pdu[0] = 0x02; }),
       ErrFunctionCodeMismatch, ""},
      {"exception of another function", readCoils, MakeAdu(9, 1, {0x83, 0x02}),
       ErrFunctionCodeMismatch, ""},
      {"illegal data address",
       MakeAdu(9, 1, {0x03, 0x00, 0x00, 0x00, 0x01}),
       MakeAdu(9, 1, {0x83, 0x02}),
       {},
       "modbus: exception '2' (illegal data address), function '3'"},
      {"illegal function",
       readCoils,
       MakeAdu(9, 1, {0x81, 0x01}),
       {},
       "modbus: exception '1' (illegal function), function '1'"},
      {"unknown exception",
       writeRegister,
       MakeAdu(9, 1, {0x86, 0x19}),
       {},
       "modbus: exception '25' (unknown), function '6'"},
      {"exception without code", readCoils, MakeAdu(9, 1, {0x81}), ErrResponseTooShort, ""},
      {"empty PDU", readCoils, MakeAdu(9, 1, {}), ErrResponseTooShort, ""},
      {"byte count", readCoils, MakeAdu(9, 1, {0x01, 0x01, 0xCD}), ErrByteCountMismatch, ""},
      {"truncated data", readCoils, MakeAdu(9, 1, {0x01, 0x02, 0xCD}), ErrResponseTooShort, ""},
      {"no byte count", readCoils, MakeAdu(9, 1, {0x01}), ErrResponseTooShort, ""},
      {"trailing data", readCoils, MakeAdu(9, 1, {0x01, 0x02, 0xCD, 0x01, 0x00}),
       ErrResponseTooLong, ""},
      {"echoed address", writeRegister, MakeAdu(9, 1, {0x06, 0x00, 0x02, 0x00, 0x03}),
       ErrEchoMismatch, ""},
      {"echoed value", writeRegister, MakeAdu(9, 1, {0x06, 0x00, 0x01, 0x00, 0x04}),
       ErrEchoMismatch, ""},
      {"echoed quantity", writeRegisters, MakeAdu(9, 1, {0x10, 0x00, 0x01, 0x00, 0x02}),
       ErrEchoMismatch, ""},
      {"truncated echo", writeRegister, MakeAdu(9, 1, {0x06, 0x00, 0x01, 0x00}),
       ErrResponseTooShort, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Bytes> verified = Verify(row.request, row.response);
    ASSERT_FALSE(verified);
    // An empty Error tests false. Exception rows leave it empty because their error is created
    // inside Verify and has no fixed object to compare with.
    if (row.error) {
      EXPECT_EQ(verified.error(), row.error) << verified.error().Text();
    } else {
      EXPECT_EQ(verified.error().Text(), row.text);
      const auto* exception = verified.error().As<ExceptionError>();
      ASSERT_NE(exception, nullptr);
      // The code is the second PDU byte. The function is compared with the request, since the
      // response has the high bit set.
      EXPECT_EQ(exception->code(), row.response.pdu[1]);
      EXPECT_EQ(exception->function(), row.request.pdu[0]);
    }
  }
}

}  // namespace
}  // namespace modbus
