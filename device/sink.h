// DeviceSink: everything a device tells the gateway goes through this small interface, which the
// agent adapts onto its gateway link. The device decides what to say; the sink only carries it.
//
//   sink->ReportValues(7, {{"AO:0", std::uint16_t{42}}, {"last_poll", status}}, answered);
//   sink->ReportState(7, StatusWarning, "write request error: ...");
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agentkit/values/property_delta.h"
#include "agentkit/values/thing_state.h"

namespace device {

class DeviceSink {
 public:
  virtual ~DeviceSink() = default;

  // One polling cycle's values with the polling status, as one update; returns at once.
  // `answered` runs once the gateway has answered the update or its call has ended, on any
  // thread, perhaps before this returns.
  virtual void ReportValues(std::uint64_t thingId,
                            std::vector<agentkit::values::PropertyDelta> values,
                            std::function<void()> answered) = 0;
  // The value a write stored; returns at once.
  virtual void ConfirmWrite(std::uint64_t thingId,
                            std::vector<agentkit::values::PropertyDelta> values) = 0;
  // The thing's state and its reason; returns at once.
  virtual void ReportState(std::uint64_t thingId, const agentkit::values::ThingStatus& status,
                           const std::string& reason) = 0;
  // Tells the gateway that the property only reads and waits, bounded, for its answer, which
  // changes nothing: a property the gateway did not take note of still reads.
  virtual void AnnounceReadOnly(std::uint64_t thingId, const std::string& name) = 0;
  // Whether what is on its way to the gateway holds more than the link allows: a device then
  // starts no update until WhenRoom wakes it.
  virtual bool Congested() const { return false; }
  // Runs `wake` once the link has room: at once, on the caller's thread, if it has; otherwise on
  // any thread, in turn with other devices, passing the turn on while `wake` returns false.
  virtual void WhenRoom(std::function<bool()> wake) { wake(); }
};

}  // namespace device
