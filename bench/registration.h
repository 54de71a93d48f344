// Registering devices with the agent the way a gateway does: INITIALIZE, each thing with its
// configuration and properties, READY, then the "connect" action of each. Commands are sent
// ahead of their acks (up to a window), so that the agent's handling, not the round trip, sets
// the pace; every ack is still checked.
//
//   std::vector<DeviceSetup> devices = {{.address = "127.0.0.1:5020", .rateMs = 1000,
//                                        .properties = HoldingRegisters(10)}};
//   Result<Registration> done = RegisterDevices(*channel, devices, deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace bench {

class CommandChannel;

struct Property {
  std::string name;  // e.g. "AO:0"
  int type = 6;      // data type code: 6 = uint16, 10 = boolean, 11 = float32
};

// `count` uint16 holding registers AO:0, AO:1, ...
std::vector<Property> HoldingRegisters(int count);
// `count` uint16 holding registers `step` apart, AO:0, AO:step, ...: too far apart to merge.
std::vector<Property> SpreadHoldingRegisters(int count, int step);

struct DeviceSetup {
  std::string address;  // host:port
  std::int64_t rateMs = 1000;
  std::vector<Property> properties;
  std::optional<int> maxReadGap{};  // none: the key is not sent, every item read on its own
  int unitId = 1;
  bool shareConnection = false;              // sent only when true
  std::optional<int> responseTimeoutMs{};    // none: the key is not sent
  bool reportOnChange = false;               // sent only when true
  std::optional<int> maxRequestsInFlight{};  // none: the key is not sent
};

struct Registration {
  std::size_t commands = 0;
  std::size_t refused = 0;  // acks other than SUCCESS
  std::string firstRefusal{};
  std::size_t connected = 0;  // connect actions acknowledged with SUCCESS
  bool cutShort = false;      // the deadline passed before every connect was sent
  std::chrono::system_clock::time_point firstThingSent{};
  std::chrono::system_clock::time_point readyAck{};  // when READY's ack was seen
  std::chrono::system_clock::time_point lastAck{};   // when the last ack was seen
};

// Things are numbered from 1 in the order of `devices`. Fails when an ack does not come (the
// stream closed, or nothing within a minute); refused commands are counted in the result.
// Connecting is slow when the agent is overloaded by the devices already polling: no connect is
// sent after `connectDeadline`, which keeps a benchmark bounded in time.
base::Result<Registration> RegisterDevices(CommandChannel& gateway,
                                           const std::vector<DeviceSetup>& devices,
                                           std::chrono::steady_clock::time_point connectDeadline);

// Remarks on refused commands and on connects the deadline left out, if any.
void RemarkOnRegistration(const std::string& scenario, const Registration& registration);

}  // namespace bench
