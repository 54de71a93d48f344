// CyclePolicy: every decision of a device's polling cycles, kept apart from their I/O. The polling
// task reads a cycle and hands the policy what it read with the time it ended; the policy answers
// with what to send, which states to announce, what to log and when the next cycle starts. It
// counts failing cycles, gives up after 30 of them (and keeps trying every reconnectEvery when
// asked to), paces a unit that stopped answering on a shared connection, skips the starts an
// overrunning cycle missed, decides the device's health and filters values that did not change.
// It owns no thread, lock or socket, and reads the clock only through its arguments.
//
//   CyclePolicy policy(*settings, Clock::now());
//   CycleDecision next = policy.Decide(*settings, std::move(readings), Clock::now());
//   ... announce next.states, send next.update, log next.notes, wait until next.start
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agentkit/values/property_delta.h"
#include "agentkit/values/thing_state.h"
#include "base/error.h"
#include "device/change_filter.h"
#include "device/settings_snapshot.h"
#include "device/item_table.h"

namespace device {

// What one cycle read, as the polling task hands it over.
struct CycleReadings {
  // In the order of the property names.
  std::vector<agentkit::values::PropertyDelta> values;
  // Items the device answered for, but not with a value.
  std::map<std::string, base::Error> itemFailures;
  // The failure of the connection that ended the cycle early, if one did.
  base::Error connectionFailure;
  // False for a device without items: no request was made.
  bool requested = true;
  // The items the cycle read, and their issues' text when it ended ("" without any).
  std::shared_ptr<const ItemMap> items;
  std::string issues;
};

// A state for the device's reporter to announce.
struct StateAnnouncement {
  enum class Kind {
    Always,  // sent whatever was said before
    IfNew,   // sent only when it differs from what was said last; then online may go again
    Online,  // "online" once after something else was said
  };
  Kind kind = Kind::Always;
  agentkit::values::ThingStatus status;
  std::string reason;
  // After an Always: the next online report goes even if online was said last.
  bool rearmOnline = false;
  friend bool operator==(const StateAnnouncement&, const StateAnnouncement&) = default;
};

// The warn records a cycle calls for.
struct PollingErrorNote {  // a failing cycle, counted toward giving up
  std::string err;
  int retry = 0;
  friend bool operator==(const PollingErrorNote&, const PollingErrorNote&) = default;
};
struct StillFailingNote {  // once a minute while polling keeps trying after it gave up
  std::string err;
  std::uint64_t tries = 0;
  friend bool operator==(const StillFailingNote&, const StillFailingNote&) = default;
};
struct OverrunNote {  // the first cycle that took longer than the rate
  std::int64_t rateMs = 0;
  std::int64_t cycleMs = 0;
  friend bool operator==(const OverrunNote&, const OverrunNote&) = default;
};
using CycleNote = std::variant<PollingErrorNote, StillFailingNote, OverrunNote>;

struct CycleDecision {
  using Clock = std::chrono::steady_clock;
  // The values to send with "last_poll" last; nothing when there is nothing to send.
  std::optional<std::vector<agentkit::values::PropertyDelta>> update;
  std::vector<StateAnnouncement> states;
  std::vector<CycleNote> notes;
  // Polling ends: nothing further is read.
  bool end = false;
  // The cycle took at least its interval; counted as an overrun when the rate is not 0.
  bool overran = false;
  // When the next cycle starts: now, after an overrun.
  Clock::time_point start;
};

class CyclePolicy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMaxRetries = 30;
  // How often a unit that stopped answering on a shared connection is asked again.
  static constexpr std::chrono::milliseconds kSilentUnitInterval{30000};
  // The least interval of a device without items, so that its cycles leave the I/O thread to
  // the other devices.
  static constexpr std::chrono::milliseconds kIdleInterval{1000};

  // Polling starts at `start` with the settings stored then, on a connection just opened: the
  // first cycle starts once its pause after connect is over (on a connection of its own). A
  // device whose connect failed starts as one that gave up: its first try is reconnectEvery
  // later, and it sends nothing until it answers.
  enum class Begin { Polling, Retrying };
  CyclePolicy(const SettingsSnapshot& settings, Clock::time_point start,
              Begin begin = Begin::Polling);

  // When the first cycle is due.
  Clock::time_point FirstStart() const { return start_; }

  // Decides what the cycle that started at the previous decision's `start` and ended at `now`
  // says, under the settings it was read with.
  CycleDecision Decide(const SettingsSnapshot& settings, CycleReadings readings,
                       Clock::time_point now);

 private:
  // A failing cycle; false when polling gives up for good.
  bool Failed(const SettingsSnapshot& settings, Clock::time_point now, CycleDecision& decision);
  bool GiveUp(const SettingsSnapshot& settings, const std::string& err, Clock::time_point now,
              CycleDecision& decision);
  void Answered(const CycleReadings& readings, CycleDecision& decision);
  void Update(const SettingsSnapshot& settings, CycleReadings& readings, Clock::time_point now,
              CycleDecision& decision);
  std::chrono::milliseconds Interval(const SettingsSnapshot& settings, bool requested) const;
  void Pace(const SettingsSnapshot& settings, bool requested, Clock::time_point now,
            CycleDecision& decision);
  bool IsSilentUnit(const SettingsSnapshot& settings) const;

  Clock::time_point start_;
  // "actual_rate" of the next update: the interval kept, or the last overrunning cycle's length.
  std::int64_t actualRateMs_;
  // The last connection failure; a cycle without requests keeps the previous one.
  base::Error lastReadError_;
  int retries_ = 0;
  // Polling gave up, and tries again every reconnectEvery.
  bool givenUp_ = false;
  std::uint64_t triesSinceGivingUp_ = 0;
  Clock::time_point lastTriesNote_;
  bool overrunNoted_ = false;
  ChangeFilter changes_;
};

}  // namespace device
