// The device's state reports. The record is taken under the lock and the gateway is called after
// it is released: no lock is held across a call into the gateway service.
#include "device/state_reporter.h"

#include "agentkit/logger/log.h"
#include "device/device_metrics.h"

namespace device {

namespace logger = agentkit::logger;
namespace thingstate = agentkit::thingstate;

namespace {
const char* const kActivePoll = "Active poll";
}

StateReporter::StateReporter(std::uint64_t thingId,
                             std::shared_ptr<agentkit::baseagent::Service> sender)
    : thingId_(thingId), sender_(std::move(sender)) {
  DeviceMetrics::MoveState("", last_.Status);
}

StateReporter::~StateReporter() { DeviceMetrics::MoveState(last_.Status, ""); }

void StateReporter::Report(const thingstate::ThingStatus& status, const std::string& reason) {
  thingstate::ThingStatus from;
  {
    std::lock_guard lock(mu_);
    from = std::exchange(last_, {status, reason, 0}).Status;
  }
  Send(from, status, reason);
}

bool StateReporter::ReportChange(const thingstate::ThingStatus& status, const std::string& reason) {
  thingstate::ThingStatus from;
  {
    std::lock_guard lock(mu_);
    thingstate::StateUpdate next{status, reason, 0};
    if (next == last_) return false;
    from = std::exchange(last_, std::move(next)).Status;
  }
  Send(from, status, reason);
  return true;
}

bool StateReporter::ReportOnline() {
  thingstate::ThingStatus from;
  {
    std::lock_guard lock(mu_);
    thingstate::StateUpdate online{thingstate::StatusOnline, kActivePoll, 0};
    if (!onlineArmed_ && last_ == online) return false;
    onlineArmed_ = false;
    from = std::exchange(last_, std::move(online)).Status;
  }
  Send(from, thingstate::StatusOnline, kActivePoll);
  return true;
}

void StateReporter::RearmOnline() {
  std::lock_guard lock(mu_);
  onlineArmed_ = true;
}

thingstate::StateUpdate StateReporter::LastReported() const {
  std::lock_guard lock(mu_);
  return last_;
}

// Each event is also a record, so that the journal shows devices go online, warn, fail and go
// offline without debug mode.
void StateReporter::Send(const thingstate::ThingStatus& from, const thingstate::ThingStatus& status,
                         const std::string& reason) {
  DeviceMetrics::MoveState(from, status);
  logger::Info("Thing state", {{"thing-id", thingId_}, {"status", status}, {"reason", reason}});
  sender_->UpdateThingState(thingId_, status, {thingstate::WithReason("{}", reason)});
}

}  // namespace device
