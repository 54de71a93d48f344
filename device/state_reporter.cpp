// The device's state reports. The record is taken under the lock and the gateway is called after
// it is released: no lock is held across a call into the gateway service.
#include "device/state_reporter.h"

#include "agentkit/logger/log.h"

namespace device {

namespace logger = agentkit::logger;
namespace thingstate = agentkit::thingstate;

namespace {
const char* const kActivePoll = "Active poll";
}

StateReporter::StateReporter(std::uint64_t thingId,
                             std::shared_ptr<agentkit::baseagent::Service> sender)
    : thingId_(thingId), sender_(std::move(sender)) {}

void StateReporter::Report(const thingstate::ThingStatus& status, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    last_ = {status, reason, 0};
  }
  Send(status, reason);
}

bool StateReporter::ReportChange(const thingstate::ThingStatus& status, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    const thingstate::StateUpdate next{status, reason, 0};
    if (next == last_) return false;
    last_ = next;
  }
  Send(status, reason);
  return true;
}

bool StateReporter::ReportOnline() {
  {
    std::lock_guard lock(mu_);
    const thingstate::StateUpdate online{thingstate::StatusOnline, kActivePoll, 0};
    if (!onlineArmed_ && last_ == online) return false;
    onlineArmed_ = false;
    last_ = online;
  }
  Send(thingstate::StatusOnline, kActivePoll);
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
void StateReporter::Send(const thingstate::ThingStatus& status, const std::string& reason) {
  logger::Info("Thing state", {{"thing-id", thingId_}, {"status", status}, {"reason", reason}});
  sender_->UpdateThingState(thingId_, status, {thingstate::WithReason("{}", reason)});
}

}  // namespace device
