// StateReporter: the one owner of a device's thing state. Every state event of the device, its
// polling task's and its commands' alike, goes through it, so it always knows what the gateway was
// told last and decides on repeats by that.
//
//   StateReporter reporter(7, sink, metrics);
//   reporter.Report(StatusWarning, "write request error: ...");   // always sent
//   reporter.ReportChange(StatusWarning, issues);                  // sent unless already told
//   reporter.ReportOnline();                                        // "online", "Active poll"
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "agentkit/values/thing_state.h"
#include "device/sink.h"

namespace device {

class DeviceMetrics;

class StateReporter {
 public:
  StateReporter(std::uint64_t thingId, std::shared_ptr<DeviceSink> sink,
                std::shared_ptr<DeviceMetrics> metrics);
  // The device leaves the count of devices by state.
  ~StateReporter();
  StateReporter(const StateReporter&) = delete;
  StateReporter& operator=(const StateReporter&) = delete;

  // Sends the state and records it as the last one reported.
  void Report(const agentkit::values::ThingStatus& status, const std::string& reason);
  // Sends the state only when it differs from the last one reported; true when sent.
  bool ReportChange(const agentkit::values::ThingStatus& status, const std::string& reason);
  // Reports "online" with "Active poll" once after construction or RearmOnline, and again whenever
  // something else was reported since; true when sent.
  bool ReportOnline();
  // Lets the next ReportOnline send even when "online" was the last report.
  void RearmOnline();

 private:
  struct Transition {
    agentkit::values::ThingStatus from;
    agentkit::values::ThingStatus to;
    std::string reason;
  };
  void SendInOrder(std::unique_lock<std::mutex> lock, Transition transition);
  void Send(const Transition& transition);

  const std::uint64_t thingId_;
  const std::shared_ptr<DeviceSink> sink_;
  const std::shared_ptr<DeviceMetrics> metrics_;
  mutable std::mutex mu_;
  agentkit::values::StateUpdate last_{agentkit::values::StatusOffline, "", 0};
  bool onlineArmed_ = true;
  // Recorded, not yet sent; `sending_` while a caller sends them.
  std::list<Transition> queued_;
  bool sending_ = false;
};

}  // namespace device
