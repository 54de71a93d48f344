// Idle: an agent connected to the gateway with no devices. Time from process start to the hello
// ack, then its memory, threads, descriptors and CPU while nothing happens.
#include <thread>

#include "bench/figures.h"
#include "bench/rig.h"
#include "bench/scenarios.h"
#include "tools/gateway-sim/gateway_server.h"

namespace bench {

using base::Error;
using namespace std::chrono_literals;

Error RunIdle(BenchContext&) {
  auto rig = Rig::Start({.devices = 0});
  if (!rig) return rig.error();
  // Start() returned after the hello; its ack's arrival time is in the gateway's history.
  const auto hello = (*rig)->Gateway().WaitFor(
      [](const gatewaysim::Event& event) {
        const auto* ack = event.As<gatewaysim::AckReceived>();
        return ack && ack->command == 0;
      },
      1s);
  if (!hello) return hello.error();
  const auto sinceStart = hello->time - (*rig)->AgentStarted();
  Figure("idle.start_to_hello_ack", std::chrono::duration<double, std::milli>(sinceStart).count(),
         "ms");

  std::this_thread::sleep_for(2s);
  const auto before = (*rig)->Sample();
  if (!before) return before.error();
  std::this_thread::sleep_for(5s);
  const auto after = (*rig)->Sample();
  if (!after) return after.error();
  PrintUsage("idle", *before, *after);
  return (*rig)->StopAgent();
}

}  // namespace bench
