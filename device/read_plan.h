// The read plan of a polling cycle: which requests read which items. Without merging every item
// is one request, except that the bits of one register share one. With a largest gap, items of one
// area that lie close together share a request within the protocol's limits (125 registers, 2000
// coils or inputs), and the bytes of each item are cut out of the answer.
//
//   const ReadPlan plan = PlanReads(*items, /*maxGap=*/4);
//   for (const ReadBlock& block : plan) ...   // block.items in order of their start
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/values/native_value.h"
#include "device/item_table.h"

namespace device {

struct ReadBlock {
  MemoryArea area = MemoryArea::DO;
  std::uint16_t start = 0;
  // Registers for AI and AO, coils or inputs for DO and DI.
  std::uint16_t count = 0;
  // The items read by this request: pointers into the item map the plan was made from.
  std::vector<const ItemMap::value_type*> items;
};

using ReadPlan = std::vector<ReadBlock>;

// The request that reads the item alone.
ReadBlock SingleRead(const ItemMap::value_type& entry);

// The block's items as requests of their own: one per distinct location, in the block's order,
// so that the bits of one register still share a read.
ReadPlan ItemReads(const ReadBlock& block);

// `maxGap`: how many unused registers, or coils or inputs, may lie between two items read
// together (0: only adjacent ones); nothing reads every item on its own. A merged request reads
// at most `maxRegisters` registers or `maxBits` coils or inputs (an item larger than that is
// still read whole, on its own).
ReadPlan PlanReads(const ItemMap& items, std::optional<std::uint16_t> maxGap,
                   std::uint16_t maxRegisters = 125, std::uint16_t maxBits = 2000);

// The bytes of `item` within the answer to `block`: its registers, or its coils or inputs packed
// again from the first bit, as a request for the item alone would have returned them.
agentkit::values::Bytes SliceOf(const ReadBlock& block, const Item& item,
                                const agentkit::values::Bytes& answer);

}  // namespace device
