// The table of device configuration keys.
#include "device/device_keys.h"

#include <google/protobuf/struct.pb.h>

#include <algorithm>
#include <array>

#include "device/configuration.h"
#include "device/errors.h"
#include "modbus/pdu.h"

namespace device {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using google::protobuf::Value;
using std::chrono::milliseconds;

// The longest time a timer takes, in milliseconds.
constexpr std::int64_t kMaxMs = 2147483647;

// Another kind than text counts as the empty text, another kind than a number as 0.
std::string TextOf(const Value* value) {
  // Absence and a wrong kind look the same after this. A store that must tell them apart tests
  // `value` itself, as StoreSlaveId, StoreFraming and StoreAddressBase do.
  return value != nullptr && value->has_string_value() ? value->string_value() : std::string();
}
double NumberOf(const Value* value) {
  return value != nullptr && value->has_number_value() ? value->number_value() : 0.0;
}

// The names of the byte orders, case-sensitive: the two long ones, and the four letter ones
// that general Modbus pollers use.
Result<ByteOrder> ParseEndianness(const std::string& text) {
  if (text == "Big-Endian" || text == "ABCD") return ByteOrder::BigEndian;
  if (text == "Little-Endian" || text == "DCBA") return ByteOrder::LittleEndian;
  // The letters give the order in which the bytes of a 32-bit value arrive, A being the most
  // significant: 0x11223344 arrives as 22 11 44 33 under BADC and as 33 44 11 22 under CDAB.
  if (text == "BADC") return ByteOrder::ByteSwap;
  if (text == "CDAB") return ByteOrder::WordSwap;
  return Fail(ErrInvalidEndianness);
}

// The connection block comes into being with the first connection setting stored, whichever key
// that is, so the stores below do not depend on the order of their rows for it.
ConnectionSettings& Connection(SettingsSnapshot& into) {
  if (!into.connection) into.connection.emplace();
  return *into.connection;
}

// Stores a parsed value through `set`, or passes its refusal on.
template <typename T, typename Set>
Error Keep(Result<T> parsed, Set set) {
  // A refusal returns before `set` runs, so a refused key leaves the snapshot as it was and does
  // not create the connection block.
  if (!parsed) return parsed.error();
  set(std::move(*parsed));
  return Error();
}

Error StoreAddress(const DeviceKey&, const Value* value, SettingsSnapshot& into) {
  const std::string address = TextOf(value);
  // Checked before Connection() is called, for the same reason: a refused address must not leave
  // an empty connection block behind.
  if (Error err = CheckAddress(address)) return err;
  Connection(into).address = address;
  return Error();
}

// An absent key or a value that is not text becomes the empty text, which names no byte order, so
// both are refused: this key has no default.
Error StoreEndianness(const DeviceKey&, const Value* value, SettingsSnapshot& into) {
  return Keep(ParseEndianness(TextOf(value)), [&](ByteOrder order) { into.order = order; });
}

// Checked only when present; absent, the unit id is 0.
Error StoreSlaveId(const DeviceKey&, const Value* value, SettingsSnapshot& into) {
  if (value != nullptr) {
    const auto truncated = TruncateToInt32(NumberOf(value));
    // Only the low byte is judged: 257 gives 1 and passes, 256 gives 0 and -1 gives 255, and both
    // are refused. A number that does not convert counts as 0 and is refused too. UnitIdOf below
    // converts the same number by itself, so the two conversions must be changed together.
    const int unit = truncated ? (*truncated & 0xFF) : 0;
    if (unit < 1 || unit > 247) return ErrInvalidSlaveId;
  }
  Connection(into).unitId = UnitIdOf(NumberOf(value));
  return Error();
}

Error StoreShareConnection(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(FlagOf(std::string(key.name), value),
              [&](bool shared) { Connection(into).shared = shared; });
}

// An absent key leaves the timeout without a value. The row's "10000" is text for the README and
// is not stored here, so the reader of this setting must handle the empty case.
Error StoreResponseTimeout(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> ms) {
    Connection(into).timing.responseTimeout.reset();
    if (ms) Connection(into).timing.responseTimeout = milliseconds(*ms);
  });
}

