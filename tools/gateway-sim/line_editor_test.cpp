// Typed bytes to lines, as a terminal without its own line editing delivers them.
#include "tools/gateway-sim/line_editor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace gatewaysim {
namespace {

// Every row starts with a new editor, so an unfinished line or escape sequence can't leak into the
// next row. Finished lines and the pending rest are compared separately.
TEST(LineEditor, EditsAndEndsLines) {
  struct Row {
    std::string name;
    std::string typed;
    std::vector<std::string> lines;
    std::string pending;
  };
  // Some literals are split because a hex escape takes in the hex digits after it: \x7f directly
  // followed by d would not be DEL and then d. In the erase row, abc becomes a, then ad, then
  // nothing, and e is all that Enter delivers.
  const std::vector<Row> rows = {
      {"a piped line", "write 1 AO:1 42\n", {"write 1 AO:1 42"}, ""},
      {"Enter on a terminal", "help\r", {"help"}, ""},
      {"lines in one read, the last unfinished", "one\ntwo\nthr", {"one", "two"}, "thr"},
      {"CR LF ends a line and an empty one", "a\r\n", {"a", ""}, ""},
      {"Backspace and DEL erase",
       "abc\x7f\x7f"
       "d\b\be\n",
       {"e"},
       ""},
      {"erasing past the start does nothing", "\x7f\x7fok\n", {"ok"}, ""},
      {"a UTF-8 character is erased whole",
       "caf\xc3\xa9\x7f"
       "e\n",
       {"cafe"},
       ""},
      {"Ctrl-U erases the line", "wrong\x15right\n", {"right"}, ""},
      {"arrow keys are dropped", "a\x1b[Ab\x1b[1;5Cc\n", {"abc"}, ""},
      {"function keys are dropped", "a\x1bOPb\n", {"ab"}, ""},
      {"a tab is a space, other control bytes nothing", "a\tb\x04\x01\n", {"a b"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LineEditor editor;
    std::vector<std::string> lines;
    for (const char byte : row.typed) {
      // The optional is tested, not the string, so an empty line counts too.
      if (auto line = editor.Feed(byte)) lines.push_back(*line);
    }
    EXPECT_EQ(lines, row.lines);
    EXPECT_EQ(editor.Text(), row.pending);
  }
}

}  // namespace
}  // namespace gatewaysim
