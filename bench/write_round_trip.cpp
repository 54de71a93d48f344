// Write round trip: from the gateway sending a Write to receiving its ack, 1,000 writes one after
// the other to a device that polls 10 holding registers every 100 ms, so that writes queue
// behind polling reads now and then as they do in production.
#include <vector>

#include "bench/figures.h"
#include "bench/rig.h"
#include "bench/scenarios.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/gateway_server.h"

namespace bench {

using base::Error;
using namespace std::chrono_literals;

namespace {

constexpr int kWrites = 1000;

}  // namespace

Error RunWriteRoundTrip(BenchContext&) {
  auto rig = Rig::Start({.devices = 1, .rateMs = 100});
  if (!rig) return rig.error();
  auto registration = (*rig)->Register(HoldingRegisters(10), 60s);
  if (!registration) return registration.error();
  if (registration->refused > 0) return Error::New(registration->firstRefusal);
  if (Error err = (*rig)->WaitAllOnline(30s)) return err;

  gatewaysim::GatewayServer& gateway = (*rig)->Gateway();
  std::vector<double> milliseconds;
  for (int i = 0; i < kWrites; ++i) {
    const auto start = std::chrono::system_clock::now();
    const auto sent = gateway.Send(gatewaysim::WriteCommand(1, "AO:1", i));
    if (!sent) return sent.error();
    // The ack's arrival time as the gateway recorded it, not when this thread woke up.
    const auto ack = gateway.WaitFor(
        [&](const gatewaysim::Event& event) {
          const auto* received = event.As<gatewaysim::AckReceived>();
          return received && received->stream == sent->stream && received->command == sent->command;
        },
        10s, sent->sequence);
    if (!ack) return Error::Format("no ack for write {}: {}", i, ack.error());
    if (ack->As<gatewaysim::AckReceived>()->status != "SUCCESS") {
      return Error::Format("write {} refused: {}", i, ack->As<gatewaysim::AckReceived>()->message);
    }
    milliseconds.push_back(std::chrono::duration<double, std::milli>(ack->time - start).count());
  }
  Figure("write_round_trip.writes", kWrites, "writes");
  Figure("write_round_trip.median", Percentile(milliseconds, 0.5), "ms");
  Figure("write_round_trip.p99", Percentile(milliseconds, 0.99), "ms");
  Figure("write_round_trip.max", Percentile(milliseconds, 1.0), "ms");
  return (*rig)->StopAgent();
}

}  // namespace bench
