// The words of a device's polling status, as the gateway sees them: the status value that goes
// with every update, and the reasons of the states that polling starting and stopping report.
#pragma once

namespace device {

// The value reported with every cycle's update ({"actual_rate": ..., "error": ...}); a property
// of this name is accepted and never read.
inline constexpr char kLastPoll[] = "last_poll";
inline constexpr char kActivePoll[] = "Active poll";
inline constexpr char kInactivePoll[] = "Inactive poll";

}  // namespace device
