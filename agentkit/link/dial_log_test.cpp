#include "agentkit/link/dial_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentkit/logging/log.h"

namespace agentkit::link {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class DialLogTest : public ::testing::Test {
 protected:
  DialLogTest() {
    config::Config config{.id = "a", .type = "t", .token = "t", .gateway = "g:1"};
    logging::CreateLogger(config, [this](std::string_view line) {
      // The message and fields, without the time stamp.
      std::string record(line.substr(line.find('\t') + 1));
      record.pop_back();
      records_.push_back(record);
    });
    records_.clear();
  }
  // `count` dials that fail with `text`, one `every` apart.
  void FailDials(int count, const std::string& text, std::chrono::seconds every = 1s) {
    for (int i = 0; i < count; ++i) {
      log_.Attempt("g:1");
      log_.Failed(base::Error::New(text));
      now_ += every;
    }
  }

  std::vector<std::string> records_;
  logging::ProcessLoggerGuard restoreLogger_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  DialLog log_{[this] { return now_; }};
};

TEST_F(DialLogTest, TheFirstFailuresAreWrittenThenOnceAMinuteWithTheirCount) {
  FailDials(10, "refused");
  EXPECT_EQ(records_.size(), 20u);  // each attempt and each failure
  records_.clear();
  // 59 more a second apart: nothing; the 60th is a minute after the last record.
  FailDials(59, "refused");
  EXPECT_TRUE(records_.empty());
  FailDials(1, "refused");
  EXPECT_THAT(records_, ElementsAre("warn\tGateway connection failed\t{\"error\": \"refused\", "
                                    "\"attempts\": 60}"));
  records_.clear();
  // Another failure is news at once.
  FailDials(1, "timed out");
  EXPECT_THAT(records_, ElementsAre("warn\tGateway connection failed\t{\"error\": \"timed out\"}"));
  records_.clear();
  log_.Connected("g:1");
  EXPECT_THAT(records_, ElementsAre("info\tGateway reachable again\t{\"address\": \"g:1\", "
                                    "\"unreachable\": 71, \"attempts\": 71}",
                                    "info\tConnected to the gateway\t{\"address\": \"g:1\"}"));
}

TEST_F(DialLogTest, AShortSeriesIsWrittenWholeAndEndsPlainly) {
  FailDials(3, "refused");
  log_.Connected("g:1");
  EXPECT_EQ(records_.size(), 7u);
  EXPECT_EQ(records_.back(), "info\tConnected to the gateway\t{\"address\": \"g:1\"}");
  records_.clear();
  // The count starts over after a success.
  FailDials(10, "refused");
  EXPECT_EQ(records_.size(), 20u);
}

}  // namespace
}  // namespace agentkit::link
