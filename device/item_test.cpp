/*
 * Pins what NewItem makes of a property name, a data type and an address base. Accepted names are
 * checked for the id, location and type the item ends up with. Refused ones are checked for their
 * error, by value where it is a fixed one and by exact text where the message carries the name.
 * The limits tested are the last address, the lowest start the base allows, and the size of the
 * type against the size of the location.
 */
#include "device/item.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/errors.h"
#include "device/testing/print_memory_address.h"

namespace device {
namespace {

using agentkit::values::DataType;
using base::Error;

TEST(NewItem, BindsTheNameItsLocationAndType) {
  // The hexadecimal start gives address 16, and 8 inputs fill one byte, the most a boolean may
  // cover in a discrete area. The id stays as written, with no rewriting to decimal.
  const auto item = NewItem("DI:0x10:8", DataType::Boolean);
  ASSERT_TRUE(item) << item.error().Text();
  EXPECT_EQ(item->Id(), "DI:0x10:8");
  EXPECT_EQ(item->Location(), (MemoryAddress{16, 8, MemoryArea::DI}));
  EXPECT_EQ(item->DType(), DataType::Boolean);
}

TEST(NewItem, ALocationMayEndAtTheLastAddress) {
  for (const auto& [id, type] :
       std::vector<std::pair<std::string, DataType>>{{"AO:65535", DataType::Uint16},
                                                     {"AI:65534:32", DataType::Float32},
                                                     {"DO:64536:1000", DataType::String}}) {
    SCOPED_TRACE(id);
    const auto item = NewItem(id, type);
    ASSERT_TRUE(item) << item.error().Text();
    // EndAddress is exclusive and adds in 32 bits, so a location that includes address 65535 ends
    // at 65536 rather than wrapping to 0: 65535 + 1, 65534 + 2 registers, and 64536 + 1000 coils.
    EXPECT_EQ(item->Location().EndAddress(), 65536u);
  }
}

// Names counted from 1, as a manual prints them, name the address one below on the wire.
TEST(NewItem, NamesCountedFromOneAreTheAddressBelow) {
  struct Row {
    std::string id;
    DataType type;
    MemoryAddress wire;
  };
  const std::vector<Row> rows = {
      {"AO:1", DataType::Uint16, {0, 16, MemoryArea::AO}},
      {"AO:1.0", DataType::Boolean, {0, 16, MemoryArea::AO, 0}},
      {"AO:1:32", DataType::Float32, {0, 32, MemoryArea::AO}},
      {"DI:0x10:8", DataType::Boolean, {15, 8, MemoryArea::DI}},
      {"AI:65535", DataType::Uint16, {65534, 16, MemoryArea::AI}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    const auto item = NewItem(row.id, row.type, {}, /*addressBase=*/1);
    ASSERT_TRUE(item) << item.error().Text();
    // The base moves only the location; the id keeps the number from the name.
    EXPECT_EQ(item->Id(), row.id);
    EXPECT_EQ(item->Location(), row.wire);
  }
  for (const std::string id : {"AO:0", "DO:0:8", "AI:0.3"}) {
    SCOPED_TRACE(id);
    // The type is chosen to fit each name, since a register's bit takes only a boolean and uint8
    // fits the other two. The refusal can then come only from the start 0.
    const auto refused = NewItem(id, id == "AI:0.3" ? DataType::Boolean : DataType::Uint8, {}, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(),
              "item " + id + " starts at 0, but the device counts from 1 (addressBase 1)");
  }
}

TEST(NewItem, RefusesBadNamesAndTypesThatDoNotFit) {
  struct Row {
    std::string id;
    DataType type;
    Error error;       // a fixed error, or
    std::string text;  // the text of a new one
  };
  // The sizes behind the refusals: DO:3:9 has more than the 8 coils a boolean allows, DI:7:9 fills
  // one whole byte where int16 needs two, and a float32 needs two registers. AO:65535:32 would end
  // at 65537 and DI:65000:600 at 65600, both above 65536.
  const std::vector<Row> rows = {
      {"ao:1", DataType::Int16, ErrInvalidItemAddr, ""},
      {"AO:1F", DataType::Int16, ErrInvalidMemStartAddr, ""},
      {"AO:1:24", DataType::Int16, ErrInvalidQuantity, ""},
      {"DO:0:16", DataType::Boolean, Error(), "item DO:0:16 is not representable as type boolean"},
      {"DO:3:9", DataType::Boolean, Error(), "item DO:3:9 is not representable as type boolean"},
      {"DI:7:9", DataType::Int16, Error(), "item DI:7:9 is not representable as type int16"},
      {"AO:1", DataType::Float32, Error(), "item AO:1 is not representable as type float32"},
      {"AO:1", DataType::Object, Error(), "item AO:1 is not representable as type object"},
      {"AO:1", DataType{20}, Error(), "item AO:1 is not representable as type nil"},
      // A register's bit holds a boolean and nothing else.
      {"AO:1.3", DataType::Uint16, Error(), "item AO:1.3 is not representable as type uint16"},
      {"AI:1.3", DataType::String, Error(), "item AI:1.3 is not representable as type string"},
      {"AO:1.16", DataType::Boolean, Error(),
       "property AO:1.16: invalid bit, want 0 to 15 of a holding or input register"},
      {"DO:1.0", DataType::Boolean, Error(),
       "property DO:1.0: invalid bit, want 0 to 15 of a holding or input register"},
      // No request could read them: they run past the last address.
      {"AO:65535:32", DataType::Uint32, Error(),
       "item AO:65535:32 runs past the last address 65535"},
      {"DI:65000:600", DataType::String, Error(),
       "item DI:65000:600 runs past the last address 65535"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    const auto item = NewItem(row.id, row.type);
    ASSERT_FALSE(item);
    // A default Error converts to false, so rows that leave it unset are compared by text.
    if (row.error) {
      EXPECT_EQ(item.error(), row.error) << item.error().Text();
    } else {
      EXPECT_EQ(item.error().Text(), row.text);
    }
  }
}

}  // namespace
}  // namespace device
