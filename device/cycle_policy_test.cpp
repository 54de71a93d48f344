/*
 * Drives the policy through scripted cycles on a made-up clock, so nothing waits and no device is
 * needed. A scripted step becomes readings, the policy decides on them, and the decision is
 * rendered as one line of text that is compared with the expected one. The start each decision
 * returns is where the next step begins, so an error in pacing shifts the cycles after it too.
 * Tests that look at the first start, or change the settings between cycles, call the policy
 * directly.
 */
#include "device/cycle_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus/errors.h"

namespace device {
namespace {

using agentkit::values::DataType;
using Clock = CyclePolicy::Clock;
using namespace std::chrono_literals;

// What a cycle read, by kind.
enum class Read {
  Ok,           // AO:0 read
  Refused,      // the device answered AO:0 with an exception
  Closed,       // the connection failed
  Silent,       // the unit did not answer in time
  DialTimeout,  // the address did not answer the dial in time
  NoItems,      // no request: the device has no items
  OkWithIssue,  // AO:0 read, while another property could not be accepted
};

// The short default length lets a row that is not about timing name just the kind of read: 10 ms
// stays below the nonzero rates used here, so such a cycle never overruns them.
struct Step {
  Read read;
  int cycleMs = 10;  // from the cycle's start to its end
};

// Repeats one step, for the runs of 30 and more failures that giving up takes.
std::vector<Step> Times(int count, Step step) { return std::vector<Step>(count, step); }

// Takes the first run by value and appends to that copy, so calls nest: 30 failures, then one good
// cycle, then 31 failures make 62 steps.
std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

const base::Error kRefused = base::Error::New("exception 2 (illegal data address)");

// Builds fresh readings for each cycle, since Decide takes them by value and moves the values out.
// The item map is built once and shared by all kinds except NoItems, so successive cycles hand
// over the same map.
CycleReadings Readings(Read read) {
  static const auto items = [] {
    auto map = std::make_shared<ItemMap>();
    map->emplace("AO:0", *NewItem("AO:0", DataType::Uint16));
    return std::shared_ptr<const ItemMap>(map);
  }();
  CycleReadings readings;
  readings.items = items;
  switch (read) {
    case Read::Ok:
    case Read::OkWithIssue:
      // The value is the same 7 in each cycle, which is what lets the report policy test see
      // repeated readings as unchanged.
      readings.values.push_back({"AO:0", std::uint16_t{7}, 0});
      if (read == Read::OkWithIssue) readings.issues = "AO:9: invalid type";
      break;
    // Only itemFailures is filled. With no connectionFailure the policy takes the cycle as
    // answered, so it warns but resets the retry count.
    case Read::Refused:
      readings.itemFailures.emplace("AO:0", kRefused);
      break;
    case Read::Closed:
      readings.connectionFailure = modbus::ErrConnectionClosed;
      break;
    case Read::Silent:
      readings.connectionFailure = modbus::ErrRequestTimedOut;
      break;
    // Has the same text as the Silent failure but is a different error value. The policy compares
    // with ErrRequestTimedOut, so only Silent slows the pace on a shared connection, although both
    // report "modbus: request timed out".
    case Read::DialTimeout:
      readings.connectionFailure = modbus::ErrRequestDialTimedOut;
      break;
    // With requested false the policy leaves its last connection failure as it was; on a new
    // policy there is none, so the cycle counts as answered and online.
    case Read::NoItems:
      readings.requested = false;
      readings.items = std::make_shared<const ItemMap>();
      break;
  }
  return readings;
}

// Renders the last_poll map as its rate, then a comma and the error if there is one, such as
// "1000" or "100,modbus: connection closed". A value that is not a map gives "?"; a missing
// actual_rate, or one that is not a 64-bit integer, throws and fails the test.
std::string Shown(const agentkit::values::NativeValue& value) {
  const auto* status = std::get_if<agentkit::values::TextMap>(&value.kind);
  if (status == nullptr) return "?";
  std::string text = fmt::format("{}", std::get<std::int64_t>(status->at("actual_rate").kind));
  if (const auto error = status->find("error"); error != status->end()) {
    text += "," + std::get<std::string>(error->second.kind);
  }
  return text;
}

// One decision as a line: states, notes, the update, the end and the next start from the
// cycle's start, "; " between them.
std::string Render(const CycleDecision& decision, Clock::time_point cycleStart) {
  // The order of the parts is fixed here and not taken from the decision, so the expected lines
  // must follow it: states, notes, update, overran, then end or next.
  std::vector<std::string> parts;
  for (const auto& state : decision.states) {
    const char* kind = state.kind == StateAnnouncement::Kind::Always  ? "always"
                       : state.kind == StateAnnouncement::Kind::IfNew ? "if-new"
                                                                      : "online";
    parts.push_back(fmt::format("{} {} \"{}\"{}", kind, state.status, state.reason,
                                state.rearmOnline ? " rearm" : ""));
  }
  for (const auto& note : decision.notes) {
    if (const auto* failing = std::get_if<PollingErrorNote>(&note)) {
      parts.push_back(fmt::format("retry {}", failing->retry));
    } else if (const auto* still = std::get_if<StillFailingNote>(&note)) {
      parts.push_back(fmt::format("still failing {}", still->tries));
    } else if (const auto* overrun = std::get_if<OverrunNote>(&note)) {
      parts.push_back(fmt::format("overrun {}/{}", overrun->cycleMs, overrun->rateMs));
    }
  }
  if (decision.update) {
    std::string sent = "send";
    for (const auto& delta : *decision.update) {
      sent += " " + delta.name;
      if (delta.name == "last_poll") sent += "{" + Shown(delta.value) + "}";
    }
    parts.push_back(sent);
  }
  if (decision.overran) parts.push_back("overran");
  // A decision that ends polling was never paced and its start is still the default, so no next
  // start is shown for it.
  if (decision.end) {
    parts.push_back("end");
  } else {
    parts.push_back(fmt::format("next +{}", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                decision.start - cycleStart)
                                                .count()));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Leaves the report policy and the connection's timing at their defaults. The expected lines rely
// on that: repeated values are still sent, and no pause moves the first start.
SettingsSnapshot Settings(std::int64_t rateMs, bool shared = false,
                          std::optional<std::chrono::milliseconds> reconnectEvery = {}) {
  SettingsSnapshot settings;
  settings.pollingRate = rateMs;
  settings.connection = ConnectionSettings{"127.0.0.1:502", 1, shared, {}};
  settings.reconnectEvery = reconnectEvery;
  return settings;
}

// Runs the steps, each cycle starting when the decision before it said, and renders the
// decisions of the steps numbered in `shown` (from 1), or of every step when it is empty.
std::vector<std::string> Decisions(const SettingsSnapshot& settings, const std::vector<Step>& steps,
                                   const std::vector<int>& shown = {}) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  CyclePolicy policy(settings, t0);
  std::vector<std::string> lines;
  // The first cycle is taken to start at t0 without asking FirstStart, which holds as long as the
  // settings carry no pause after connect.
  Clock::time_point start = t0;
  for (int i = 0; i < static_cast<int>(steps.size()); ++i) {
    // The end is measured from the start the policy itself chose: after "next +1000", a step of
    // 300 ms ends at t0 + 1300 ms, and the policy sees 300 ms elapsed.
    const auto decision = policy.Decide(settings, Readings(steps[i].read),
                                        start + std::chrono::milliseconds(steps[i].cycleMs));
    if (shown.empty() || std::find(shown.begin(), shown.end(), i + 1) != shown.end()) {
      lines.push_back(Render(decision, start));
    }
    // Steps after the end are not run, so 32 failures without reconnectEvery yield 31 decisions at
    // most.
    if (decision.end) break;
    start = decision.start;
  }
  return lines;
}

// One scenario of a table. The expected lines match the steps picked by `shown`, in step order, or
// all steps when it is empty.
struct Row {
  const char* what;
  SettingsSnapshot settings;
  std::vector<Step> steps;
  std::vector<int> shown;
  std::vector<std::string> decisions;
};

// The trace names the row in a failure message, and EXPECT lets the remaining rows run after one
// fails.
void Check(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Decisions(row.settings, row.steps, row.shown), row.decisions);
  }
}

