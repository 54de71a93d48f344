#include "device/item_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "device/errors.h"

namespace device {
namespace {

using agentkit::values::DataType;

ItemOptions Limits(std::optional<double> minimum, std::optional<double> maximum) {
  ItemOptions options;
  options.minimum = minimum;
  options.maximum = maximum;
  return options;
}

// Saves in order on one table: whether each is a new property (a new name or type), whether the
// readers see a new item, and the options the table then holds.
TEST(ItemTable, KeepsAPropertyOfTheSameTypeAndTakesItsNewOptions) {
  ItemOptions scaled;
  scaled.scale = 0.1;
  struct Row {
    std::string name;
    DataType type;
    ItemOptions options;
    bool newType;
    bool replaced;  // readers see another item
  };
  const std::vector<Row> rows = {
      {"AI:0", DataType::Int16, {}, true, true},
      {"AI:0", DataType::Int16, {}, false, false},
      {"AI:0", DataType::Int16, Limits(0, std::nullopt), false, true},
      {"AI:0", DataType::Int16, Limits(0, 100), false, true},
      {"AI:0", DataType::Int16, Limits(0, 100), false, false},
      {"AI:0", DataType::Int16, scaled, false, true},
      {"AI:0", DataType::Uint16, scaled, true, true},
      {"DI:1", DataType::Boolean, Limits(std::nullopt, 1), true, true},
      {"DI:1", DataType::Boolean, {}, false, true},
  };
  ItemTable table;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = table.Snapshot();
    const auto saved = table.Save(row.name, row.type, row.options);
    ASSERT_TRUE(saved) << saved.error().Text();
    EXPECT_EQ(saved->second, row.newType);
    EXPECT_EQ(table.Snapshot() != before, row.replaced);
    const auto found = table.Find(row.name);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->DType(), row.type);
    EXPECT_EQ(found->Options(), row.options);
  }
  // A name that makes no item leaves the table as it was.
  const auto before = table.Snapshot();
  EXPECT_EQ(table.Save("AI:0:24", DataType::Int16).error(), ErrInvalidQuantity);
  EXPECT_EQ(table.Snapshot(), before);
}

}  // namespace
}  // namespace device
