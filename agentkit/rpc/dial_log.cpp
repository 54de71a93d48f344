// The dial records, summarised after a while.
#include "agentkit/rpc/dial_log.h"

#include "agentkit/logger/log.h"

namespace agentkit::rpc {

DialLog::DialLog(utils::MonotonicClock clock) : clock_(std::move(clock)) {}

void DialLog::Attempt(const std::string& address) {
  // Failed counts a dial only after its attempt, so exactly the first kDetailedFailures attempts
  // of a series are written.
  if (failures_ < kDetailedFailures) {
    logger::Info("Connecting to the gateway", {{"address", address}});
  }
}

void DialLog::Failed(const Error& failure) {
  const auto now = clock_();
  // The start of the series, from which Connected works out how long the gateway was unreachable.
  if (failures_++ == 0) firstFailure_ = now;
  std::string text = failure.Text();
  // A failure of another kind is news, summarised or not.
  if (!Summarising() || text != lastText_) {
    logger::Warn("Gateway connection failed", {{"error", failure}});
    lastText_ = std::move(text);
    lastRecord_ = now;
    unwritten_ = 0;
    return;
  }
  // Counts this failure too, so the number written covers every one since the last record: 59
  // silent repeats and the one that triggers it give 60.
  ++unwritten_;
  if (now - lastRecord_ < kSummaryInterval) return;
  logger::Warn("Gateway connection failed", {{"error", failure}, {"attempts", unwritten_}});
  lastRecord_ = now;
  unwritten_ = 0;
}

void DialLog::Connected(const std::string& address) {
  if (Summarising()) {
    logger::Info("Gateway reachable again",
                 {{"address", address},
                  {"unreachable",
                   std::chrono::duration_cast<std::chrono::seconds>(clock_() - firstFailure_)},
                  {"attempts", failures_}});
  }
  // Cleared only after the summary above has used the count.
  failures_ = 0;
  unwritten_ = 0;
  lastText_.clear();
  logger::Info("Connected to the gateway", {{"address", address}});
}

}  // namespace agentkit::rpc