// The update is built before pacing, so last_poll carries the rate settled by the cycle before. At
// rate 1000 a 1500 ms cycle still sends 1000 and starts the next at +1500; that one sends 1500,
// and since it takes 1200 ms, the third sends 1200. At rate 0 the first update says 0, the next
// the 5 ms just measured.
TEST(CyclePolicy, PacesCyclesOneIntervalApartAndSkipsTheStartsAnOverrunMissed) {
  Check({
      {"a cycle within its rate pauses for the rest; actual_rate is the rate",
       Settings(1000),
       {{Read::Ok, 300}, {Read::Ok, 300}},
       {},
       {"online online \"Active poll\"; send AO:0 last_poll{1000}; next +1000",
        "online online \"Active poll\"; send AO:0 last_poll{1000}; next +1000"}},
      {"an overrun is followed at once, noted once, and its length is the next actual_rate",
       Settings(1000),
       {{Read::Ok, 1500}, {Read::Ok, 1200}, {Read::Ok, 100}},
       {},
       {"online online \"Active poll\"; overrun 1500/1000; send AO:0 last_poll{1000}; overran; "
        "next +1500",
        "online online \"Active poll\"; send AO:0 last_poll{1500}; overran; next +1200",
        "online online \"Active poll\"; send AO:0 last_poll{1200}; next +1000"}},
      {"rate 0 runs back to back without counting overruns",
       Settings(0),
       {{Read::Ok, 5}, {Read::Ok, 7}},
       {},
       {"online online \"Active poll\"; send AO:0 last_poll{0}; next +5",
        "online online \"Active poll\"; send AO:0 last_poll{5}; next +7"}},
      {"a device without items polls once a second at most, and says so in actual_rate",
       Settings(0),
       {{Read::NoItems, 0}, {Read::NoItems, 0}},
       {},
       {"online online \"Active poll\"; send last_poll{0}; next +1000",
        "online online \"Active poll\"; send last_poll{1000}; next +1000"}},
  });
}

