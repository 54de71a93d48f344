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

// A new address base makes every item anew from its name; a name the base refuses is removed and
// its refusal returned.
TEST(ItemTable, RebaseMakesEveryItemAgainFromItsName) {
  ItemTable table;
  ASSERT_TRUE(table.Save("AO:0", DataType::Uint16));
  ASSERT_TRUE(table.Save("AO:5", DataType::Uint16));
  const auto refused = table.Rebase(1);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].first, "AO:0");
  EXPECT_EQ(refused[0].second.Text(),
            "item AO:0 starts at 0, but the device counts from 1 (addressBase 1)");
  EXPECT_FALSE(table.Find("AO:0"));
  EXPECT_EQ(table.Find("AO:5")->Location().start, 4);
  // Saved again under the same base, the item is unchanged; under another, it moves.
  EXPECT_FALSE(table.Save("AO:5", DataType::Uint16, {}, 1)->second);
  const auto before = table.Snapshot();
  ASSERT_TRUE(table.Save("AO:5", DataType::Uint16, {}, 0));
  EXPECT_NE(table.Snapshot(), before);
  EXPECT_EQ(table.Find("AO:5")->Location().start, 5);
}

}  // namespace
}  // namespace device
