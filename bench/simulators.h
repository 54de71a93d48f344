// The simulated devices of a benchmark: one or more modbus-sim processes, started with --port 0
// so that they never collide with other programs on this machine. A process serves at most
// `perProcess` devices: each device costs it a listening and a connected descriptor, and the
// hard descriptor limit may not allow all devices in one process.
//
//   auto devices = Simulators::Start({.devices = 2000, .faultFile = "/tmp/faults"});
//   (*devices)->Addresses()[0];          // "127.0.0.1:41001", in device order
//   (*devices)->ReloadFaults();          // after rewriting the fault file
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace base::testing {
class ChildProcess;
}

namespace bench {

struct SimulatorOptions {
  int devices = 1;
  int perProcess = 65535;
  std::string faultFile{};  // empty: none
  int units = 0;            // units 1..units per device, each its own tables; 0: any unit
  int maxConnections = 0;   // per device; 0: no limit
  // The simulator's live values: holding registers 0..counters-1 count every second, on the
  // first device of every changingEvery of a process.
  int counters = 1;
  int changingEvery = 1;
  // Every answer this late; with `concurrent`, each request waits on its own, as a device far
  // away that takes several at once.
  int delayMs = 0;
  bool concurrent = false;
};

// The connections the simulators accepted and refused, summed over their processes.
struct ConnectionCounts {
  long long accepted = 0;
  long long refused = 0;
};

class Simulators {
 public:
  // Returns once every device accepts connections.
  static base::Result<std::unique_ptr<Simulators>> Start(const SimulatorOptions& options);
  ~Simulators();
  Simulators(const Simulators&) = delete;
  Simulators& operator=(const Simulators&) = delete;

  const std::vector<std::string>& Addresses() const { return addresses_; }
  std::vector<pid_t> Pids() const;
  // Sends SIGHUP and waits until every process has printed the faults it read.
  base::Error ReloadFaults();
  // Stops every process and reads the connections each accepted and refused.
  base::Result<ConnectionCounts> Stop();

 private:
  Simulators() = default;

  std::vector<std::unique_ptr<base::testing::ChildProcess>> processes_;
  std::vector<std::string> addresses_;
  int reloads_ = 0;
};

// Descriptors a modbus-sim process needs beyond two per device.
inline constexpr int kSimulatorSpareDescriptors = 64;

}  // namespace bench
