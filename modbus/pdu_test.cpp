/*
 * Checks the PDU functions with tables of cases that need no connection. Valid requests are
 * compared byte for byte with their wire form and parsed back, quantity limits are tried at and
 * just beyond their edges, and malformed input must give a particular error text or exception
 * code. Responses are encoded and then decoded against the same request. The rows are independent
 * of one another, and each is labelled in a trace so that a failure points to its row.
 */
#include "modbus/pdu.h"

#include <gtest/gtest.h>

#include <string>

#include "modbus/errors.h"

namespace modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 0 stands for an error that is not an ExceptionError. Modbus exception codes start at 1, so
// comparing it with an expected code fails.
std::uint8_t ExceptionCodeOf(const base::Error& error) {
  const auto* exception = error.As<ExceptionError>();
  return exception ? exception->code() : 0;
}

// The wire column serves both directions: encoding must produce it and decoding it must give back
// an equal request, so a mistake made alike in both cannot cancel out.
TEST(Pdu, RequestsHaveTheirWireLayout) {
  struct Row {
    std::string name;
    Request request;
    Bytes wire;
  };
  const std::vector<Row> rows = {
      {"read coils",
       ReadRequest(FunctionCode::kReadCoils, 0x0013, 0x0013),
       {0x01, 0x00, 0x13, 0x00, 0x13}},
      {"read discrete inputs",
       ReadRequest(FunctionCode::kReadDiscreteInputs, 0x00C4, 0x0016),
       {0x02, 0x00, 0xC4, 0x00, 0x16}},
      {"read holding registers",
       ReadRequest(FunctionCode::kReadHoldingRegisters, 0x006B, 3),
       {0x03, 0x00, 0x6B, 0x00, 0x03}},
      {"read input registers",
       ReadRequest(FunctionCode::kReadInputRegisters, 0x0008, 1),
       {0x04, 0x00, 0x08, 0x00, 0x01}},
      {"write single coil",
       WriteSingleRequest(FunctionCode::kWriteSingleCoil, 0x00AC, kCoilOn),
       {0x05, 0x00, 0xAC, 0xFF, 0x00}},
      {"write single register",
       WriteSingleRequest(FunctionCode::kWriteSingleRegister, 0x0001, 0x0003),
       {0x06, 0x00, 0x01, 0x00, 0x03}},
      {"write multiple coils",
       WriteMultipleRequest(FunctionCode::kWriteMultipleCoils, 0x0013, 10, {0xCD, 0x01}),
       {0x0F, 0x00, 0x13, 0x00, 0x0A, 0x02, 0xCD, 0x01}},
      {"write multiple registers",
       WriteMultipleRequest(FunctionCode::kWriteMultipleRegisters, 0x0001, 2,
                            {0x00, 0x0A, 0x01, 0x02}),
       {0x10, 0x00, 0x01, 0x00, 0x02, 0x04, 0x00, 0x0A, 0x01, 0x02}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // EncodeRequest requires a valid request, so a bad row ends the test here.
    ASSERT_FALSE(Validate(row.request));
    EXPECT_EQ(EncodeRequest(row.request), row.wire);
    base::Result<Request> decoded = DecodeRequest(row.wire);
    // Stops before the dereference below, which needs a value.
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, row.request);
  }
}

TEST(Pdu, ValidateEnforcesTheLimitsOfEachFunction) {
  struct Row {
    FunctionCode function;
    std::uint16_t max;
  };
  // The single writes are left out: their quantity is fixed at 1 by WriteSingleRequest.
  const std::vector<Row> rows = {
      {FunctionCode::kReadCoils, 2000},           {FunctionCode::kReadDiscreteInputs, 2000},
      {FunctionCode::kReadHoldingRegisters, 125}, {FunctionCode::kReadInputRegisters, 125},
      {FunctionCode::kWriteMultipleCoils, 1968},  {FunctionCode::kWriteMultipleRegisters, 123},
  };
  for (const Row& row : rows) {
    const unsigned code = static_cast<unsigned>(row.function);
    SCOPED_TRACE(code);
    EXPECT_EQ(MaxQuantity(row.function), row.max);
    // Sizes the data to the quantity, valid or not, so that the checks on quantity and address are
    // the ones that fail and not the one on data size.
    const auto make = [&](std::uint16_t address, std::uint16_t quantity) {
      if (row.function == FunctionCode::kWriteMultipleCoils) {
        return WriteMultipleRequest(row.function, address, quantity, Bytes((quantity + 7) / 8));
      }
      if (row.function == FunctionCode::kWriteMultipleRegisters) {
        return WriteMultipleRequest(row.function, address, quantity, Bytes(2 * quantity));
      }
      return ReadRequest(row.function, address, quantity);
    };
    EXPECT_FALSE(Validate(make(0, 1)));
    EXPECT_FALSE(Validate(make(0, row.max)));
    // The highest block that still fits: for 125 registers it starts at 65411 and ends exactly at
    // 65535.
    EXPECT_FALSE(Validate(make(static_cast<std::uint16_t>(0x10000 - row.max), row.max)));
    EXPECT_EQ(Validate(make(0, 0)).Text(),
              fmt::format("modbus: quantity '0' out of range 1..{}, function '{}'", row.max, code));
    EXPECT_EQ(Validate(make(0, row.max + 1)).Text(),
              fmt::format("modbus: quantity '{}' out of range 1..{}, function '{}'", row.max + 1,
                          row.max, code));
    // Quantity 2 is within the limit of each function in the table, so only the address range is
    // at fault.
    EXPECT_EQ(Validate(make(0xFFFF, 2)).Text(),
              fmt::format("modbus: address '65535' and quantity '2' pass address 65535, "
                          "function '{}'",
                          code));
  }
}

