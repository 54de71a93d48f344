/*
 * Checks the metrics endpoint by scraping it over real HTTP, and the ages by collecting them
 * directly against a clock the test moves by hand. The endpoint tests bind port 0 and read the
 * chosen port back from the endpoint's address, so they need no fixed free port. The registry, the
 * cycle ages and the list of served collectables live as long as the process. Each test that adds
 * to them therefore removes or silences its own entries, or they would show up in the pages of
 * later tests.
 */
#include "agentkit/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/http_get.h"

namespace agentkit::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Takes what follows the last colon, so it expects an address that ends in a number; stoi throws
// on anything else.
std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

TEST(Endpoint, ServesTheRegistryAndTheAgesInTheTextFormat) {
  auto& family = prometheus::BuildCounter()
                     .Name("endpoint_test_events_total")
                     .Help("Events of the endpoint test")
                     .Register(Registry());
  family.Add({{"kind", "a"}}).Increment(3);
  auto seen = CycleAges().Track("42");
  // Tracked but never stored to, so its reading stays 0 and the page must leave it out.
  auto never = CycleAges().Track("43");
  seen->store(Ages::NowMs());

  auto endpoint = Endpoint::Start("127.0.0.1:0");
  ASSERT_TRUE(endpoint) << endpoint.error().Text();
  const std::string page = tests::HttpGet("127.0.0.1", PortOf((*endpoint)->Address()), "/metrics");
  EXPECT_THAT(page, HasSubstr("# TYPE endpoint_test_events_total counter"));
  EXPECT_THAT(page, HasSubstr("endpoint_test_events_total{kind=\"a\"} 3"));
  // The match stops at the space before the value, because the age depends on how long the scrape
  // took to arrive.
  EXPECT_THAT(page, HasSubstr("modbus_device_last_cycle_age_seconds{thing_id=\"42\"} "));
  EXPECT_THAT(page, Not(HasSubstr("thing_id=\"43\"")));  // nothing happened yet
  CycleAges().Forget("42");
  CycleAges().Forget("43");
  // Scrapes the same running endpoint again: forgetting a value takes effect without a restart.
  EXPECT_THAT(tests::HttpGet("127.0.0.1", PortOf((*endpoint)->Address()), "/metrics"),
              Not(HasSubstr("thing_id=\"42\"")));
  // Destroys the family, so the reference must not be used after this.
  Registry().Remove(family);
}

// Families collected apart from the registry; `live` turns them off when the test ends, since
// nothing served can be taken back.
class FixedFamily final : public prometheus::Collectable {
 public:
  // Returns no family at all once `live` is off, so even the TYPE line disappears from the page.
  std::vector<prometheus::MetricFamily> Collect() const override {
    if (!live) return {};
    prometheus::ClientMetric metric;
    metric.label.push_back({"unit", "7"});
    metric.gauge.value = 2.5;
    return {
        {"served_test_level", "Level of the serve test", prometheus::MetricType::Gauge, {metric}}};
  }
  // Atomic because the test thread writes it while the server's thread reads it during a scrape.
  std::atomic<bool> live{true};
};

TEST(Endpoint, ServesWhatIsServedEvenAfterItStarted) {
  auto endpoint = Endpoint::Start("127.0.0.1:0");
  ASSERT_TRUE(endpoint) << endpoint.error().Text();
  const auto scrape = [&] {
    return tests::HttpGet("127.0.0.1", PortOf((*endpoint)->Address()), "/metrics");
  };
  // Shows that the family is absent before Serve, so the next match can only come from the call.
  EXPECT_THAT(scrape(), Not(HasSubstr("served_test_level")));
  auto served = std::make_shared<FixedFamily>();
  Serve(served);
  EXPECT_THAT(scrape(),
              HasSubstr("# TYPE served_test_level gauge\nserved_test_level{unit=\"7\"} 2.5"));
  served->live = false;
  EXPECT_THAT(scrape(), Not(HasSubstr("served_test_level")));
}

// Ages are measured when collected, against the clock the ages were given.
TEST(Ages, AreSecondsSinceEachReadingAsOfTheCollection) {
  std::int64_t now = 10000;
  // The clock captures `now` by reference, so assigning to the variable moves the time the ages
  // see.
  Ages ages("test_ages_seconds", "Ages of the test", "thing_id", [&] { return now; });
  auto early = ages.Track("1");
  auto late = ages.Track("2");
  auto never = ages.Track("3");
  early->store(2500);
  late->store(9750);
  // Moved after the readings were stored: (12000 - 2500) / 1000 is 9.5 and (12000 - 9750) / 1000
  // is 2.25. Ages fixed at the earlier time would be 7.5 and 0.25. All are exact in binary, so the
  // maps can be compared with ==.
  now = 12000;
  const auto families = ages.Collectable()->Collect();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].name, "test_ages_seconds");
  std::map<std::string, double> collected;
  for (const auto& metric : families[0].metric) {
    ASSERT_EQ(metric.label.size(), 1u);
    EXPECT_EQ(metric.label[0].name, "thing_id");
    collected[metric.label[0].value] = metric.gauge.value;
  }
  // Nothing happened yet under "3": no age at all.
  EXPECT_EQ(collected, (std::map<std::string, double>{{"1", 9.5}, {"2", 2.25}}));
  ages.Forget("1");
  // "2" is the one left: "3" is still tracked but has no age.
  EXPECT_EQ(ages.Collectable()->Collect()[0].metric.size(), 1u);
}

TEST(Endpoint, AnAddressThatCannotBeServedSaysWhichAndWhy) {
  // Stays alive to the end of the test, which keeps its port occupied for the first case.
  auto first = Endpoint::Start("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().Text();
  const std::string taken = (*first)->Address();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {taken, "address already in use"},
      {"192.0.2.1:0", "cannot assign requested address"},  // not this machine's
      {"no-port", "want host:port"},
  };
  for (const auto& [address, reason] : cases) {
    SCOPED_TRACE(address);
    const auto refused = Endpoint::Start(address);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "cannot serve metrics on " + address + ": " + reason);
  }
}

}  // namespace
}  // namespace agentkit::metrics