// Unlike the response timeout, an absent pause is stored as an explicit zero, so its reader has no
// empty case.
Error StorePauseAfterConnect(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> ms) {
    Connection(into).timing.pauseAfterConnect = milliseconds(ms.value_or(0));
  });
}

Error StorePauseBetweenRequests(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> ms) {
    Connection(into).timing.pauseBetweenRequests = milliseconds(ms.value_or(0));
  });
}

// PollingRateOf does the checking, not key.Number: the row has no unit, so IsNumber() is false and
// its 0..0 range means nothing. The same holds for maxReadGap and MaxReadGapOf.
Error StoreRate(const DeviceKey&, const Value* value, SettingsSnapshot& into) {
  return Keep(PollingRateOf(value), [&](std::int64_t rate) { into.pollingRate = rate; });
}

Error StoreMaxReadGap(const DeviceKey&, const Value* value, SettingsSnapshot& into) {
  return Keep(MaxReadGapOf(value),
              [&](std::optional<std::uint16_t> gap) { into.maxReadGap = gap; });
}

Error StoreMaxRegisters(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> count) {
    // The cast loses nothing because Number has already held the count to the row's range. A row
    // maximum above 65535 would break that: 65536 would be stored as 0. An absent key takes the
    // default of a fresh RequestLimits, not what the snapshot held before.
    into.limits.registers = static_cast<std::uint16_t>(count.value_or(RequestLimits{}.registers));
  });
}

Error StoreMaxCoils(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> count) {
    into.limits.coils = static_cast<std::uint16_t>(count.value_or(RequestLimits{}.coils));
  });
}

Error StoreReconnectEvery(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> ms) {
    // Cleared first, so that an absent key turns periodic reconnecting off even if the snapshot
    // held an interval.
    into.reconnectEvery.reset();
    if (ms) into.reconnectEvery = milliseconds(*ms);
  });
}

Error StoreReportOnChange(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(FlagOf(std::string(key.name), value),
              [&](bool onChange) { into.reporting.onChange = onChange; });
}

Error StoreReportEvery(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> ms) {
    // The default's bare count is wrapped as milliseconds again, which is right only while
    // ReportPolicy keeps `every` in milliseconds.
    into.reporting.every = milliseconds(ms.value_or(ReportPolicy{}.every.count()));
  });
}

Error StoreFraming(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  // Only an absent key means "tcp". A value that is present but not text, an explicit null
  // included, becomes the empty text and is refused, as is "RTU", since case counts.
  const std::string text = value != nullptr ? TextOf(value) : "tcp";
  if (text != "tcp" && text != "rtu") {
    return Error::Format("invalid {} {}: want \"tcp\" or \"rtu\"", key.name,
                         value != nullptr ? ShownValue(*value) : "null");
  }
  Connection(into).framing = text == "rtu" ? modbus::Framing::kRtu : modbus::Framing::kTcp;
  return Error();
}

// 0 or 1 only: a manual numbers its registers from one or the other.
Error StoreAddressBase(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  // -1 stands for both an absent key and a value that is not a number. The test below refuses it
  // only when a value is present, so the text "1" and the number 0.5 are refused, while an absent
  // key goes on to base 0.
  const double number = value != nullptr && value->has_number_value() ? value->number_value() : -1;
  if (value != nullptr && number != 0 && number != 1) {
    return Error::Format("invalid {} {}: want 0 or 1", key.name, ShownValue(*value));
  }
  into.addressBase = number == 1 ? 1 : 0;
  return Error();
}

// Stores the count alone; whether the line can carry that many is decided by CheckKeysTogether.
Error StoreMaxRequestsInFlight(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(key.Number(value), [&](std::optional<std::int64_t> count) {
    into.maxRequestsInFlight = static_cast<std::uint16_t>(count.value_or(1));
  });
}

Error StoreEnforceLimits(const DeviceKey& key, const Value* value, SettingsSnapshot& into) {
  return Keep(FlagOf(std::string(key.name), value),
              [&](bool enforces) { into.enforcesLimits = enforces; });
}

