// DialLog: the records of dialling the gateway. The first failed dials in a row are written as
// they happen ("Connecting to the gateway", "Gateway connection failed"); after that, the same
// failure is written once a minute with the number of attempts since the last record, so that a
// gateway down for hours does not flood the journal (the dialling itself keeps its pace). The
// first success after such a series says how long the gateway was unreachable.
//
//   DialLog log(clock);
//   log.Attempt(address);  ...  log.Failed(err);  ...  log.Connected();
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "agentkit/utils/retry.h"
#include "base/error.h"

namespace agentkit::link {

class DialLog {
 public:
  // Failures in a row written one by one before they are summarised.
  static constexpr std::uint64_t kDetailedFailures = 10;
  static constexpr std::chrono::seconds kSummaryInterval{60};

  explicit DialLog(utils::MonotonicClock clock = std::chrono::steady_clock::now);

  void Attempt(const std::string& address);
  void Failed(const base::Error& failure);
  void Connected(const std::string& address);

 private:
  bool Summarising() const { return failures_ > kDetailedFailures; }

  const utils::MonotonicClock clock_;
  std::uint64_t failures_ = 0;   // in a row
  std::uint64_t unwritten_ = 0;  // failures since the last record
  std::string lastText_;
  std::chrono::steady_clock::time_point firstFailure_{};
  std::chrono::steady_clock::time_point lastRecord_{};
};

}  // namespace agentkit::link
