#include "agentkit/rpc/dial_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agentkit/logger/log.h"

namespace agentkit::rpc {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class DialLogTest : public ::testing::Test {
 protected:
  DialLogTest() {
    agentconfig::Config config{.Id = "a", .Type = "t", .Token = "t", .Gateway = "g:1"};
    logger::CreateLogger(config, [this](std::string_view line) {
      // The message and fields, without the time stamp.
      std::string record(line.substr(line.find('\t') + 1));
      record.pop_back();
      records_.push_back(record);
    });
    records_.clear();
  }
  // `count` dials that fail with `text`, one `every` apart.
  void Fail(int count, const std::string& text, std::chrono::seconds every = 1s) {
    for (int i = 0; i < count; ++i) {
      log_.Attempt("g:1");
      log_.Failed(Error::New(text));
      now_ += every;
    }
  }

  std::vector<std::string> records_;
  logger::ProcessLoggerGuard restoreLogger_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  DialLog log_{[this] { return now_; }};
};

TEST_F(DialLogTest, TheFirstFailuresAreWrittenThenOnceAMinuteWithTheirCount) {
  Fail(10, "refused");
  EXPECT_EQ(records_.size(), 20u);  // each attempt and each failure
  records_.clear();
  // 59 more a second apart: nothing; the 60th is a minute after the last record.
  Fail(59, "refused");
  EXPECT_TRUE(records_.empty());
  Fail(1, "refused");
  EXPECT_THAT(records_, ElementsAre("warn\tGateway connection failed\t{\"error\": \"refused\", "
                                    "\"attempts\": 60}"));
  records_.clear();
  // Another failure is news at once.
  Fail(1, "timed out");
  EXPECT_THAT(records_, ElementsAre("warn\tGateway connection failed\t{\"error\": \"timed out\"}"));
  records_.clear();
  log_.Connected("g:1");
  EXPECT_THAT(records_, ElementsAre("info\tGateway reachable again\t{\"address\": \"g:1\", "
                                    "\"unreachable\": 71, \"attempts\": 71}",
                                    "info\tConnected to the gateway\t{\"address\": \"g:1\"}"));
}

TEST_F(DialLogTest, AShortSeriesIsWrittenWholeAndEndsPlainly) {
  Fail(3, "refused");
  log_.Connected("g:1");
  EXPECT_EQ(records_.size(), 7u);
  EXPECT_EQ(records_.back(), "info\tConnected to the gateway\t{\"address\": \"g:1\"}");
  records_.clear();
  // The count starts over after a success.
  Fail(10, "refused");
  EXPECT_EQ(records_.size(), 20u);
}

}  // namespace
}  // namespace agentkit::rpc