// Cycles 1 to 30 raise the count to 30, and the 31st finds it there and gives up without an
// update. In the second row cycle 31 answers and clears the count, so cycle 32 is retry 1 again
// and the end moves to cycle 62. The 40 refused cycles exceed the limit of 30 to show that they
// are not counted.
TEST(CyclePolicy, CountsFailingCyclesAndGivesUpAtTheThirtyFirst) {
  Check({
      {"the first failure warns and re-arms online; each counts; the 31st ends with error",
       Settings(100),
       Times(32, {Read::Closed}),
       {1, 2, 30, 31},
       {"always warning \"Poll error: modbus: connection closed (trying to reconnect)\" rearm; "
        "retry 1; send last_poll{100,modbus: connection closed}; next +100",
        "retry 2; send last_poll{100,modbus: connection closed}; next +100",
        "retry 30; send last_poll{100,modbus: connection closed}; next +100",
        "always error \"Poll finished because of modbus: connection closed\"; end"}},
      {"a clean cycle resets the count: 30 more failures are needed again",
       Settings(100),
       Then(Then(Times(30, {Read::Closed}), {{Read::Ok}}), Times(31, {Read::Closed})),
       {31, 32, 61, 62},
       {"online online \"Active poll\"; send AO:0 last_poll{100}; next +100",
        "always warning \"Poll error: modbus: connection closed (trying to reconnect)\" rearm; "
        "retry 1; send last_poll{100,modbus: connection closed}; next +100",
        "retry 30; send last_poll{100,modbus: connection closed}; next +100",
        "always error \"Poll finished because of modbus: connection closed\"; end"}},
      {"a refused item is warned about, never counted",
       Settings(100),
       Times(40, {Read::Refused}),
       {1, 40},
       {"if-new warning \"Read error: AO:0: exception 2 (illegal data address)\"; send "
        "last_poll{100,exception 2 (illegal data address)}; next +100",
        "if-new warning \"Read error: AO:0: exception 2 (illegal data address)\"; send "
        "last_poll{100,exception 2 (illegal data address)}; next +100"}},
      {"issues of the items warn beside the values",
       Settings(100),
       {{Read::OkWithIssue}},
       {},
       {"if-new warning \"AO:9: invalid type\"; send AO:0 last_poll{100}; next +100"}},
  });
}

