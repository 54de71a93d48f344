// DeviceMetrics: one device's figures in the process registry, labelled by its thing id, and
// removed from it with the device, so that the series stay as many as the devices.
//
//   auto metrics = std::make_shared<DeviceMetrics>(7);
//   metrics->Read(true, 0.004);      // an item read, 4 ms round trip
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
  // Items read in a cycle, and items that failed.
  void Items(std::uint64_t read, std::uint64_t failed);
  void Write(bool succeeded);
  void Overrun();
  // A cycle that reached the device ended now.
  void CycleReachedDevice();

  // Devices by the state last reported: moves this device from one state to another.
  static void MoveState(const agentkit::values::ThingStatus& from,
                        const agentkit::values::ThingStatus& to);

 private:
  class Series;
  // Shared by the devices of one thing id that live at once (a deleted device may still be
  // ending while its successor starts): the series go when the last of them does.
  const std::shared_ptr<Series> series_;
};

}  // namespace device