// name, reconnects, min, max, unit, default, store
constexpr std::array kKeys = {
    DeviceKey{"address", true, 0, 0, "", "", StoreAddress},
    DeviceKey{"endianness", true, 0, 0, "", "", StoreEndianness},
    DeviceKey{"slaveId", true, 0, 0, "", "", StoreSlaveId},
    DeviceKey{"shareConnection", true, 0, 0, "", "", StoreShareConnection},
    DeviceKey{"responseTimeout", true, 1, kMaxMs, "milliseconds", "10000", StoreResponseTimeout},
    DeviceKey{"pauseAfterConnect", true, 0, kMaxMs, "milliseconds", "0", StorePauseAfterConnect},
    DeviceKey{"pauseBetweenRequests", true, 0, kMaxMs, "milliseconds", "0",
              StorePauseBetweenRequests},
    DeviceKey{"rate", false, 0, 0, "", "", StoreRate},
    DeviceKey{"maxReadGap", false, 0, 0, "", "", StoreMaxReadGap},
    DeviceKey{"maxRegistersPerRequest", false, 1, modbus::kMaxReadRegisters, "registers", "125",
              StoreMaxRegisters},
    DeviceKey{"maxCoilsPerRequest", false, 1, modbus::kMaxReadBits, "coils or inputs", "2000",
              StoreMaxCoils},
    DeviceKey{"reconnectEvery", false, 1, kMaxMs, "milliseconds", "off", StoreReconnectEvery},
    DeviceKey{"reportOnChange", false, 0, 0, "", "false", StoreReportOnChange},
    DeviceKey{"reportEvery", false, 1, kMaxMs, "milliseconds", "60000", StoreReportEvery},
    DeviceKey{"enforceLimits", false, 0, 0, "", "false", StoreEnforceLimits},
    DeviceKey{"framing", true, 0, 0, "", "tcp", StoreFraming},
    DeviceKey{"addressBase", false, 0, 0, "", "0", StoreAddressBase},
    DeviceKey{"maxRequestsInFlight", false, 1, 16, "requests", "1", StoreMaxRequestsInFlight},
};

}  // namespace

// Takes range and unit from its own row, so a store must call it on the key it was given. An
// absent value passes as nothing, and each store picks its own fallback.
Result<std::optional<std::int64_t>> DeviceKey::Number(const Value* value) const {
  return BoundedNumberOf(std::string(name), value, min, max, unit);
}

std::span<const DeviceKey> DeviceKeys() { return kKeys; }

// Reads what the stores have written, so it belongs after all of them. For example, 4 requests in
// flight pass on an unshared "tcp" line and are refused on an "rtu" one; when both conflicts hold,
// sharing is the one reported.
Error CheckKeysTogether(const SettingsSnapshot& settings) {
  // One request at a time fits every line, and without a connection block there is neither sharing
  // nor framing to conflict with.
  if (settings.maxRequestsInFlight <= 1 || !settings.connection) return Error();
  if (settings.connection->shared) {
    return Error::Format(
        "maxRequestsInFlight {} cannot go with shareConnection true: a shared line carries one "
        "request at a time",
        settings.maxRequestsInFlight);
  }
  if (settings.connection->framing == modbus::Framing::kRtu) {
    return Error::Format(
        "maxRequestsInFlight {} cannot go with framing \"rtu\": RTU frames carry no transaction "
        "id, so their line carries one request at a time",
        settings.maxRequestsInFlight);
  }
  return Error();
}

std::vector<std::string> UnknownKeys(const google::protobuf::Struct& configuration) {
  const auto keys = DeviceKeys();
  std::vector<std::string> unknown;
  for (const auto& [key, value] : configuration.fields()) {
    // The names are compared exactly, so "Rate" does not pass for "rate". The values are not
    // looked at.
    const bool known = std::any_of(keys.begin(), keys.end(),
                                   [&](const DeviceKey& device) { return device.name == key; });
    if (!known) unknown.push_back(key);
  }
  // A protobuf map iterates in no defined order; sorting makes the result the same for equal
  // configurations.
  std::sort(unknown.begin(), unknown.end());
  return unknown;
}

}  // namespace device
