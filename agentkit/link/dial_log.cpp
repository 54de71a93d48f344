// The dial records, summarised after a while.
#include "agentkit/link/dial_log.h"

#include "agentkit/logging/log.h"

namespace agentkit::link {

DialLog::DialLog(utils::MonotonicClock clock) : clock_(std::move(clock)) {}

void DialLog::Attempt(const std::string& address) {
  // Failures so far are counted before this dial, so dials 1 to 10 are announced and the 11th is
  // not.
  if (failures_ < kDetailedFailures) {
    logging::Info("Connecting to the gateway", {{"address", address}});
  }
}

void DialLog::Failed(const base::Error& failure) {
  const auto now = clock_();
  // Keeps the start of the series, from which Connected() computes how long the gateway was
  // unreachable.
  if (failures_++ == 0) firstFailure_ = now;
  std::string text = failure.Text();
  // A failure of another kind is news, summarised or not.
  if (!Summarising() || text != lastText_) {
    // Writing the failure in full also restarts the summary interval and its count.
    logging::Warn("Gateway connection failed", {{"error", failure}});
    lastText_ = std::move(text);
    lastRecord_ = now;
    unwritten_ = 0;
    return;
  }
  ++unwritten_;
  // With a failure each second, the tenth is recorded at 9 s and the next record comes at 69 s
  // with 60 attempts, this one included.
  if (now - lastRecord_ < kSummaryInterval) return;
  logging::Warn("Gateway connection failed", {{"error", failure}, {"attempts", unwritten_}});
  lastRecord_ = now;
  unwritten_ = 0;
}

void DialLog::Connected(const std::string& address) {
  if (Summarising()) {
    logging::Info("Gateway reachable again",
                  {{"address", address},
                   {"unreachable",
                    std::chrono::duration_cast<std::chrono::seconds>(clock_() - firstFailure_)},
                   {"attempts", failures_}});
  }
  // Restarts the series, so the next failures are again written one by one.
  failures_ = 0;
  unwritten_ = 0;
  lastText_.clear();
  logging::Info("Connected to the gateway", {{"address", address}});
}

}  // namespace agentkit::link
