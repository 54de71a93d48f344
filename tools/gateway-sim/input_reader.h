// Reads gateway-sim's standard input on a thread of its own and hands over each line. In raw mode
// (a terminal under --table) the terminal's echo and line editing are off while it runs and a
// LineEditor edits the line instead, so that redraws of the table cannot garble what is typed.
// The end of the input ends only the reading: a service has no terminal, its input is at its end.
//
//   auto reader = InputReader::Start(STDIN_FILENO, {.raw = false, .line = run, .edited = {}});
//   ...
//   reader->reset();   // stops reading and restores the terminal
#pragma once

#include <termios.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.h"

namespace gatewaysim {

struct InputSettings {
  bool raw = false;  // `fd` is the controlling terminal, with gateway-sim in the foreground
  std::function<void(const std::string&)> line{};  // each line, without its end
  // Raw mode only: the line being typed, after each change; "" once a line has ended.
  std::function<void(const std::string&)> edited{};
};

class InputReader {
 public:
  // Fails when raw mode cannot be set up.
  static base::Result<std::unique_ptr<InputReader>> Start(int fd, InputSettings settings);
  // Stops reading, waits for a line that is running, and restores the terminal.
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

 private:
  InputReader(int fd, int wake, std::optional<termios> saved, InputSettings settings);
  void Read();

  const int fd_;
  const int wake_;                      // an eventfd: written once, to stop the reading
  const std::optional<termios> saved_;  // the terminal's settings to restore (raw mode)
  const InputSettings settings_;
  std::thread thread_;  // last: starts once everything else is set
};

}  // namespace gatewaysim
