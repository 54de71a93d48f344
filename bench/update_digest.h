// What the benchmarks' gateway keeps of the agent's calls: each last_poll cycle, how many other
// read values came, and each state a device reports. Nothing else is decoded.
//
//   UpdateDigest digest = DigestUpdate(update);   // digest.cycles, digest.itemValues
//   std::optional<StateRecord> state = DigestTrigger(trigger, UnixMillisNow());
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bench/gateway_wire.h"

namespace gateway {
class Trigger;
class Update;
}  // namespace gateway

namespace bench {

struct UpdateDigest {
  std::vector<CycleRecord> cycles;
  std::uint64_t itemValues = 0;  // READ deltas other than last_poll
};

UpdateDigest DigestUpdate(const gateway::Update& update);
// The device state a trigger reports; nothing for other triggers and undecodable states.
std::optional<StateRecord> DigestTrigger(const gateway::Trigger& trigger, std::int64_t arrivalMs);

}  // namespace bench
