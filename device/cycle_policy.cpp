// The decisions of a polling cycle: retries, giving up, health, what is reported, and pacing.
#include "device/cycle_policy.h"

#include <algorithm>

#include "device/voice.h"
#include "modbus/errors.h"

namespace device {
namespace {

namespace values = agentkit::values;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

}  // namespace

CyclePolicy::CyclePolicy(const SettingsSnapshot& settings, Clock::time_point start, Begin begin)
    : start_(start), actualRateMs_(settings.pollingRate) {
  // A connection of the device's own was just opened: its first request waits out the pause
  // after connect, which is the device's need, not the cycle's length.
  if (begin == Begin::Polling && settings.connection && !settings.connection->shared) {
    start_ += settings.connection->timing.pauseAfterConnect;
  }
  if (begin == Begin::Retrying && settings.reconnectEvery) {
    retries_ = kMaxRetries;
    givenUp_ = true;
    lastTriesNote_ = start;
    start_ += *settings.reconnectEvery;
    actualRateMs_ = settings.reconnectEvery->count();
  }
}

CycleDecision CyclePolicy::Decide(const SettingsSnapshot& settings, CycleReadings readings,
                                  Clock::time_point now) {
  CycleDecision decision;
  if (readings.requested) lastReadError_ = readings.connectionFailure;
  if (!lastReadError_) {
    Answered(readings, decision);
    Update(settings, readings, now, decision);
  } else if (Failed(settings, now, decision)) {
    Update(settings, readings, now, decision);
  }
  if (!decision.end) Pace(settings, readings.requested, now, decision);
  return decision;
}

// Counts the failing cycle; false when nothing is to be sent for it, because polling gave up.
bool CyclePolicy::Failed(const SettingsSnapshot& settings, Clock::time_point now,
                         CycleDecision& decision) {
  const std::string err = lastReadError_.Text();
  if (retries_ >= kMaxRetries) return GiveUp(settings, err, now, decision);
  if (retries_ == 0) {
    decision.states.push_back({StateAnnouncement::Kind::Always, values::StatusWarning,
                               PollErrorReason(err, IsSilentUnit(settings)), true});
  }
  ++retries_;
  decision.notes.emplace_back(PollingErrorNote{err, retries_});
  return true;
}

// After 30 failing cycles in a row polling gives up with "error", and ends unless the device is
// to try again every reconnectEvery: then it keeps "error" until a cycle reads the device, sends
// nothing meanwhile, and notes how many tries failed once a minute. A device whose reconnectEvery
// was taken away after it gave up ends as one that never had it. Always false: nothing is sent.
bool CyclePolicy::GiveUp(const SettingsSnapshot& settings, const std::string& err,
                         Clock::time_point now, CycleDecision& decision) {
  if (!settings.reconnectEvery) {
    if (!givenUp_) {
      decision.states.push_back(
          {StateAnnouncement::Kind::Always, values::StatusError, PollFinishedReason(err)});
    }
    decision.end = true;
    return false;
  }
  if (!givenUp_) {
    decision.states.push_back(
        {StateAnnouncement::Kind::Always, values::StatusError, PollFinishedReason(err)});
    givenUp_ = true;
    triesSinceGivingUp_ = 0;
    lastTriesNote_ = now;
    return false;
  }
  ++triesSinceGivingUp_;
  if (now - lastTriesNote_ >= std::chrono::minutes(1)) {
    lastTriesNote_ = now;
    decision.notes.emplace_back(StillFailingNote{err, triesSinceGivingUp_});
  }
  return false;
}

// The device answered: failing items and issues are warned about, never retried. Online when
// nothing is wrong; otherwise a warning naming the issues and the failing items, sent when it
// differs from what the gateway was told last.
void CyclePolicy::Answered(const CycleReadings& readings, CycleDecision& decision) {
  retries_ = 0;
  givenUp_ = false;
  std::string reason = readings.issues;
  if (!readings.itemFailures.empty()) {
    if (!reason.empty()) reason += "; ";
    reason += ReadErrorsText(readings.itemFailures);
  }
  if (reason.empty()) {
    decision.states.push_back({StateAnnouncement::Kind::Online, values::StatusOnline, kActivePoll});
  } else {
    decision.states.push_back(
        {StateAnnouncement::Kind::IfNew, values::StatusWarning, std::move(reason)});
  }
}

// The values that the device's report policy lets through, with the polling status last.
void CyclePolicy::Update(const SettingsSnapshot& settings, CycleReadings& readings,
                         Clock::time_point now, CycleDecision& decision) {
  CycleOutcome outcome{std::move(readings.values), {}, !lastReadError_, {}};
  if (lastReadError_) {
    outcome.error = lastReadError_.Text();
  } else if (!readings.itemFailures.empty()) {
    outcome.error = readings.itemFailures.begin()->second.Text();
  }
  for (const auto& failure : readings.itemFailures) outcome.failedItems.push_back(failure.first);
  if (!changes_.Select(outcome, readings.items, settings.reporting, now)) return;
  values::TextMap status{{"actual_rate", actualRateMs_}};
  if (!outcome.error.empty()) status["error"] = std::move(outcome.error);
  outcome.values.push_back({kLastPoll, std::move(status), 0});
  decision.update = std::move(outcome.values);
}

// The time from a cycle's start to the next: the rate, but at least kIdleInterval for a cycle
// without a request, at least kSilentUnitInterval for a unit that stopped answering on a shared
// connection (its timeouts would hold up the others), and at least reconnectEvery once polling
// gave up.
milliseconds CyclePolicy::Interval(const SettingsSnapshot& settings, bool requested) const {
  milliseconds interval(settings.pollingRate);
  if (!requested) interval = std::max(interval, kIdleInterval);
  if (IsSilentUnit(settings)) interval = std::max(interval, kSilentUnitInterval);
  if (givenUp_ && settings.reconnectEvery) interval = std::max(interval, *settings.reconnectEvery);
  return interval;
}

// A cycle starts when it is due, one interval after the previous start: a pause that ends late
// shortens the next one instead of delaying every later cycle. A cycle that takes its interval or
// longer is followed at once by the next; the starts it missed are skipped, never caught up, and
// the next update reports its length as the actual rate.
void CyclePolicy::Pace(const SettingsSnapshot& settings, bool requested, Clock::time_point now,
                       CycleDecision& decision) {
  const milliseconds interval = Interval(settings, requested);
  const auto elapsed = now - start_;
  if (elapsed < interval) {
    actualRateMs_ = interval.count();
    start_ += interval;
  } else {
    actualRateMs_ = duration_cast<milliseconds>(elapsed).count();
    start_ = now;
    if (settings.pollingRate > 0) {
      decision.overran = true;
      if (!std::exchange(overrunNoted_, true)) {
        decision.notes.emplace_back(OverrunNote{settings.pollingRate, actualRateMs_});
      }
    }
  }
  decision.start = start_;
}

bool CyclePolicy::IsSilentUnit(const SettingsSnapshot& settings) const {
  return lastReadError_ == modbus::ErrRequestTimedOut && settings.SharesConnection();
}

}  // namespace device