TEST(Pdu, ValidateRefusesMalformedWrites) {
  struct Row {
    std::string name;
    Request request;
    std::string error;
  };
  // Each row breaks one rule. Nine coils need (9 + 7) / 8 = 2 bytes, two registers need 4, and
  // 0x2B prints as 43.
  const std::vector<Row> rows = {
      {"coil value", WriteSingleRequest(FunctionCode::kWriteSingleCoil, 1, 0x1234),
       "modbus: coil value '0x1234' is neither 0xff00 nor 0x0000"},
      {"too few coil bytes", WriteMultipleRequest(FunctionCode::kWriteMultipleCoils, 0, 9, {0xFF}),
       "modbus: '1' data bytes for quantity '9', want '2', function '15'"},
      {"odd register bytes",
       WriteMultipleRequest(FunctionCode::kWriteMultipleRegisters, 0, 2, {0, 1, 2}),
       "modbus: '3' data bytes for quantity '2', want '4', function '16'"},
      {"unknown function", ReadRequest(static_cast<FunctionCode>(0x2B), 0, 1),
       "modbus: function '43' not supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Validate(row.request).Text(), row.error);
  }
}

TEST(Pdu, DecodeRequestNamesTheExceptionToAnswer) {
  struct Row {
    std::string name;
    Bytes pdu;
    ExceptionCode code;
  };
  // Some rows fail on framing and others only in the shared checks. The count beyond the frame
  // announces 4 bytes but has 2, so 8 bytes arrive where 10 are due; the count against quantity is
  // consistent in itself, 6 + 2 = 8, but two registers need 4 bytes. 0x7E is 126 and 0x07D1 is
  // 2001, each one past its limit. 0x83 is refused because the flag is not stripped from a
  // request's function.
  const std::vector<Row> rows = {
      {"unknown function", {0x2B, 0x0E, 0x01, 0x00}, ExceptionCode::kIllegalFunction},
      {"exception flag as function",
       {0x83, 0x00, 0x00, 0x00, 0x01},
       ExceptionCode::kIllegalFunction},
      {"empty", {}, ExceptionCode::kIllegalFunction},
      {"truncated read", {0x03, 0x00, 0x00, 0x00}, ExceptionCode::kIllegalDataValue},
      {"read with trailing byte",
       {0x03, 0x00, 0x00, 0x00, 0x01, 0x00},
       ExceptionCode::kIllegalDataValue},
      {"zero quantity", {0x03, 0x00, 0x00, 0x00, 0x00}, ExceptionCode::kIllegalDataValue},
      {"126 registers", {0x04, 0x00, 0x00, 0x00, 0x7E}, ExceptionCode::kIllegalDataValue},
      {"2001 coils", {0x01, 0x00, 0x00, 0x07, 0xD1}, ExceptionCode::kIllegalDataValue},
      {"range past 65535", {0x03, 0xFF, 0xFF, 0x00, 0x02}, ExceptionCode::kIllegalDataAddress},
      {"coil value", {0x05, 0x00, 0x01, 0x12, 0x34}, ExceptionCode::kIllegalDataValue},
      {"byte count beyond the frame",
       {0x10, 0x00, 0x00, 0x00, 0x01, 0x04, 0x00, 0x01},
       ExceptionCode::kIllegalDataValue},
      {"byte count against quantity",
       {0x10, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x01},
       ExceptionCode::kIllegalDataValue},
      {"multiple write without byte count",
       {0x0F, 0x00, 0x00, 0x00, 0x01},
       ExceptionCode::kIllegalDataValue},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Request> decoded = DecodeRequest(row.pdu);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(ExceptionCodeOf(decoded.error()), static_cast<std::uint8_t>(row.code));
  }
}

TEST(Pdu, ResponsesRoundTrip) {
  struct Row {
    std::string name;
    Request request;
    Bytes data;  // what a read returns
  };
  // The read rows hold exactly the bytes their quantity implies, 2 for 10 coils and 4 for 2
  // registers, since DecodeResponse refuses another count. The write rows expect nothing back.
  const std::vector<Row> rows = {
      {"read coils", ReadRequest(FunctionCode::kReadCoils, 0, 10), {0xCD, 0x01}},
      {"read registers", ReadRequest(FunctionCode::kReadInputRegisters, 8, 2), {0, 10, 0xFF, 1}},
      {"write single register", WriteSingleRequest(FunctionCode::kWriteSingleRegister, 4, 99), {}},
      {"write multiple coils",
       WriteMultipleRequest(FunctionCode::kWriteMultipleCoils, 19, 10, {0xCD, 0x01}),
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes pdu = EncodeResponse(row.request, row.data);
    base::Result<Bytes> decoded = DecodeResponse(row.request, pdu);
    ASSERT_TRUE(decoded) << decoded.error().Text();
    EXPECT_EQ(*decoded, row.data);
  }
}

}  // namespace
}  // namespace modbus