// The first silent cycle still sends the old 1000, because the slower pace is chosen after its
// update. Once the unit answers, the update reports the 30000 that was kept, and the following
// start is back at +1000. Slowing down needs both the request timeout and a shared connection; the
// other rows each drop one of the two.
TEST(CyclePolicy, PacesASilentUnitOnASharedConnectionEveryThirtySeconds) {
  Check({
      {"shared: asked again every 30 s, and actual_rate says so",
       Settings(1000, true),
       {{Read::Silent, 500}, {Read::Silent, 500}, {Read::Ok, 5}},
       {},
       {"always warning \"Poll error: modbus: request timed out (not answering: asked again "
        "every 30 s)\" rearm; retry 1; send last_poll{1000,modbus: request timed out}; next "
        "+30000",
        "retry 2; send last_poll{30000,modbus: request timed out}; next +30000",
        "online online \"Active poll\"; send AO:0 last_poll{30000}; next +1000"}},
      {"a connection of its own: a timeout keeps the rate",
       Settings(1000),
       {{Read::Silent, 500}},
       {},
       {"always warning \"Poll error: modbus: request timed out (trying to reconnect)\" rearm; "
        "retry 1; send last_poll{1000,modbus: request timed out}; next +1000"}},
      {"a failed connection on a shared line is not a silent unit",
       Settings(1000, true),
       {{Read::Closed, 500}},
       {},
       {"always warning \"Poll error: modbus: connection closed (trying to reconnect)\" rearm; "
        "retry 1; send last_poll{1000,modbus: connection closed}; next +1000"}},
      {"an address that does not answer the dial is not a silent unit: the rate holds",
       Settings(1000, true),
       {{Read::DialTimeout, 500}},
       {},
       {"always warning \"Poll error: modbus: request timed out (trying to reconnect)\" rearm; "
        "retry 1; send last_poll{1000,modbus: request timed out}; next +1000"}},
      {"without reconnectEvery a silent unit gives up after its 30 counted cycles too",
       Settings(1000, true),
       Times(31, {Read::Silent, 500}),
       {31},
       {"always error \"Poll finished because of modbus: request timed out\"; end"}},
  });
}

// The interval stretches in the very decision that gives up, so cycle 31 already says +5000. Cycle
// 34 answers and reports 5000, then returns to the rate of 100. The longer of rate and
// reconnectEvery wins: 10000 against 5000 gives +10000.
TEST(CyclePolicy, KeepsTryingEveryReconnectEveryAfterGivingUp) {
  Check({
      {"error once, nothing sent while failing, online and the rate once it answers",
       Settings(100, false, 5000ms),
       Then(Times(33, {Read::Closed}), {{Read::Ok}, {Read::Ok}}),
       {31, 32, 33, 34, 35},
       {"always error \"Poll finished because of modbus: connection closed\"; next +5000",
        "next +5000", "next +5000",
        "online online \"Active poll\"; send AO:0 last_poll{5000}; next +100",
        "online online \"Active poll\"; send AO:0 last_poll{100}; next +100"}},
      {"never more often than the rate",
       Settings(10000, false, 5000ms),
       Times(32, {Read::Closed}),
       {32},
       {"next +10000"}},
  });
}

// The pause after a new connection delays the first cycle instead of making it an overrun.
TEST(CyclePolicy, TheFirstCycleStartsAfterThePauseAfterConnect) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "own connection");
    auto settings = Settings(1000, shared);
    settings.connection->timing.pauseAfterConnect = 3000ms;
    CyclePolicy policy(settings, t0);
    const auto first = shared ? t0 : t0 + 3000ms;
    EXPECT_EQ(policy.FirstStart(), first);
    // The cycle ends 20 ms after its own start. Measured from t0, the own connection's cycle would
    // have taken 3020 ms and counted as an overrun of the 1000 ms rate.
    const auto decision = policy.Decide(settings, Readings(Read::Ok), first + 20ms);
    EXPECT_FALSE(decision.overran);
    EXPECT_EQ(decision.start, first + 1000ms);
  }
}

