// Registration: 1,000 devices with 10 properties each, registered and connected as a gateway
// does after the agent dials in. Time from the first Thing command to the last device online,
// and the rate at which the agent acknowledges commands.

#include "bench/figures.h"
#include "bench/rig.h"
#include "bench/scenarios.h"

namespace bench {

using base::Error;
using namespace std::chrono_literals;

Error RunRegistration(BenchContext& context) {
  const int devices = context.Scaled(1000);
  auto rig = Rig::Start({.devices = devices, .rateMs = 1000});
  if (!rig) return rig.error();
  auto registration = (*rig)->Register(HoldingRegisters(10), 120s);
  if (!registration) return registration.error();
  RemarkOnRegistration("registration", *registration);
  const auto online = (*rig)->Book().WaitForOnline(registration->connected, 60s);
  if (!online) {
    return Error::Format("{} of {} connected devices online after 60 s", (*rig)->Book().Online(),
                         registration->connected);
  }
  const auto seconds = [&](std::chrono::system_clock::time_point end) {
    return std::chrono::duration<double>(end - registration->firstThingSent).count();
  };
  Figure("registration.devices", devices, "devices");
  Figure("registration.commands", static_cast<double>(registration->commands), "commands");
  Figure("registration.all_acknowledged", seconds(registration->lastAck), "s");
  Figure("registration.all_online", seconds(*online),
         "s (first Thing command to last device online)");
  Figure("registration.commands_per_second",
         static_cast<double>(registration->commands) / seconds(registration->lastAck),
         "commands/s");
  return (*rig)->StopAgent();
}

}  // namespace bench
