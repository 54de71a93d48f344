// The polling task of one connected device: a coroutine on its client's executor that waits for
// each cycle's start, reads every item and hands what it read to the device's CyclePolicy, then
// carries out what the policy decided: the states to announce, the update to send, the pause.
//
//   auto run = PollingTask::Start({thingId, items, settings, reporter, sink, metrics}, client,
//                                 ctx);
//   run->cancel();      // from any thread
//   run->done.wait();   // the task has reported "offline" and ended
//
// An item that the device refuses (an exception response) or whose answer cannot be decoded
// costs that item alone: the others are read and reported. A failure of the connection ends the
// cycle.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "base/context.h"
#include "device/cycle_policy.h"
#include "device/device_metrics.h"
#include "device/device_settings.h"
#include "device/item_table.h"
#include "device/sink.h"
#include "device/state_reporter.h"

namespace modbus {
class ClientHandler;
}

namespace device {

// What the task reads and reports through: the parts of its device, not the device.
struct PolledDevice {
  std::uint64_t thingId = 0;
  std::shared_ptr<const ItemTable> items;
  std::shared_ptr<const DeviceSettings> settings;
  std::shared_ptr<StateReporter> reporter;
  std::shared_ptr<DeviceSink> sink;
  std::shared_ptr<DeviceMetrics> metrics;
};

// One run of the task: how to stop it and when it has ended.
struct PollingRun {
  base::CancelFunc cancel;
  std::promise<void> ended;
  std::shared_future<void> done = ended.get_future().share();
};

class PollingTask {
 public:
  // Starts the task on the client's executor under a context derived from `parent`; `begin`
  // says whether the device connected, or retries every reconnectEvery after its connect failed.
  static std::shared_ptr<PollingRun> Start(PolledDevice device,
                                           std::shared_ptr<modbus::ClientHandler> client,
                                           const base::Context& parent,
                                           CyclePolicy::Begin begin = CyclePolicy::Begin::Polling);
};

}  // namespace device