// A device whose connect failed retries as one that gave up: first try a reconnectEvery after
// the start, nothing sent while failing, online once it answers. Without the key, no retry.
TEST(CyclePolicy, ADeviceWhoseConnectFailedRetriesEveryReconnectEvery) {
  const Clock::time_point t0 = Clock::time_point() + 1h;
  const auto settings = Settings(100, false, 5000ms);
  CyclePolicy policy(settings, t0, CyclePolicy::Begin::Retrying);
  EXPECT_EQ(policy.FirstStart(), t0 + 5000ms);
  // The retry count starts at its limit, so this first failure goes straight to the given-up
  // branch: no warning, no retry note, no update, just the next try at t0 + 10000 ms.
  const auto failing = policy.Decide(settings, Readings(Read::Closed), t0 + 5010ms);
  EXPECT_EQ(Render(failing, t0 + 5000ms), "next +5000");
  const auto answered = policy.Decide(settings, Readings(Read::Ok), t0 + 10010ms);
  EXPECT_EQ(Render(answered, t0 + 10000ms),
            "online online \"Active poll\"; send AO:0 last_poll{5000}; next +100");

  const auto without = Settings(100);
  CyclePolicy plain(without, t0, CyclePolicy::Begin::Retrying);
  EXPECT_EQ(plain.FirstStart(), t0);
}

// Cycle 31 gives up and starts the minute. Cycles 32, 33 and 34 end 20, 40 and exactly 60 s later,
// so the note needs the comparison to include equality, and it counts 3 tries because the one that
// gave up is left out.
TEST(CyclePolicy, NotesOnceAMinuteHowManyTriesFailedAfterGivingUp) {
  // Tries every 20 s after giving up: the third try is a minute after the give-up.
  EXPECT_EQ(
      Decisions(Settings(100, false, 20000ms), Times(34, {Read::Closed}), {32, 33, 34}),
      (std::vector<std::string>{"next +20000", "next +20000", "still failing 3; next +20000"}));
}

TEST(CyclePolicy, ADeviceWhoseReconnectEveryWasRemovedAfterItGaveUpEnds) {
  const auto keeps = Settings(100, false, 1000ms);
  const auto without = Settings(100);
  CyclePolicy policy(keeps, Clock::time_point());
  Clock::time_point now;
  // 30 counted failures and the one that gives up; with reconnectEvery set, none of the 31 may end
  // polling. Counting does not depend on the clock, so these cycles need not follow the planned
  // starts.
  for (int cycle = 0; cycle < 31; ++cycle) {
    now += 10ms;
    ASSERT_FALSE(policy.Decide(keeps, Readings(Read::Closed), now).end);
  }
  now += 1s;
  // The policy keeps its given-up state while the settings passed in change, which is how a
  // removed reconnectEvery takes effect at the next failing cycle.
  const auto next = policy.Decide(without, Readings(Read::Closed), now);
  EXPECT_TRUE(next.end);
  EXPECT_TRUE(next.states.empty()) << "error was said when it gave up";
  EXPECT_FALSE(next.update);
}

// When no value passes the filter, last_poll is withheld too, so cycles 2 and 3 have no update at
// all. The online state is still in each decision, since states do not go through the filter.
TEST(CyclePolicy, ReportsOnlyChangesUnderTheReportPolicy) {
  auto settings = Settings(100);
  settings.reporting = {true, 60s};
  EXPECT_EQ(
      Decisions(settings, Times(3, {Read::Ok})),
      (std::vector<std::string>{
          "online online \"Active poll\"; send AO:0 last_poll{100}; next +100",
          "online online \"Active poll\"; next +100", "online online \"Active poll\"; next +100"}));
}

}  // namespace
}  // namespace device
