// Drawing the live table on standard output.
#include "tools/gateway-sim/table_screen.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace gatewaysim {
namespace {

using std::chrono::steady_clock;

// A terminal redraws four times a second at most; a log or pipe gets a table a second at most.
constexpr std::chrono::milliseconds kTerminalInterval{250};
constexpr std::chrono::milliseconds kPrintInterval{1000};

constexpr const char* kHome = "\x1b[H";
constexpr const char* kClearLine = "\x1b[K";    // from the cursor to the end of the line
constexpr const char* kClearScreen = "\x1b[J";  // from the cursor to the end of the screen

void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Each line overwrites the one drawn before it and clears what that one had beyond it, so the
// screen does not flicker the way clearing it first would make it.
std::string InPlace(const std::string& table) {
  std::string text = kHome;
  for (const char c : table) {
    if (c == '\n') text += kClearLine;
    text += c;
  }
  return text + kClearScreen;
}

// The terminal's size less one column: a line that fills the last column leaves the cursor
// waiting to wrap, and clearing the line's rest from there erases its last character.
winsize DrawableSize() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return {};
  --size.ws_col;
  return size;
}

}  // namespace

TableScreen::TableScreen(const GatewayServer& server, ScreenSettings settings)
    : server_(server), settings_(std::move(settings)) {}

void TableScreen::Run() {
  const auto interval = settings_.terminal ? kTerminalInterval : kPrintInterval;
  std::uint64_t seen = 0;
  auto next_draw = steady_clock::now();
  for (;;) {
    const auto events = server_.WaitForEvents(seen, interval);
    const bool stopped = events.empty() && server_.Stopped();
    std::lock_guard lock(mu_);
    for (const auto& event : events) Apply(model_, event);
    if (!events.empty()) {
      seen = events.back().sequence;
      changed_ = true;
    }
    if (stopped) {
      DrawLocked(true);
      return;
    }
    if (changed_ && steady_clock::now() >= next_draw) {
      DrawLocked(false);
      next_draw = steady_clock::now() + interval;
    }
  }
}

void TableScreen::Note(std::string text) {
  std::lock_guard lock(mu_);
  gatewaysim::Note(model_, std::chrono::system_clock::now(), std::move(text));
  changed_ = true;
}

void TableScreen::Edited(std::string input) {
  std::lock_guard lock(mu_);
  input_ = std::move(input);
  if (finished_ || !settings_.prompt) return;
  // The cursor stays on the prompt line after every redraw.
  Write("\r" + PromptLine(input_, DrawableSize().ws_col) + kClearLine);
}

void TableScreen::DrawLocked(bool last) {
  if (finished_) return;
  TableLayout layout{.title = settings_.title, .now = std::chrono::system_clock::now()};
  if (settings_.prompt && !last) layout.input = input_;
  if (!settings_.terminal) {
    // A log or a pipe keeps every table printed: a new one only when what it shows has changed,
    // not for values that arrived again unchanged.
    if (auto content = TableContent(model_); content != printed_content_) {
      Write(RenderTable(model_, layout) + "\n");
      printed_content_ = std::move(content);
    }
  } else {
    const auto size = DrawableSize();
    layout.width = size.ws_col;
    // Without a prompt the last line ends with a newline: one more would scroll the screen.
    layout.height = layout.input || size.ws_row == 0 ? size.ws_row : size.ws_row - 1u;
    Write(InPlace(RenderTable(model_, layout)));
  }
  changed_ = false;
  finished_ = last;
}

}  // namespace gatewaysim
