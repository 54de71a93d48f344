/*
 * Feeds known figures into DeviceMetrics objects and reads them back as text over HTTP, as a
 * scraper would, to check the names, labels and values on the page. The tests share one metrics
 * endpoint on a local port; each makes its own devices and calls Scrape for the page. The series
 * live in a registry common to the process, so the tests keep apart by using different thing ids.
 */
#include "device/device_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/http_get.h"

namespace device {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// One endpoint for the suite: stopping one takes up to two seconds.
class DeviceMetricsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Port 0 lets the system pick a free port, so no fixed port has to be available; Scrape learns
    // the real one from Address().
    auto endpoint = agentkit::metrics::Endpoint::Start("127.0.0.1:0");
    ASSERT_TRUE(endpoint) << endpoint.error().Text();
    // Ownership passes to the raw static pointer here, and TearDownTestSuite gives it up with
    // delete.
    endpoint_ = std::move(*endpoint).release();
  }
  static void TearDownTestSuite() {
    // After a failed start the pointer is still null, and deleting null does nothing.
    delete endpoint_;
    endpoint_ = nullptr;
  }

  static std::string Scrape() {
    const std::string& address = endpoint_->Address();
    // Searching for the last colon keeps the split right even if the host part held colons itself.
    const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    return tests::HttpGet("127.0.0.1", port, "/metrics");
  }

  static agentkit::metrics::Endpoint* endpoint_;
};

agentkit::metrics::Endpoint* DeviceMetricsTest::endpoint_ = nullptr;

TEST_F(DeviceMetricsTest, AScrapeShowsEachFigureUnderTheThingId) {
  DeviceMetrics metrics(9101);
  metrics.Items(10, 2);
  metrics.FailedCycle();
  metrics.Write(true);
  metrics.Write(false);
  metrics.Overrun();
  metrics.PollInterval(250);
  metrics.Request(true, 0.25);  // a bucket's bound counts in that bucket
  metrics.Request(true, 0.5);
  metrics.Request(true, 20);
  metrics.Request(false, 3);  // unanswered: no round trip
  metrics.MoveState("", "warning");

  // Each expected line ends in a newline, so 10 cannot match 100. Buckets are cumulative: 0.25 s
  // falls in le 0.25, 0.5 s brings le 0.5 to 2, and 20 s shows up in +Inf alone, giving 3. The sum
  // 0.25 + 0.5 + 20 = 20.75 leaves out the unanswered 3 s.
  EXPECT_THAT(
      Scrape(),
      AllOf(HasSubstr("modbus_device_reads_total{thing_id=\"9101\"} 10\n"),
            HasSubstr("modbus_device_read_failures_total{thing_id=\"9101\"} 2\n"),
            HasSubstr("modbus_device_failed_cycles_total{thing_id=\"9101\"} 1\n"),
            HasSubstr("modbus_device_writes_total{thing_id=\"9101\"} 1\n"),
            HasSubstr("modbus_device_write_failures_total{thing_id=\"9101\"} 1\n"),
            HasSubstr("modbus_device_cycle_overruns_total{thing_id=\"9101\"} 1\n"),
            HasSubstr("# TYPE modbus_device_reads_total counter\n"),
            HasSubstr("modbus_device_poll_interval_seconds{thing_id=\"9101\"} 0.25\n"),
            HasSubstr("modbus_device_online{thing_id=\"9101\"} 0\n"),
            HasSubstr("modbus_device_state{state=\"warning\",thing_id=\"9101\"} 1\n"),
            HasSubstr("modbus_device_state{state=\"online\",thing_id=\"9101\"} 0\n"),
            HasSubstr("# TYPE modbus_device_request_seconds histogram\n"),
            HasSubstr("modbus_device_request_seconds_count{thing_id=\"9101\"} 3\n"),
            HasSubstr("modbus_device_request_seconds_sum{thing_id=\"9101\"} 20.75\n"),
            HasSubstr("modbus_device_request_seconds_bucket{thing_id=\"9101\",le=\"0.1\"} 0\n"),
            HasSubstr("modbus_device_request_seconds_bucket{thing_id=\"9101\",le=\"0.25\"} 1\n"),
            HasSubstr("modbus_device_request_seconds_bucket{thing_id=\"9101\",le=\"0.5\"} 2\n"),
            HasSubstr("modbus_device_request_seconds_bucket{thing_id=\"9101\",le=\"10\"} 2\n"),
            HasSubstr("modbus_device_request_seconds_bucket{thing_id=\"9101\",le=\"+Inf\"} 3\n")));

  metrics.MoveState("warning", "online");
  EXPECT_THAT(Scrape(),
              AllOf(HasSubstr("modbus_device_online{thing_id=\"9101\"} 1\n"),
                    HasSubstr("modbus_device_state{state=\"online\",thing_id=\"9101\"} 1\n"),
                    HasSubstr("modbus_device_state{state=\"warning\",thing_id=\"9101\"} 0\n")));
}

// A deleted device may still be ending while its successor of the same thing id starts: the
// series stay until the last of them goes, and keep counting for the one that remains.
TEST_F(DeviceMetricsTest, TheSeriesGoWithTheLastDeviceOfTheirThingId) {
  auto ending = std::make_unique<DeviceMetrics>(9102);
  ending->Items(4, 0);
  // The successor must exist before the first device goes; otherwise the series would go too, and
  // the count would restart at 1 instead of reaching 4 + 1 = 5.
  DeviceMetrics successor(9102);
  ending.reset();
  successor.Items(1, 0);
  EXPECT_THAT(Scrape(), HasSubstr("modbus_device_reads_total{thing_id=\"9102\"} 5\n"));

  { DeviceMetrics other(9103); }
  const std::string page = Scrape();
  EXPECT_THAT(page, Not(HasSubstr("thing_id=\"9103\"")));
  EXPECT_THAT(page, HasSubstr("thing_id=\"9102\""));
}

}  // namespace
}  // namespace device
