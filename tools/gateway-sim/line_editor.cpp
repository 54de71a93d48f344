// Line editing for typed commands.
#include "tools/gateway-sim/line_editor.h"

#include <utility>

namespace gatewaysim {
namespace {

constexpr char kEscape = '\x1b';
constexpr char kBackspace = '\b';
constexpr char kDelete = '\x7f';    // what the Backspace key sends on most terminals
constexpr char kKillLine = '\x15';  // Ctrl-U

bool IsContinuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::optional<std::string> LineEditor::Feed(char byte) {
  // ESC [ ... final byte (0x40-0x7E), or ESC O x: cursor and function keys.
  if (escape_ == Escape::kStarted) {
    escape_ = byte == '[' || byte == 'O' ? Escape::kSequence : Escape::kNone;
    return std::nullopt;
  }
  if (escape_ == Escape::kSequence) {
    if (byte >= 0x40 && byte <= 0x7e) escape_ = Escape::kNone;
    return std::nullopt;
  }
  switch (byte) {
    case '\n':
    case '\r':
      return std::exchange(text_, std::string());
    case kEscape:
      escape_ = Escape::kStarted;
      return std::nullopt;
    case kBackspace:
    case kDelete:
      // A whole UTF-8 character: its continuation bytes, then its first byte.
      while (!text_.empty() && IsContinuation(text_.back())) text_.pop_back();
      if (!text_.empty()) text_.pop_back();
      return std::nullopt;
    case kKillLine:
      text_.clear();
      return std::nullopt;
    case '\t':
      text_ += ' ';
      return std::nullopt;
    default:
      // Other control bytes (Ctrl-D, ...) have no meaning here.
      if (static_cast<unsigned char>(byte) >= 0x20) text_ += byte;
      return std::nullopt;
  }
}

}  // namespace gatewaysim
