#include "bench/ledger.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bench {
namespace {

using gatewaysim::Event;
using gatewaysim::ValueReceived;

constexpr std::int64_t kRate = 1000;
constexpr std::int64_t kStart = 1'800'000'000'000;  // Unix ms

// One device's reports, as the agent sends them: a time stamp and an actual_rate each.
class Reports {
 public:
  // Cycles that each started `lateMs` after they were due, read for `readMs` and waited for the
  // rest of the period: the next one is due a period after this one was.
  Reports& OnTime(int cycles, double readMs = 2, double lateMs = 0) {
    for (int i = 0; i < cycles; ++i) Cycle(lateMs + readMs, static_cast<double>(kRate));
    return *this;
  }
  // A cycle whose reads outlasted the period: the next one starts as it ends.
  Reports& Overrun(double readMs) {
    Cycle(readMs, readMs);
    return *this;
  }
  // A cycle that happened but whose report never arrived.
  Reports& Lost() {
    drop_ = true;
    return OnTime(1);
  }

  std::vector<Event> events;
  double startMs = kStart;  // of the next cycle

 private:
  void Cycle(double durationMs, double periodMs) {
    const double endMs = startMs + durationMs;
    if (!drop_) {
      ValueReceived value{.thing = 1,
                          .name = "last_poll",
                          .type = "read",
                          .timestamp = static_cast<std::int64_t>(endMs),
                          .value = {{"actual_rate", actualRate_}}};
      events.push_back(Event{.detail = value});
    }
    drop_ = false;
    actualRate_ = periodMs;  // reported by the next cycle
    startMs += periodMs;
  }

  double actualRate_ = static_cast<double>(kRate);
  bool drop_ = false;
};

struct LedgerCase {
  std::string name;
  Reports reports;
  std::int64_t closeAfterMs;  // from the span's opening
  std::uint64_t betweenReports;
  std::uint64_t beforeClose;
  std::uint64_t neverReported;
  double overrunPeriods;
};

std::vector<LedgerCase> Cases() {
  std::vector<LedgerCase> cases;
  cases.push_back({"steady", Reports().OnTime(600), 600'000, 0, 0, 0, 0});
  // Pause timers firing up to 40 ms late, three thousand times: lateness never adds up.
  {
    Reports late;
    for (int i = 0; i < 3000; ++i) late.OnTime(1, 2, (i * 7) % 41);
    cases.push_back({"late timers", late, 3'000'500, 0, 0, 0, 0});
  }
  cases.push_back(
      {"one report lost", Reports().OnTime(100).Lost().OnTime(100), 201'000, 1, 0, 0, 0});
  // A stall: one cycle reads for 2.4 s, the next starts at once and reads for 60 ms, then on
  // time again. Forty of them leave 40 x 60 ms of small remainders, never a lost cycle.
  {
    Reports stalls;
    stalls.OnTime(5);
    for (int i = 0; i < 40; ++i) stalls.Overrun(2400).OnTime(1, 60).OnTime(5);
    cases.push_back(
        {"stalls", stalls, static_cast<std::int64_t>(stalls.startMs - kStart), 0, 0, 0, 40 * 1.4});
  }
  // Reports due at 10, 11 and 12 s never came; the ledger leaves out one, which a slow cycle
  // could still have been bringing.
  cases.push_back({"silent before the close", Reports().OnTime(10), 12'500, 0, 2, 0, 0});
  cases.push_back({"never reported", Reports(), 5'200, 0, 0, 4, 0});
  return cases;
}

TEST(LedgerTest, CountsOnlyCyclesThatNeverArrived) {
  for (const LedgerCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    Ledger ledger(1, kRate);
    ledger.OpenSpans(kStart);
    ledger.Record(c.reports.events);
    const Ledger::Missing missing = ledger.CloseSpans(kStart + c.closeAfterMs);
    EXPECT_EQ(missing.betweenReports, c.betweenReports);
    EXPECT_EQ(missing.beforeClose, c.beforeClose);
    EXPECT_EQ(missing.neverReported, c.neverReported);
    EXPECT_NEAR(missing.overrunPeriods, c.overrunPeriods, 0.01);
    EXPECT_EQ(missing.Total(), c.betweenReports + c.beforeClose + c.neverReported);
    EXPECT_EQ(ledger.Losses().size(), missing.Total() > 0 ? 1u : 0u);
  }
}

}  // namespace
}  // namespace bench
