// The scenarios of `make bench`. Each runs end to end within its own time bounds, prints its
// figures as it goes, and returns an error when the rig could not do what it measures.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace bench {

// What one Modbus client alone achieves against the simulator: the ceiling for the agent.
struct ClientLimit {
  double readsPerSecond = 0;
  double clientCpuPerRead = 0;     // seconds
  double simulatorCpuPerRead = 0;  // seconds
};

struct BenchContext {
  double scale = 1;                      // BENCH_SCALE: multiplies device counts
  std::optional<ClientLimit> libmodbus;  // set by the limit scenario
  std::optional<ClientLimit> ownClient;
  std::optional<double> singleDeviceReadsPerSecond;  // set by single_device, one request per item
  std::optional<double> mergedFleetCpuPerCycle;      // set by many_devices_merged, µs

  // `count` devices scaled, at least one.
  int Scaled(int count) const;
};

base::Error RunLimit(BenchContext& context);
base::Error RunSingleDevice(BenchContext& context);
base::Error RunSingleDeviceMerged(BenchContext& context);
base::Error RunFarDevice(BenchContext& context);
base::Error RunManyDevices(BenchContext& context);
base::Error RunManyConnections(BenchContext& context);
base::Error RunManyDevicesMerged(BenchContext& context);
base::Error RunManyDevicesOnChange(BenchContext& context);
base::Error RunManyDevicesOnChangeSpread(BenchContext& context);
base::Error RunSlowGateway(BenchContext& context);
base::Error RunSharedConnection(BenchContext& context);
base::Error RunSharedConnectionSilentUnit(BenchContext& context);
base::Error RunRegistration(BenchContext& context);
base::Error RunWriteRoundTrip(BenchContext& context);
base::Error RunIdle(BenchContext& context);

}  // namespace bench
