// The settings a device applies, as plain values: where and how it connects, how its requests
// are timed and limited, what a cycle reports. A configuration becomes one SettingsSnapshot when
// it is stored (DeviceSettings, by the key table's rows), and a cycle reads only the snapshot it
// took at its start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device/encoding.h"
#include "modbus/pdu.h"
#include "modbus/rtu.h"

namespace device {

// How the device's requests are timed on its connection; from the keys "responseTimeout",
// "pauseAfterConnect" and "pauseBetweenRequests", applied at the next connect.
struct RequestTiming {
  // Nothing: the device's default.
  std::optional<std::chrono::milliseconds> responseTimeout;
  std::chrono::milliseconds pauseAfterConnect{0};
  std::chrono::milliseconds pauseBetweenRequests{0};
};

// Where and how the device connects; from "address", "slaveId", "shareConnection", "framing" and
// the timing keys, applied at the next connect.
struct ConnectionSettings {
  std::string address;  // host:port, checked
  std::uint8_t unitId = 0;
  // Whether the device shares one connection with the other devices at its address.
  bool shared = false;
  // MBAP headers, or RTU frames as a serial device behind a transparent converter takes them.
  modbus::Framing framing = modbus::Framing::kTcp;
  RequestTiming timing;
};

// The largest merged read request; from "maxRegistersPerRequest" and "maxCoilsPerRequest".
struct RequestLimits {
  std::uint16_t registers = modbus::kMaxReadRegisters;
  std::uint16_t coils = modbus::kMaxReadBits;
  friend bool operator==(const RequestLimits&, const RequestLimits&) = default;
};

// Which values a cycle reports; from "reportOnChange" and "reportEvery".
struct ReportPolicy {
  // Only the values that changed since they were last reported; otherwise every value.
  bool onChange = false;
  // On change, every value is still reported at least this often.
  std::chrono::milliseconds every{60000};
  friend bool operator==(const ReportPolicy&, const ReportPolicy&) = default;
};

// A configuration as the device applies it, fixed once it is stored: a cycle takes the current
// one at its start and reads nothing else, so no cycle mixes two configurations.
struct SettingsSnapshot {
  std::int64_t pollingRate = 0;
  // How many unused registers, or coils or inputs, may lie between two items read with one
  // request; nothing: every item is read on its own. From the key "maxReadGap".
  std::optional<std::uint16_t> maxReadGap;
  ByteOrder order = ByteOrder::BigEndian;
  // Nothing before a configuration was stored.
  std::optional<ConnectionSettings> connection;
  RequestLimits limits;
  // How often a device that gave up tries again; nothing: it stays given up. From the key
  // "reconnectEvery".
  std::optional<std::chrono::milliseconds> reconnectEvery;
  // From the keys "reportOnChange" and "reportEvery".
  ReportPolicy reporting;
  // Whether writes outside a property's minimum and maximum are refused; from "enforceLimits".
  bool enforcesLimits = false;
  // The number of the first register, coil or input in the property names: 0, or 1 as manuals
  // that count from 1 print them. From "addressBase".
  std::uint8_t addressBase = 0;
  // How many of a cycle's read requests may be on the wire at once; from "maxRequestsInFlight".
  std::uint16_t maxRequestsInFlight = 1;

  // Whether the device shares one connection with the other devices at its address.
  bool SharesConnection() const { return connection && connection->shared; }
};

}  // namespace device
