/*
 * Drives a RegisterMap with requests built in code and compares three views of the same data: the
 * values Get returns, the bytes a read request yields, and the exception code carried by a
 * refusal. Writes go in through Execute where a request exists for the table, and through Set for
 * the tables that requests can only read. The refusal cases use a map with deliberately small
 * tables, so that ranges can end just at, or just past, a table's end.
 */
#include "modbus/register_map.h"

#include <gtest/gtest.h>

#include <string>

#include "modbus/errors.h"

namespace modbus {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each row gets a fresh map, so what one row stores cannot make another pass. The write is checked
// twice, through Get and through a read request, so a matching mistake in packing and unpacking
// would still show.
TEST(RegisterMap, WritesLandWhereReadsFindThem) {
  struct Row {
    std::string name;
    Request write;
    Request read;
    Table table;
    std::vector<std::uint16_t> stored;  // from the write's address on
    Bytes readBack;
  };
  // The ten coils pin the bit order: 0xCD is 1100 1101, which from bit 0 upwards gives
  // 1,0,1,1,0,0,1,1, and 0x01 supplies the last two, 1,0. Pages hold 256 values, so registers 255
  // and 256 lie on different pages.
  const std::vector<Row> rows = {
      {"single coil",
       WriteSingleRequest(FunctionCode::kWriteSingleCoil, 7, kCoilOn),
       ReadRequest(FunctionCode::kReadCoils, 7, 1),
       Table::kCoils,
       {1},
       {0x01}},
      {"coils, first in bit 0",
       WriteMultipleRequest(FunctionCode::kWriteMultipleCoils, 19, 10, {0xCD, 0x01}),
       ReadRequest(FunctionCode::kReadCoils, 19, 10),
       Table::kCoils,
       {1, 0, 1, 1, 0, 0, 1, 1, 1, 0},
       {0xCD, 0x01}},
      {"single register",
       WriteSingleRequest(FunctionCode::kWriteSingleRegister, 300, 0xBEEF),
       ReadRequest(FunctionCode::kReadHoldingRegisters, 300, 1),
       Table::kHoldingRegisters,
       {0xBEEF},
       {0xBE, 0xEF}},
      {"registers across a page boundary",
       WriteMultipleRequest(FunctionCode::kWriteMultipleRegisters, 255, 2, {0x12, 0x34, 0, 5}),
       ReadRequest(FunctionCode::kReadHoldingRegisters, 255, 2),
       Table::kHoldingRegisters,
       {0x1234, 5},
       {0x12, 0x34, 0, 5}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RegisterMap registers;
    base::Result<Bytes> written = registers.Execute(row.write);
    ASSERT_TRUE(written) << written.error().Text();
    EXPECT_TRUE(written->empty());
    for (std::size_t i = 0; i < row.stored.size(); ++i) {
      EXPECT_EQ(registers.Get(row.table, static_cast<std::uint16_t>(row.write.address + i)),
                row.stored[i])
          << i;
    }
    base::Result<Bytes> read = registers.Execute(row.read);
    ASSERT_TRUE(read) << read.error().Text();
    EXPECT_EQ(*read, row.readBack);
  }
}

TEST(RegisterMap, ReadOnlyTablesAreSetDirectly) {
  RegisterMap registers;
  ASSERT_TRUE(registers.Set(Table::kDiscreteInputs, 9, 5));  // any non-zero is on
  ASSERT_TRUE(registers.Set(Table::kInputRegisters, 65535, 0xCAFE));
  EXPECT_EQ(registers.Get(Table::kDiscreteInputs, 9), 1);
  // Reads inputs 8 to 10, of which only 9 is on. It is the second item, hence bit 1 and the byte
  // 0x02.
  base::Result<Bytes> bits =
      registers.Execute(ReadRequest(FunctionCode::kReadDiscreteInputs, 8, 3));
  ASSERT_TRUE(bits);
  EXPECT_EQ(*bits, Bytes{0x02});
  base::Result<Bytes> words =
      registers.Execute(ReadRequest(FunctionCode::kReadInputRegisters, 65535, 1));
  ASSERT_TRUE(words);
  EXPECT_EQ(*words, (Bytes{0xCA, 0xFE}));
}

TEST(RegisterMap, RangesPastATableAreIllegalDataAddresses) {
  const RegisterMapSizes sizes{
      .coils = 16, .discreteInputs = 8, .inputRegisters = 10, .holdingRegisters = 100};
  struct Row {
    std::string name;
    Request request;
  };
  // Rows either start inside the table and run over, as coils 15 and 16 of 16, or start at its
  // size, as register 100 of 100.
  const std::vector<Row> rows = {
      {"coils", ReadRequest(FunctionCode::kReadCoils, 15, 2)},
      {"discrete inputs", ReadRequest(FunctionCode::kReadDiscreteInputs, 8, 1)},
      {"input registers", ReadRequest(FunctionCode::kReadInputRegisters, 0, 11)},
      {"holding registers", ReadRequest(FunctionCode::kReadHoldingRegisters, 99, 2)},
      {"single coil", WriteSingleRequest(FunctionCode::kWriteSingleCoil, 16, kCoilOff)},
      {"registers", WriteMultipleRequest(FunctionCode::kWriteMultipleRegisters, 100, 1, {0, 1})},
  };
  RegisterMap registers(sizes);
  EXPECT_EQ(registers.Size(Table::kHoldingRegisters), 100u);
  EXPECT_FALSE(registers.Set(Table::kCoils, 16, 1));
  EXPECT_FALSE(registers.Get(Table::kInputRegisters, 10));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    base::Result<Bytes> result = registers.Execute(row.request);
    ASSERT_FALSE(result);
    const auto* exception = result.error().As<ExceptionError>();
    ASSERT_NE(exception, nullptr) << result.error().Text();
    EXPECT_EQ(exception->code(), static_cast<std::uint8_t>(ExceptionCode::kIllegalDataAddress));
  }
  // The counterpart of the refusals: registers 0 to 99 end exactly at the table's end and are
  // served.
  EXPECT_TRUE(registers.Execute(ReadRequest(FunctionCode::kReadHoldingRegisters, 0, 100)));
}

TEST(RegisterMap, RefusesMalformedRequestsWithoutTouchingStorage) {
  RegisterMap registers;
  // Three registers need six bytes of values, but two are given.
  base::Result<Bytes> result =
      registers.Execute(WriteMultipleRequest(FunctionCode::kWriteMultipleRegisters, 0, 3, {0, 1}));
  ASSERT_FALSE(result);
  const auto* exception = result.error().As<ExceptionError>();
  ASSERT_NE(exception, nullptr);
  EXPECT_EQ(exception->code(), static_cast<std::uint8_t>(ExceptionCode::kIllegalDataValue));
  // A partial write would have left 1 here, the first value of the request.
  EXPECT_EQ(registers.Get(Table::kHoldingRegisters, 0), 0);
}

}  // namespace
}  // namespace modbus
