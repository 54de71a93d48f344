// Standard input on poll(2), so that the reading thread can be woken and joined at any time.
#include "tools/gateway-sim/input_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>

#include "tools/gateway-sim/line_editor.h"

namespace gatewaysim {
namespace {

// A background job reading its terminal gets EIO (SIGTTIN is ignored): look again this often,
// so that reading resumes once the job is back in the foreground.
constexpr int kBackgroundRetryMs = 1000;

}  // namespace

base::Result<std::unique_ptr<InputReader>> InputReader::Start(int fd, InputSettings settings) {
  std::optional<termios> saved;
  if (settings.raw) {
    termios current{};
    if (::tcgetattr(fd, &current) != 0) {
      return base::Fail(
          base::Error::Format("cannot read the terminal's settings: {}", std::strerror(errno)));
    }
    termios raw = current;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);  // ISIG stays: Ctrl-C still stops
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
      return base::Fail(
          base::Error::Format("cannot set the terminal to raw mode: {}", std::strerror(errno)));
    }
    saved = current;
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    if (saved) ::tcsetattr(fd, TCSANOW, &*saved);
    return base::Fail(base::Error::Format("cannot read standard input: {}", std::strerror(errno)));
  }
  return std::unique_ptr<InputReader>(new InputReader(fd, wake, saved, std::move(settings)));
}

InputReader::InputReader(int fd, int wake, std::optional<termios> saved, InputSettings settings)
    : fd_(fd), wake_(wake), saved_(saved), settings_(std::move(settings)), thread_([this] {
        Read();
      }) {}

InputReader::~InputReader() {
  const std::uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(wake_);
  if (saved_) ::tcsetattr(fd_, TCSANOW, &*saved_);
}

void InputReader::Read() {
  LineEditor editor;
  std::array<pollfd, 2> fds = {{{fd_, POLLIN, 0}, {wake_, POLLIN, 0}}};
  std::array<char, 512> buffer{};
  int timeout = -1;
  for (;;) {
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || fds[1].revents != 0) return;
    if (ready == 0) {  // the pause of a background job is over
      fds[0].fd = fd_;
      timeout = -1;
      continue;
    }
    const auto count = ::read(fd_, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && errno == EIO) {
      fds[0].fd = -1;  // poll would keep calling it readable
      timeout = kBackgroundRetryMs;
      continue;
    }
    if (count <= 0) break;  // the end of the input, or it cannot be read at all
    for (const char byte : std::span(buffer.data(), static_cast<std::size_t>(count))) {
      const auto line = editor.Feed(byte);
      if (!line) continue;
      if (settings_.raw) settings_.edited("");
      settings_.line(*line);
    }
    if (settings_.raw) settings_.edited(editor.Text());
  }
  // A last line without its end still counts.
  if (!editor.Text().empty()) settings_.line(editor.Text());
}

}  // namespace gatewaysim
