// The link families, built once; label values are fixed words, never text from the gateway.
#include "agentkit/rpc/link_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <string>

#include "agentkit/metrics/metrics.h"

namespace agentkit::rpc {
namespace {

// The members are references to metrics the registry owns. The gauge and the restart counter have
// no labels and are created at once, so they show 0 before anything is recorded; a command counter
// appears with its first command.
struct Families {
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
};

// Registers the families on the first call of any Record function, whichever thread makes it.
// Until then they are missing from /metrics.
Families& Family() {
  static Families families;
  return families;
}

}  // namespace

void RecordLinkUp(bool up) { Family().up.Set(up ? 1 : 0); }

void RecordLinkRestart() { Family().restarts.Increment(); }

void RecordCommand(std::string_view type, bool succeeded) {
  // Add returns the existing counter when the labels are the same, so calls accumulate. Each new
  // type leaves a series that stays in the registry.
  Family()
      .commands.Add({{"type", std::string(type)}, {"outcome", succeeded ? "success" : "failure"}})
      .Increment();
}

}  // namespace agentkit::rpc
