// The texts of the device's voice that are filled in.
#include "device/voice.h"

#include <fmt/format.h>

namespace device {

base::Error UnableToConnect(const base::Error& issues) {
  return base::Error::Format(
      "unable to connect; please, update or remove the wrong items and try to connect again: {}",
      issues);
}

base::Error ReconnectFailed(const base::Error& failure) {
  return base::Error::Format("configuration applied but an error occurred while reconnecting; {}",
                             failure);
}

std::string InactiveWithIssues(const base::Error& issues) {
  // The prefix is the shared constant, so rewording kInactivePoll changes this warning too.
  return fmt::format("{}: {}", kInactivePoll, issues.Text());
}

std::string WriteRequestError(const base::Error& failure) {
  return fmt::format("write request error: {}", failure.Text());
}

std::string PollErrorReason(const std::string& err, bool silentUnit) {
  // The flag picks only the words in parentheses; the 30 s is fixed text, read from no setting.
  return fmt::format("Poll error: {} ({})", err,
                     silentUnit ? "not answering: asked again every 30 s" : "trying to reconnect");
}

std::string PollFinishedReason(const std::string& err) {
  return fmt::format("Poll finished because of {}", err);
}

std::string ReadErrorsText(const std::map<std::string, base::Error>& failures) {
  // Only a single failure gets the singular; an empty map would give "Read errors: " with nothing
  // after it.
  std::string text = failures.size() == 1 ? "Read error: " : "Read errors: ";
  bool first = true;
  // The map sorts names as text, not by number, so AO:10 is listed before AO:2; the same failures
  // give the same text whatever order they occurred in.
  for (const auto& [name, err] : failures) {
    if (!first) text += "; ";
    first = false;
    text += fmt::format("{}: {}", name, err.Text());
  }
  return text;
}

}  // namespace device
