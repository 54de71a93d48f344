/*
 * Checks the finished lines as a writer receives them. The fixture builds the process logger with
 * a writer that collects lines in a vector, and the tests log through the public functions and
 * match the result against patterns. Time stamps vary, so they are matched by shape only. Field
 * formatting and the refusal of an incomplete configuration are tested without the fixture.
 */
#include "agentkit/logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace agentkit::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// The time stamp: dd.mm.yyyy hh:mm:ss.mmm
constexpr const char* kTime =
    "[0-3][0-9]\\.[01][0-9]\\.[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}";

// `rest` becomes part of a regular expression, so callers must escape literal braces and
// backslashes.
std::string Line(const std::string& rest) { return std::string(kTime) + "\t" + rest + "\n"; }

class LoggerTest : public ::testing::Test {
 protected:
  void Create(bool debug) {
    config::Config config;
    config.token = "secret-token";
    config.controllerSecret = "secret-controller";
    config.gateway = "127.0.0.1:9090";
    config.debug = debug;
    CreateLogger(config, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  std::vector<std::string> lines_;
  // Declared after lines_ and so destroyed before it: the earlier logger is back in place before
  // the vector that the writer fills is gone.
  ProcessLoggerGuard restoreLogger_;
};

TEST_F(LoggerTest, StartingRecordAndNoDebugRecordsByDefault) {
  Create(false);
  Debug("hidden", {{"x", 1}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_THAT(lines_[0],
              MatchesRegex(Line("info\tStarting\t\\{\"address\": \"127.0.0.1:9090\"\\}")));
  EXPECT_FALSE(Enabled(Level::Debug));
}

TEST_F(LoggerTest, DebugModeAnnouncesItselfAndShowsDebugRecords) {
  Create(true);
  Debug("shown");
  EXPECT_THAT(lines_, ElementsAre(MatchesRegex(Line("info\tStarting\t.*")),
                                  MatchesRegex(Line("debug\tDebug mode")),
                                  MatchesRegex(Line("debug\tshown"))));
}

TEST_F(LoggerTest, LineLayoutPerLevelAndFieldKind) {
  Create(false);
  // Drops the "Starting" line, so that only the records below are matched.
  lines_.clear();
  Warn("Restart", {{"backoff", 2s}, {"retry", 1u}});
  Error("Agent error", {{"error", base::Error::New("max retries reached")}});
  Error("Runtime error", {{"error", base::Error()}});
  // Durations come out in seconds whatever their unit, so 1500ms is written as 1.5.
  Info("Values with blanks", {{"pause", 1500ms}, {"ok", true}, {"ratio", 0.25}, {"n", -7}});
  Info("Escaping", {{"text", std::string("a\"b\\c\nd\te")}});
  EXPECT_THAT(
      lines_,
      ElementsAre(
          MatchesRegex(Line("warn\tRestart\t\\{\"backoff\": 2, \"retry\": 1\\}")),
          MatchesRegex(Line("error\tAgent error\t\\{\"error\": \"max retries reached\"\\}")),
          MatchesRegex(Line("error\tRuntime error")),
          MatchesRegex(Line("info\tValues with blanks\t\\{\"pause\": 1.5, \"ok\": true, "
                            "\"ratio\": 0.25, \"n\": -7\\}")),
          MatchesRegex(Line("info\tEscaping\t\\{\"text\": \"a\\\\\"b\\\\\\\\c\\\\nd\\\\te\"\\}"))));
}

TEST_F(LoggerTest, CredentialsNeverAppear) {
  // Debug mode lets the records of every level through. Both credentials contain "secret", so one
  // search covers the two.
  Create(true);
  for (const auto& line : lines_) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(FormatFields, SpecialNumbersAndInvalidText) {
  EXPECT_EQ(FormatFields({}), "");
  EXPECT_EQ(FormatFields({{"nan", std::nan("")}, {"inf", -HUGE_VAL}}),
            "{\"nan\": \"NaN\", \"inf\": \"-Inf\"}");
  // The byte 0xFF cannot occur in UTF-8; it is replaced by the three bytes of U+FFFD.
  EXPECT_EQ(FormatFields({{"bytes", std::string("a\xff")}}), "{\"bytes\": \"a\xEF\xBF\xBD\"}");
}

TEST(CreateLogger, RefusesAnIncompleteConfiguration) {
  config::Config config;
  config.gateway = "127.0.0.1:9090";
  // The token is still empty here. The throw comes before the process logger is replaced, so this
  // test needs no guard.
  EXPECT_THROW(CreateLogger(config, [](std::string_view) {}), std::logic_error);
}

}  // namespace
}  // namespace agentkit::logging
