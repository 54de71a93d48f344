/*
 * Checks how items are grouped into read requests, how a merged request is split again, and how
 * one item's bytes are cut out of a merged answer. Tables of named items become an ItemMap,
 * PlanReads turns it into a plan, and Describe renders each block as text to compare with the
 * expected strings. Blocks point into the map, so a test that describes a plan keeps its map in a
 * local variable. The answers are byte literals, so no device or connection is involved.
 */
#include "device/read_plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace device {
namespace {

using agentkit::values::Bytes;
using agentkit::values::DataType;

// NewItem's result is dereferenced without a check, so the tables may hold only names and types it
// accepts.
ItemMap Items(const std::vector<std::pair<std::string, DataType>>& named) {
  ItemMap items;
  for (const auto& [name, type] : named) items.emplace(name, *NewItem(name, type));
  return items;
}

// "AO 0+3: AO:0 AO:1:32" for each request.
std::vector<std::string> Describe(const ReadPlan& plan) {
  std::vector<std::string> described;
  for (const ReadBlock& block : plan) {
    std::string text = fmt::format("{} {}+{}:", String(block.area), block.start, block.count);
    // Names follow the block's own order, so an expected string checks the order of the items as
    // well as their presence.
    for (const auto* entry : block.items) text += " " + entry->first;
    described.push_back(text);
  }
  return described;
}

// A merged request the device refused is read again one location at a time: the bits of one
// register, and a whole-register item at the same place, still share a single read.
TEST(ItemReads, ReadsEachLocationOfABlockOnceInTheBlocksOrder) {
  const ItemMap items = Items({{"AO:4.0", DataType::Boolean},
                               {"AO:4.7", DataType::Boolean},
                               {"AO:4", DataType::Uint16},
                               {"AO:5:32", DataType::Float32},
                               {"AO:8.15", DataType::Boolean}});
  struct Row {
    const char* what;
    std::optional<std::uint16_t> gap;
    std::vector<std::vector<std::string>> reads;  // per block of the plan
  };
  // With gap 2 the five items form one block, 4+5: register 7 is the only unused one, between
  // AO:5:32, which ends at 7, and AO:8.15. Without a gap AO:4 and the bits of register 4 are
  // already two blocks, and ItemReads returns each block unchanged.
  const std::vector<Row> rows = {
      {"merged: each location once",
       2,
       {{"AO 4+1: AO:4 AO:4.0 AO:4.7", "AO 5+2: AO:5:32", "AO 8+1: AO:8.15"}}},
      {"the bits of one register alone: one read, nothing to split",
       std::nullopt,
       {{"AO 4+1: AO:4"}, {"AO 4+1: AO:4.0 AO:4.7"}, {"AO 5+2: AO:5:32"}, {"AO 8+1: AO:8.15"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ReadPlan plan = PlanReads(items, row.gap);
    // The loop indexes row.reads by the plan's blocks, so a differing size has to end the test
    // here.
    ASSERT_EQ(plan.size(), row.reads.size()) << fmt::format("{}", fmt::join(Describe(plan), " | "));
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(Describe(ItemReads(plan[i])), row.reads[i]);
    }
  }
}

TEST(PlanReads, MergesNeighboursOfOneAreaWithinTheGapAndTheProtocolsLimits) {
  const ItemMap items = Items({{"AO:0", DataType::Uint16},
                               {"AO:1:32", DataType::Float32},
                               {"AO:5", DataType::Uint16},
                               {"AI:5", DataType::Uint16},
                               {"DO:0", DataType::Boolean},
                               {"DO:3:8", DataType::Uint8},
                               {"DI:0", DataType::Boolean}});
  struct Row {
    std::optional<std::uint16_t> gap;
    std::vector<std::string> plan;
  };
  // A gap, even 0, changes the order of the blocks from names to areas. Gap 2 joins DO:0, which
  // ends at 1, with DO:3:8, as 3 <= 1 + 2, and reads 3 + 8 = 11 coils; with gap 1 the start 3 is
  // beyond 2 and they stay apart.
  const std::vector<Row> rows = {
      // Without a gap: one request per item, in the order of their names.
      {std::nullopt,
       {"AI 5+1: AI:5", "AO 0+1: AO:0", "AO 1+2: AO:1:32", "AO 5+1: AO:5", "DI 0+1: DI:0",
        "DO 0+1: DO:0", "DO 3+8: DO:3:8"}},
      {0,
       {"DO 0+1: DO:0", "DO 3+8: DO:3:8", "DI 0+1: DI:0", "AI 5+1: AI:5", "AO 0+3: AO:0 AO:1:32",
        "AO 5+1: AO:5"}},
      // Two unused coils (1, 2) and two unused registers (3, 4) lie between the neighbours.
      {1,
       {"DO 0+1: DO:0", "DO 3+8: DO:3:8", "DI 0+1: DI:0", "AI 5+1: AI:5", "AO 0+3: AO:0 AO:1:32",
        "AO 5+1: AO:5"}},
      {2, {"DO 0+11: DO:0 DO:3:8", "DI 0+1: DI:0", "AI 5+1: AI:5", "AO 0+6: AO:0 AO:1:32 AO:5"}},
  };
  for (const Row& row : rows) {
    // Gaps are unsigned, so -1 can stand for the row without one.
    SCOPED_TRACE(row.gap ? static_cast<int>(*row.gap) : -1);
    EXPECT_EQ(Describe(PlanReads(items, row.gap)), row.plan);
  }

  // 125 registers, or 2000 coils, at most in one request.
  const ItemMap far = Items({{"AO:0", DataType::Uint16},
                             {"AO:124", DataType::Uint16},
                             {"AO:125", DataType::Uint16},
                             {"DO:0", DataType::Boolean},
                             {"DO:1999", DataType::Boolean},
                             {"DO:2000", DataType::Boolean}});
  // The widest gap leaves only the limits to separate items: AO:124 makes the block exactly 125
  // registers, and AO:125 would make it 126. Likewise DO:2000 would need 2001 coils.
  EXPECT_EQ(Describe(PlanReads(far, 65535)),
            (std::vector<std::string>{"DO 0+2000: DO:0 DO:1999", "DO 2000+1: DO:2000",
                                      "AO 0+125: AO:0 AO:124", "AO 125+1: AO:125"}));
}

TEST(PlanReads, TheBitsOfOneRegisterShareItsReadWithOrWithoutAGap) {
  // AO:00.3 spells register 0 differently, yet it shares the read: grouping goes by the parsed
  // address, not by the name.
  const ItemMap items = Items({{"AO:0.0", DataType::Boolean},
                               {"AO:0.1", DataType::Boolean},
                               {"AO:0.15", DataType::Boolean},
                               {"AO:00.3", DataType::Boolean},
                               {"AO:0", DataType::Uint16},
                               {"AI:0.1", DataType::Boolean},
                               {"AO:1.2", DataType::Boolean}});
  // Only bit items share a read when there is no gap, so the whole register AO:0 keeps a request
  // of its own beside the bits of the same register.
  EXPECT_EQ(Describe(PlanReads(items, std::nullopt)),
            (std::vector<std::string>{"AI 0+1: AI:0.1", "AO 0+1: AO:0",
                                      "AO 0+1: AO:0.0 AO:0.1 AO:0.15 AO:00.3", "AO 1+1: AO:1.2"}));
  // Gap 0 merges by span, so AO:0 joins its bits, and the adjacent register 1 follows. AI:0.1
  // stays apart because its area differs.
  EXPECT_EQ(Describe(PlanReads(items, 0)),
            (std::vector<std::string>{"AI 0+1: AI:0.1",
                                      "AO 0+2: AO:0 AO:0.0 AO:0.1 AO:0.15 AO:00.3 AO:1.2"}));
}

TEST(SliceOf, CutsEachItemOutOfAMergedAnswer) {
  const ItemMap items = Items({{"AO:10", DataType::Uint16},
                               {"AO:11:32", DataType::Uint32},
                               {"DI:3:4", DataType::Uint8},
                               {"DI:9", DataType::Boolean}});
  const ReadPlan registers =
      PlanReads(Items({{"AO:10", DataType::Uint16}, {"AO:11:32", DataType::Uint32}}), 0);
  ASSERT_EQ(registers.size(), 1u);
  const Bytes answer = {0x00, 0x01, 0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(SliceOf(registers[0], items.at("AO:10"), answer), (Bytes{0x00, 0x01}));
  // Offset 1 and 2 registers, at two bytes each, give bytes 2 up to but not including 6.
  EXPECT_EQ(SliceOf(registers[0], items.at("AO:11:32"), answer), (Bytes{0xAA, 0xBB, 0xCC, 0xDD}));

  const ReadPlan inputs =
      PlanReads(Items({{"DI:3:4", DataType::Uint8}, {"DI:9", DataType::Boolean}}), 10);
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].start, 3);
  // The block runs from 3 to the end of DI:9 at 10, so the unused inputs 7 and 8 are counted too.
  EXPECT_EQ(inputs[0].count, 7);
  // Inputs 3..9 packed from bit 0: 3=1 4=0 5=1 6=1 | 7=0 8=0 9=1.
  const Bytes bits = {0b0100'1101};
  EXPECT_EQ(SliceOf(inputs[0], items.at("DI:3:4"), bits), (Bytes{0b1101}));
  // Input 9 is at offset 9 - 3 = 6; its bit moves from position 6 of the answer to position 0 of
  // the slice.
  EXPECT_EQ(SliceOf(inputs[0], items.at("DI:9"), bits), (Bytes{0b1}));
}

}  // namespace
}  // namespace device
