// The device's state reports: recorded under the lock, sent in the order recorded.
#include "device/state_reporter.h"

#include "agentkit/logging/log.h"
#include "device/device_metrics.h"
#include "device/voice.h"

namespace device {

namespace logging = agentkit::logging;
namespace values = agentkit::values;

StateReporter::StateReporter(std::uint64_t thingId, std::shared_ptr<DeviceSink> sink,
                             std::shared_ptr<DeviceMetrics> metrics)
    : thingId_(thingId), sink_(std::move(sink)), metrics_(std::move(metrics)) {
  metrics_->MoveState("", last_.status);
}

StateReporter::~StateReporter() { metrics_->MoveState(last_.status, ""); }

void StateReporter::Report(const values::ThingStatus& status, const std::string& reason) {
  std::unique_lock lock(mu_);
  const values::ThingStatus from = std::exchange(last_, {status, reason, 0}).status;
  SendInOrder(std::move(lock), {from, status, reason});
}

bool StateReporter::ReportChange(const values::ThingStatus& status, const std::string& reason) {
  std::unique_lock lock(mu_);
  values::StateUpdate next{status, reason, 0};
  if (next == last_) return false;
  const values::ThingStatus from = std::exchange(last_, std::move(next)).status;
  SendInOrder(std::move(lock), {from, status, reason});
  return true;
}

bool StateReporter::ReportOnline() {
  std::unique_lock lock(mu_);
  values::StateUpdate online{values::StatusOnline, kActivePoll, 0};
  if (!onlineArmed_ && last_ == online) return false;
  onlineArmed_ = false;
  const values::ThingStatus from = std::exchange(last_, std::move(online)).status;
  SendInOrder(std::move(lock), {from, values::StatusOnline, kActivePoll});
  return true;
}

void StateReporter::RearmOnline() {
  std::lock_guard lock(mu_);
  onlineArmed_ = true;
}

// Queued under the lock in the order recorded; whoever finds nobody sending sends the queue,
// with the lock released for each call, until it is empty. So two reporters never cross, and no
// lock is held across a call into the sink.
void StateReporter::SendInOrder(std::unique_lock<std::mutex> lock, Transition transition) {
  queued_.push_back(std::move(transition));
  if (sending_) return;
  sending_ = true;
  while (!queued_.empty()) {
    Transition next = std::move(queued_.front());
    queued_.pop_front();
    lock.unlock();
    Send(next);
    lock.lock();
  }
  sending_ = false;
}

// Each event is also a record, so that the journal shows devices go online, warn, fail and go
// offline without debug mode.
void StateReporter::Send(const Transition& transition) {
  metrics_->MoveState(transition.from, transition.to);
  logging::Info("Thing state",
                {{"thing-id", thingId_}, {"status", transition.to}, {"reason", transition.reason}});
  sink_->ReportState(thingId_, transition.to, transition.reason);
}

}  // namespace device
