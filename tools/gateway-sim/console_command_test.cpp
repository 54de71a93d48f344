// Parsing the command lines typed on gateway-sim's standard input.
#include "tools/gateway-sim/console_command.h"

#include <gtest/gtest.h>

namespace gatewaysim {
namespace {

// Feeds tables of typed lines to ParseConsoleLine, one table for lines it accepts and one for
// lines it refuses. Accepted lines are compared as whole variants, so both the kind of command and
// its fields must match. Refused lines are compared by their full error text, which is what the
// user gets to see.
TEST(ConsoleCommand, GoodLines) {
  struct Row {
    std::string line;
    ConsoleCommand expected;
  };
  // Quoted and bare two words give the same string, one as parsed JSON and one through the text
  // fallback. 18446744073709551615 is 2^64 - 1, the largest thing number that fits. JSON numbers
  // compare by value, so a parsed 42 equals the int literal.
  const std::vector<Row> rows = {
      {"write 1 AO:1 42", ConsoleWrite{1, "AO:1", 42}},
      {"  write\t7   DO:0 true  ", ConsoleWrite{7, "DO:0", true}},
      {"write 1 AI:0:32 1.5", ConsoleWrite{1, "AI:0:32", 1.5}},
      {"write 1 AO:1 -3", ConsoleWrite{1, "AO:1", -3}},
      {R"(write 1 label "two words")", ConsoleWrite{1, "label", "two words"}},
      {"write 1 label two words", ConsoleWrite{1, "label", "two words"}},
      {"write 1 DO:0 on", ConsoleWrite{1, "DO:0", "on"}},
      {"write 1 list [1, 2]", ConsoleWrite{1, "list", nlohmann::json::array({1, 2})}},
      {"write 18446744073709551615 AO:0 0", ConsoleWrite{18446744073709551615u, "AO:0", 0}},
      {"action 1 connect", ConsoleAction{1, "connect"}},
      {"action 2 disconnect ", ConsoleAction{2, "disconnect"}},
      {"help", ConsoleHelp{}},
      {"", ConsoleNothing{}},
      {" \t ", ConsoleNothing{}},
      {"# write 1 AO:1 42", ConsoleNothing{}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto parsed = ParseConsoleLine(row.line);
    // The result is dereferenced next, so a failed parse must end the test here.
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ(*parsed, row.expected);
  }
}

TEST(ConsoleCommand, MalformedLines) {
  struct Row {
    std::string line;
    std::string error;
  };
  const std::string write_usage = "write needs THING PROPERTY VALUE, e.g. write 1 AO:1 42";
  const std::string action_usage = "action needs THING NAME, e.g. action 1 connect";
  // The verbs are case-sensitive, and trailing blanks don't count as a value. 18446744073709551616
  // is one more than 64 bits can hold, so it must be refused rather than wrap round to 0.
  const std::vector<Row> rows = {
      {"wirte 1 AO:1 42", R"(unknown command "wirte" (known: write, action, help))"},
      {"read 1 AO:0", R"(unknown command "read" (known: write, action, help))"},
      {"WRITE 1 AO:1 42", R"(unknown command "WRITE" (known: write, action, help))"},
      {"write", write_usage},
      {"write 1", write_usage},
      {"write 1 AO:1", write_usage},
      {"write 1 AO:1   ", write_usage},
      {"write one AO:1 42", R"(THING must be a whole number, got "one")"},
      {"write -1 AO:1 42", R"(THING must be a whole number, got "-1")"},
      {"write 1x AO:1 42", R"(THING must be a whole number, got "1x")"},
      {"write 18446744073709551616 AO:1 42",
       R"(THING must be a whole number, got "18446744073709551616")"},
      {"action", action_usage},
      {"action 1", action_usage},
      {"action 1 connect now", action_usage},
      {"action x connect", R"(THING must be a whole number, got "x")"},
      {"help me", "help takes nothing after it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const auto parsed = ParseConsoleLine(row.line);
    // There is an error to read only when the parse failed, hence the assertion before the text is
    // compared.
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text(), row.error);
  }
}

}  // namespace
}  // namespace gatewaysim
