// The texts of the device's voice that are filled in.
#include "device/voice.h"

#include <fmt/format.h>

namespace device {

std::string PollErrorReason(const std::string& err, bool silentUnit) {
  return fmt::format("Poll error: {} ({})", err,
                     silentUnit ? "not answering: asked again every 30 s" : "trying to reconnect");
}

std::string PollFinishedReason(const std::string& err) {
  return fmt::format("Poll finished because of {}", err);
}

std::string ReadErrorsText(const std::map<std::string, base::Error>& failures) {
  std::string text = failures.size() == 1 ? "Read error: " : "Read errors: ";
  bool first = true;
  for (const auto& [name, err] : failures) {
    if (!first) text += "; ";
    first = false;
    text += fmt::format("{}: {}", name, err.Text());
  }
  return text;
}

}  // namespace device
