// Typed bytes to lines. On a terminal whose own line editing is off (gateway-sim --table draws
// over the screen, so the terminal must not echo), this is the line editing: printable bytes are
// kept, Backspace erases a character, Ctrl-U the line, escape sequences (arrow keys) are dropped,
// and Enter ends the line. Piped input passes through it unchanged, line by line.
//
//   LineEditor editor;
//   for (char byte : chunk) {
//     if (auto line = editor.Feed(byte)) Run(*line);
//   }
//   ShowPrompt(editor.Text());
#pragma once

#include <optional>
#include <string>

namespace gatewaysim {

class LineEditor {
 public:
  // The line that `byte` ends, if it ends one.
  std::optional<std::string> Feed(char byte);
  // What was typed since the last line ended.
  const std::string& Text() const { return text_; }

 private:
  enum class Escape { kNone, kStarted, kSequence };

  std::string text_;
  Escape escape_ = Escape::kNone;
};

}  // namespace gatewaysim
