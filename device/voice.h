// The device's voice: the texts it reports to the gateway as states, reasons and polling status,
// kept in one place so that what the gateway reads is decided here and nowhere else.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace device {

// The value reported with every cycle's update ({"actual_rate": ..., "error": ...}); a property
// of this name is accepted and never read.
inline constexpr char kLastPoll[] = "last_poll";
inline constexpr char kActivePoll[] = "Active poll";
inline constexpr char kInactivePoll[] = "Inactive poll";

// The answers of the connect and disconnect actions.
inline constexpr char kDeviceConnected[] = "Device connected";
inline constexpr char kDeviceDisconnected[] = "Device disconnected";
inline constexpr char kAlreadyConnected[] = "Device already connected: active polling";
inline constexpr char kAlreadyDisconnected[] = "Device already disconnected: inactive polling";
// The warning while a new configuration reconnects the device.
inline constexpr char kApplyingConfiguration[] = "Applying new configuration: reconnecting";

// The failure of a connect refused because of the properties' issues.
base::Error UnableToConnect(const base::Error& issues);
// The failure of a configuration whose reconnect failed.
base::Error ReconnectFailed(const base::Error& failure);
// The warning of a device that is not polled while some of its properties have issues:
// "Inactive poll: <issues>".
std::string InactiveWithIssues(const base::Error& issues);
// The warning of a refused or failed write: "write request error: <failure>".
std::string WriteRequestError(const base::Error& failure);

// The warning of the first failing cycle: "Poll error: <err> (trying to reconnect)", or for a
// unit that stopped answering on a shared connection "(not answering: asked again every 30 s)".
std::string PollErrorReason(const std::string& err, bool silentUnit);
// The error of the cycle that gives up: "Poll finished because of <err>".
std::string PollFinishedReason(const std::string& err);
// "Read error: AO:2: ..." for one item, "Read errors: AO:2: ...; AO:3: ..." for several, in the
// order of their property names.
std::string ReadErrorsText(const std::map<std::string, base::Error>& failures);

}  // namespace device
