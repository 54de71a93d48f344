// DeviceMetrics: one device's figures in the process registry, labelled by its thing id, and
// removed from it with the device, so that the series stay as many as the devices.
//
//   auto metrics = std::make_shared<DeviceMetrics>(7);
//   metrics->Request(true, 0.004);           // a request answered after 4 ms
//   metrics->MoveState("offline", "online");  // the state reported changed
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agentkit/metrics/metrics.h"
#include "agentkit/values/thing_state.h"

namespace device {

class DeviceMetrics {
 public:
  explicit DeviceMetrics(std::uint64_t thingId);
  ~DeviceMetrics();
  DeviceMetrics(const DeviceMetrics&) = delete;
  DeviceMetrics& operator=(const DeviceMetrics&) = delete;

  // One request's round trip, and whether it was answered.
  void Request(bool answered, double seconds);
  // Items read in a cycle, and items that failed while the device answered.
  void Items(std::uint64_t read, std::uint64_t failed);
  // A cycle that a failure of the connection cut short.
  void FailedCycle();
  void Write(bool succeeded);
  void Overrun();
  // A cycle that reached the device ended now.
  void CycleReachedDevice();
  // The configured rate, milliseconds between cycle starts: alerts compare the cycle's age to it.
  // Set when a configuration is stored, so that a device that never polled shows it too.
  void PollInterval(std::int64_t rateMs);

  // The state last reported changed: moves the device between the counts by state, and sets
  // whether it is online. An empty state is none (before the first, after the last).
  void MoveState(const agentkit::values::ThingStatus& from,
                 const agentkit::values::ThingStatus& to);

 private:
  class Series;
  // Shared by the devices of one thing id that live at once (a deleted device may still be
  // ending while its successor starts): the series go when the last of them does.
  const std::shared_ptr<Series> series_;
};

}  // namespace device
