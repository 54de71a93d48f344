// The gateway's view of the devices of a benchmark, built from the events it records: each
// device's latest state, the polling cycles it reported in `last_poll` values, and the cycles
// that went missing while it was meant to be polling.
//
//   Ledger ledger(2000, 1000);                           // things 1..2000 polled every second
//   EventTap tap(*gateway, [&](const auto& events) { ledger.Record(events); });
//   ledger.WaitForOnline(2000, 60s);
//   Ledger::Totals before = ledger.Snapshot();   ...   ledger.Snapshot().cycles - before.cycles
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/gateway-sim/events.h"

namespace bench {

class Ledger {
 public:
  // Things are numbered 1..things; events of other things are ignored. A rate of 0 means the
  // devices poll without pause, and no cycle is on time or missing. Polling spans open now.
  Ledger(std::size_t things, std::int64_t rateMs);

  // What a gateway kept of the agent's calls, in the order they arrived.
  struct CycleReport {  // a last_poll value
    std::uint64_t thing = 0;
    std::int64_t timestampMs = 0;
    double actualRateMs = -1;  // -1: the value carried none
    bool failed = false;       // it carries a read error
    std::string error{};       // the error's text, where the gateway decoded it
  };
  struct StateReport {
    std::uint64_t thing = 0;
    std::string status;
    std::chrono::system_clock::time_point arrival{};
  };
  struct Reports {
    std::vector<CycleReport> cycles;
    std::vector<StateReport> states;
    std::uint64_t itemValues = 0;  // read values other than last_poll
  };
  void Record(const Reports& reports);
  // The event tap's consumer: the stand-in gateway's events as reports.
  void Record(const std::vector<gatewaysim::Event>& events);

  struct Totals {
    // last_poll values, except each device's first after its polling (re)started, whose
    // actual_rate is the rate by construction.
    std::uint64_t cycles = 0;
    std::uint64_t onTime = 0;      // of those, the ones whose actual_rate equals the rate
    std::uint64_t failed = 0;      // of those, the ones that carry a read error
    std::uint64_t itemValues = 0;  // read values other than last_poll
  };
  Totals Snapshot() const;

  // Waits until `count` devices have "online" as their latest state; returns the arrival time
  // of the state that made the count, nothing on timeout.
  std::optional<std::chrono::system_clock::time_point> WaitForOnline(
      std::size_t count, std::chrono::milliseconds timeout);
  std::size_t Online() const;
  // A new link: every device's state is unknown until it reports again.
  void ForgetStates();

  // Waits until every device is online and has completed a cycle without error after
  // `sinceMs` (Unix milliseconds, the agent's time stamps); returns how many are, at the end.
  std::size_t WaitForRecovered(std::int64_t sinceMs, std::chrono::milliseconds timeout);

  // Cycles missing from closed spans, by where they went missing (see ledger.cpp for how they
  // are counted).
  struct Missing {
    std::uint64_t betweenReports = 0;  // reports that never arrived between two that did
    std::uint64_t beforeClose = 0;     // the device fell silent before the span's close
    std::uint64_t neverReported = 0;   // no report at all in the span
    // Not missing: periods by which reads outlasted the rate (slow or silent devices), whose
    // starts the overrun policy skips.
    double overrunPeriods = 0;

    std::uint64_t Total() const { return betweenReports + beforeClose + neverReported; }
    Missing& operator+=(const Missing& other);
  };

  // Polling spans: a device is meant to poll from the opening of a span until its close.
  void OpenSpans(std::int64_t startMs);
  Missing CloseSpans(std::int64_t endMs);

  // What one report looked like, for tracing a loss back to what happened around it.
  struct Report {
    std::int64_t timestampMs = 0;
    double actualRateMs = 0;
    std::string error;  // empty for a cycle without error, or when the gateway kept no text
  };
  // A gap between two reports of a device that its actual_rate does not explain.
  struct Gap {
    Report before;
    Report after;
    double residueMs = 0;
  };
  // Cycles a closed span missed on one device, with what the ledger saw.
  struct Loss {
    std::size_t thing = 0;
    std::int64_t spanOpenedMs = 0;
    std::int64_t spanClosedMs = 0;
    std::uint64_t betweenReports = 0;
    std::uint64_t beforeClose = 0;
    std::uint64_t neverReported = 0;
    std::vector<Gap> gaps;  // the large ones
    Report last;
  };
  // Every loss counted so far, in the order spans closed.
  std::vector<Loss> Losses() const;

 private:
  struct Device {
    std::string status;
    std::int64_t lastGoodMs = 0;  // time stamp of the latest cycle without error
    bool spanOpen = false;
    bool reported = false;  // a cycle arrived in the open span
    std::int64_t openedMs = 0;
    Report last;              // the latest cycle in the span
    double residueSumMs = 0;  // of every pair of reports in the span; see ledger.cpp
    std::vector<Gap> gaps;    // the large residues, with their reports
    double overrunMs = 0;     // time beyond the rate, summed over overrunning cycles
  };

  void RecordCycle(Device& device, const CycleReport& cycle);
  void RecordState(Device& device, const StateReport& state);
  std::size_t RecoveredLocked(std::int64_t sinceMs) const;

  const std::int64_t rateMs_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Device> devices_;
  Totals totals_;
  std::vector<Loss> losses_;
  std::size_t online_ = 0;
  std::chrono::system_clock::time_point onlineAt_{};
};

// Milliseconds since 1970 on the system clock, the agent's time stamps.
std::int64_t UnixMillis(std::chrono::system_clock::time_point time);
std::int64_t UnixMillisNow();

}  // namespace bench
