// Grouping items into requests, and cutting each item's bytes out of a merged answer.
#include "device/read_plan.h"

#include <algorithm>
#include <map>

#include "modbus/pdu.h"

namespace device {
namespace {

// The first unit (register, coil or input) of the item and the unit after its last.
std::pair<std::uint32_t, std::uint32_t> Span(const Item& item) {
  // The end is exclusive, so it needs more than 16 bits: an item at address 65535 ends at 65536.
  const MemoryAddress& at = item.Location();
  return {at.start, at.EndAddress()};
}

}  // namespace

ReadBlock SingleRead(const ItemMap::value_type& entry) {
  const auto [first, end] = Span(entry.second);
  // The block keeps the address of the map's entry, so the map has to outlive it, as plannedItems_
  // does for the polling task's plan_.
  return {entry.second.Location().area,
          static_cast<std::uint16_t>(first),
          static_cast<std::uint16_t>(end - first),
          {&entry}};
}

ReadPlan ItemReads(const ReadBlock& block) {
  ReadPlan reads;
  for (const auto* entry : block.items) {
    ReadBlock own = SingleRead(*entry);
    // Reads match on their whole span: AO:4.0 and AO:4 both read 4+1 and share it, while a
    // two-register item at 4 gets a read of its own. The items of a resulting block all have one
    // span, so splitting it again gives a single block, which ends the recursion in ReadBlockInto.
    const auto same = std::find_if(reads.begin(), reads.end(), [&](const ReadBlock& read) {
      return read.area == own.area && read.start == own.start && read.count == own.count;
    });
    if (same != reads.end()) {
      same->items.push_back(entry);
    } else {
      reads.push_back(std::move(own));
    }
  }
  return reads;
}

ReadPlan PlanReads(const ItemMap& items, std::optional<std::uint16_t> maxGap,
                   std::uint16_t maxRegisters, std::uint16_t maxBits) {
  ReadPlan plan;
  if (!maxGap) {
    // The bits of one register share its read; every other item is read on its own.
    std::map<std::pair<MemoryArea, std::uint16_t>, std::size_t> bitReads;
    for (const auto& entry : items) {
      const MemoryAddress& at = entry.second.Location();
      if (at.bit) {
        // For a new register, plan.size() is the index its block gets from the push_back below. An
        // index stays right as the plan grows, where a pointer would dangle once the vector
        // reallocates.
        const auto [read, added] = bitReads.try_emplace({at.area, at.start}, plan.size());
        if (!added) {
          plan[read->second].items.push_back(&entry);
          continue;
        }
      }
      plan.push_back(SingleRead(entry));
    }
    return plan;
  }
  // By area, then by where the item starts.
  std::vector<const ItemMap::value_type*> ordered;
  for (const auto& entry : items) ordered.push_back(&entry);
  // Ascending starts let the loop below compare each item with the last block alone. Stability
  // keeps items of equal area and start in the map's order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto* a, const auto* b) {
    const auto& x = a->second.Location();
    const auto& y = b->second.Location();
    return std::make_pair(x.area, x.start) < std::make_pair(y.area, y.start);
  });
  for (const auto* entry : ordered) {
    const auto [first, end] = Span(entry->second);
    const MemoryArea area = entry->second.Location().area;
    const std::uint32_t limit =
        IsRegisterArea(area) ? std::min<std::uint32_t>(maxRegisters, modbus::kMaxReadRegisters)
                             : std::min<std::uint32_t>(maxBits, modbus::kMaxReadBits);
    if (!plan.empty()) {
      ReadBlock& last = plan.back();
      const std::uint32_t lastEnd = std::uint32_t{last.start} + last.count;
      // An item may end inside the block: after 0+4, an item 1+1 must leave the end at 4, not pull
      // it back to 2.
      const std::uint32_t mergedEnd = std::max(lastEnd, end);
      // The limit counts the unused units in between as well, since they are read along. The sum
      // is 32 bits wide, so a gap of 65535 cannot wrap it.
      if (last.area == area && first <= lastEnd + *maxGap && mergedEnd - last.start <= limit) {
        last.count = static_cast<std::uint16_t>(mergedEnd - last.start);
        last.items.push_back(entry);
        continue;
      }
    }
    plan.push_back(SingleRead(*entry));
  }
  return plan;
}

agentkit::values::Bytes SliceOf(const ReadBlock& block, const Item& item,
                                const agentkit::values::Bytes& answer) {
  const auto [first, end] = Span(item);
  // The item has to lie within the block: the subtraction is unsigned, and an item before the
  // block would wrap to a huge offset.
  const std::uint32_t offset = first - block.start;
  const std::uint32_t units = end - first;
  if (IsRegisterArea(block.area)) {
    // Both ends are clamped, so a short answer yields fewer bytes or none instead of a read past
    // its end.
    const std::size_t from = std::min<std::size_t>(2u * offset, answer.size());
    const std::size_t to = std::min<std::size_t>(2u * (offset + units), answer.size());
    return {answer.begin() + static_cast<std::ptrdiff_t>(from),
            answer.begin() + static_cast<std::ptrdiff_t>(to)};
  }
  agentkit::values::Bytes bits((units + 7) / 8, 0);
  for (std::uint32_t i = 0; i < units; ++i) {
    const std::uint32_t bit = offset + i;
    // Bits beyond a short answer stay 0.
    if (bit / 8 >= answer.size()) break;
    if ((answer[bit / 8] >> (bit % 8)) & 1u)
      bits[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return bits;
}

}  // namespace device
