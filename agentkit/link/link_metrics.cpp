// The link families, built once; label values are fixed words, never text from the gateway.
#include "agentkit/link/link_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <array>
#include <string>

#include "agentkit/metrics/metrics.h"

namespace agentkit::link {
namespace {

// Every type a command can have, as RecordCommand is given it.
constexpr std::array<std::string_view, 10> kCommandTypes = {
    "thing",  "config",     "property", "write",
    "writes", "delete",     "action",   "communication_status",
    "none",   "undecodable"};
constexpr std::size_t kNone = 8;
static_assert(kCommandTypes[kNone] == "none");

struct Families {
  Families() {
    for (std::size_t type = 0; type < kCommandTypes.size(); ++type) {
      for (const bool succeeded : {false, true}) {
        // Made once, so that a command costs an increment and no label lookup.
        commandCounts[type][succeeded] =
            &commands.Add({{"type", std::string(kCommandTypes[type])},
                           {"outcome", succeeded ? "success" : "failure"}});
      }
    }
  }

  prometheus::Gauge& up = prometheus::BuildGauge()
                              .Name("modbus_gateway_link_up")
                              .Help("1 while the command stream to the gateway is open")
                              .Register(metrics::Registry())
                              .Add({});
  prometheus::Counter& restarts = prometheus::BuildCounter()
                                      .Name("modbus_gateway_link_restarts_total")
                                      .Help("Links to the gateway restarted after they ended")
                                      .Register(metrics::Registry())
                                      .Add({});
  prometheus::Family<prometheus::Counter>& commands =
      prometheus::BuildCounter()
          .Name("modbus_gateway_commands_total")
          .Help("Commands received from the gateway, by type and outcome")
          .Register(metrics::Registry());
  std::array<std::array<prometheus::Counter*, 2>, kCommandTypes.size()> commandCounts{};
};

Families& Family() {
  static Families families;
  return families;
}

}  // namespace

void RecordLinkUp(bool up) { Family().up.Set(up ? 1 : 0); }

void RecordLinkRestart() { Family().restarts.Increment(); }

void RecordCommand(std::string_view type, bool succeeded) {
  const auto known = std::find(kCommandTypes.begin(), kCommandTypes.end(), type);
  // A type outside the list counts as "none" rather than adding a series.
  const std::size_t index = known != kCommandTypes.end()
                                ? static_cast<std::size_t>(known - kCommandTypes.begin())
                                : kNone;
  Family().commandCounts[index][succeeded]->Increment();
}

}  // namespace agentkit::link
