#include "device/change_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace device {
namespace {

using agentkit::values::DataType;
using Clock = ChangeFilter::Clock;
using namespace std::chrono_literals;

std::shared_ptr<const ItemMap> Items(double deadband) {
  auto items = std::make_shared<ItemMap>();
  ItemOptions banded;
  banded.deadband = deadband;
  items->emplace("AO:0", *NewItem("AO:0", DataType::Uint16, banded));
  items->emplace("AO:1:64", *NewItem("AO:1:64", DataType::String));
  return items;
}

CycleOutcome Read(std::uint16_t number, const std::string& text) {
  return {{{"AO:0", number, 0}, {"AO:1:64", text, 0}}, {}, true, {}};
}

// The names a cycle reports; "-" when it sends nothing at all.
std::string Sent(ChangeFilter& filter, CycleOutcome cycle,
                 const std::shared_ptr<const ItemMap>& items, Clock::time_point at,
                 ReportPolicy policy = {true, 60s}) {
  if (!filter.Select(cycle, items, policy, at)) return "-";
  std::string names;
  for (const auto& delta : cycle.values) names += (names.empty() ? "" : " ") + delta.name;
  return names;
}

TEST(ChangeFilter, WithoutThePolicyEveryCycleReportsEveryValue) {
  ChangeFilter filter;
  const auto items = Items(0);
  const Clock::time_point start;
  for (int cycle = 0; cycle < 3; ++cycle) {
    EXPECT_EQ(Sent(filter, Read(5, "a"), items, start + cycle * 1s, {false, 60s}), "AO:0 AO:1:64");
  }
}

TEST(ChangeFilter, ReportsWhatMovedBeyondTheDeadbandSinceItWasLastReported) {
  ChangeFilter filter;
  const auto items = Items(2);
  const Clock::time_point t0;
  struct Step {
    std::uint16_t number;
    std::string text;
    std::string sent;
  };
  const std::vector<Step> steps = {
      {10, "a", "AO:0 AO:1:64"},  // the first cycle reports everything
      {10, "a", "-"},             // nothing changed: nothing at all is sent
      {12, "a", "-"},             // within the deadband of the 10 reported
      {13, "a", "AO:0"},          // 3 from the 10 reported
      {11, "a", "-"},
      {11, "b", "AO:1:64"},  // any change of text
      {10, "b", "AO:0"},     // 3 from 13
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Sent(filter, Read(steps[i].number, steps[i].text), items, t0 + i * 1s),
              steps[i].sent);
  }
  // reportEvery after the first full report: everything again.
  EXPECT_EQ(Sent(filter, Read(10, "b"), items, t0 + 60s), "AO:0 AO:1:64");
  EXPECT_EQ(Sent(filter, Read(10, "b"), items, t0 + 61s), "-");
}

TEST(ChangeFilter, AValueIsReportedAgainOnceItsReadSucceedsAfterFailing) {
  ChangeFilter filter;
  const auto items = Items(0);
  const Clock::time_point t0;
  EXPECT_EQ(Sent(filter, Read(1, "a"), items, t0), "AO:0 AO:1:64");
  // The item fails alone: the status says so, once.
  CycleOutcome failed{{{"AO:1:64", std::string("a"), 0}}, {"AO:0"}, true, "AO:0: exception"};
  EXPECT_EQ(Sent(filter, failed, items, t0 + 1s), "");
  EXPECT_EQ(Sent(filter, failed, items, t0 + 2s), "-");
  // Read again with its old value: reported, and the status without the error goes with it.
  CycleOutcome back = Read(1, "a");
  ASSERT_TRUE(filter.Select(back, items, {true, 60s}, t0 + 3s));
  ASSERT_EQ(back.values.size(), 1u);
  EXPECT_EQ(back.values[0].name, "AO:0");
  EXPECT_EQ(back.error, "");
}

TEST(ChangeFilter, AFailedConnectionSendsItsErrorOnceAndThenEverythingWhenItComesBack) {
  ChangeFilter filter;
  const auto items = Items(0);
  const Clock::time_point t0;
  EXPECT_EQ(Sent(filter, Read(1, "a"), items, t0), "AO:0 AO:1:64");
  const CycleOutcome down{{}, {}, false, "connection refused"};
  EXPECT_EQ(Sent(filter, down, items, t0 + 1s), "");  // the status alone
  EXPECT_EQ(Sent(filter, down, items, t0 + 2s), "-");
  // Never a full report from a cycle that did not read the device, however long it lasts.
  EXPECT_EQ(Sent(filter, down, items, t0 + 120s), "-");
  EXPECT_EQ(Sent(filter, Read(1, "a"), items, t0 + 121s), "AO:0 AO:1:64");
  EXPECT_EQ(Sent(filter, Read(1, "a"), items, t0 + 122s), "-");
}

TEST(ChangeFilter, AChangedPropertyStartsOver) {
  ChangeFilter filter;
  const Clock::time_point t0;
  EXPECT_EQ(Sent(filter, Read(1, "a"), Items(0), t0), "AO:0 AO:1:64");
  // A Property command made new items: the same readings are reported again.
  const auto redefined = Items(5);
  EXPECT_EQ(Sent(filter, Read(1, "a"), redefined, t0 + 1s), "AO:0 AO:1:64");
  EXPECT_EQ(Sent(filter, Read(4, "a"), redefined, t0 + 2s), "-");
}

}  // namespace
}  // namespace device
