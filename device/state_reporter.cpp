// The device's state reports. The record is taken under the lock and the gateway is called after
// it is released: no lock is held across a call into the gateway service.
#include "device/state_reporter.h"

#include "agentkit/logging/log.h"
#include "device/device_metrics.h"

namespace device {

namespace logging = agentkit::logging;
namespace values = agentkit::values;

namespace {
const char* const kActivePoll = "Active poll";
}

StateReporter::StateReporter(std::uint64_t thingId, std::shared_ptr<agentkit::Service> sender,
                             std::shared_ptr<DeviceMetrics> metrics)
    : thingId_(thingId), sender_(std::move(sender)), metrics_(std::move(metrics)) {
  metrics_->MoveState("", last_.status);
}

StateReporter::~StateReporter() { metrics_->MoveState(last_.status, ""); }

void StateReporter::Report(const values::ThingStatus& status, const std::string& reason) {
  values::ThingStatus from;
  {
    std::lock_guard lock(mu_);
    from = std::exchange(last_, {status, reason, 0}).status;
  }
  Send(from, status, reason);
}

bool StateReporter::ReportChange(const values::ThingStatus& status, const std::string& reason) {
  values::ThingStatus from;
  {
    std::lock_guard lock(mu_);
    values::StateUpdate next{status, reason, 0};
    if (next == last_) return false;
    from = std::exchange(last_, std::move(next)).status;
  }
  Send(from, status, reason);
  return true;
}

bool StateReporter::ReportOnline() {
  values::ThingStatus from;
  {
    std::lock_guard lock(mu_);
    values::StateUpdate online{values::StatusOnline, kActivePoll, 0};
    if (!onlineArmed_ && last_ == online) return false;
    onlineArmed_ = false;
    from = std::exchange(last_, std::move(online)).status;
  }
  Send(from, values::StatusOnline, kActivePoll);
  return true;
}

void StateReporter::RearmOnline() {
  std::lock_guard lock(mu_);
  onlineArmed_ = true;
}

values::StateUpdate StateReporter::LastReported() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Each event is also a record, so that the journal shows devices go online, warn, fail and go
// offline without debug mode.
void StateReporter::Send(const values::ThingStatus& from, const values::ThingStatus& status,
                         const std::string& reason) {
  metrics_->MoveState(from, status);
  logging::Info("Thing state", {{"thing-id", thingId_}, {"status", status}, {"reason", reason}});
  sender_->UpdateThingState(thingId_, status, {values::WithReason("{}", reason)});
}

}  // namespace device
