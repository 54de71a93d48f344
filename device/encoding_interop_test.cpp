// Word orders against libmodbus, an independent implementation: its float readers for each
// order read back what this device writes in that order. (Its float writers are not used: in
// libmodbus 3.1.6, Debian's, they are not the inverse of the readers on little-endian machines.)
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>
#include <modbus.h>

#include <cstdint>
#include <vector>

#include "device/encoding.h"

namespace device {
namespace {

TEST(WordOrders, Float32ImagesReadBackWithLibmodbus) {
  struct Row {
    ByteOrder order;
    float (*get)(const std::uint16_t*);
  };
  const std::vector<Row> rows = {
      {ByteOrder::BigEndian, modbus_get_float_abcd},
      {ByteOrder::LittleEndian, modbus_get_float_dcba},
      {ByteOrder::ByteSwap, modbus_get_float_badc},
      {ByteOrder::WordSwap, modbus_get_float_cdab},
  };
  const auto item = NewItem("AO:0:32", agentkit::values::DataType::Float32);
  ASSERT_TRUE(item);
  for (const float number : {123.456f, -0.5f, 1e-30f, 3.4e38f}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(testing::Message() << number << " order " << static_cast<int>(row.order));
      google::protobuf::Value value;
      value.set_number_value(number);
      const auto wire = Marshal(*item, &value, row.order);
      ASSERT_TRUE(wire) << wire.error().Text();
      ASSERT_EQ(wire->size(), 4u);
      // The registers as a client holds them: each one's two bytes, first byte high.
      const std::uint16_t registers[2] = {static_cast<std::uint16_t>((*wire)[0] << 8 | (*wire)[1]),
                                          static_cast<std::uint16_t>((*wire)[2] << 8 | (*wire)[3])};
      EXPECT_EQ(row.get(registers), number);
      const auto read = Unmarshal(*item, *wire, row.order);
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(std::get<float>(read->kind), number);
    }
  }
}

}  // namespace
}  // namespace device
