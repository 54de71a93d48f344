// Storing a device's configuration: what changed, what is validated, what applies when.
#include "device/device_settings.h"

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <mutex>

#include "agentkit/utils/fixed_errors.h"
#include "device/configuration.h"

namespace device {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Structural equality of two optional protocol values: a missing value equals only a missing one.
bool SameValue(const google::protobuf::Value* a, const google::protobuf::Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return google::protobuf::util::MessageDifferencer::Equals(*a, *b);
}

// The names of the byte orders, case-sensitive: the two long ones, and the four letter ones
// that general Modbus pollers use.
Result<ByteOrder> ParseEndianness(const std::string& text) {
  if (text == "Big-Endian" || text == "ABCD") return ByteOrder::BigEndian;
  if (text == "Little-Endian" || text == "DCBA") return ByteOrder::LittleEndian;
  if (text == "BADC") return ByteOrder::ByteSwap;
  if (text == "CDAB") return ByteOrder::WordSwap;
  return Fail(ErrInvalidEndianness);
}

Error CheckConnectionSettings(const google::protobuf::Struct& fields) {
  if (Error err = CheckAddress(TextField(fields, "address"))) return err;
  if (!ParseEndianness(TextField(fields, "endianness"))) return ErrInvalidEndianness;
  if (Field(fields, "slaveId") != nullptr) {
    const auto truncated = TruncateToInt32(NumberField(fields, "slaveId"));
    const int unit = truncated ? (*truncated & 0xFF) : 0;
    if (unit < 1 || unit > 247) return ErrInvalidSlaveId;
  }
  return Error();
}

constexpr std::int64_t kMaxMs = 2147483647;

Result<RequestTiming> TimingOf(const google::protobuf::Struct& fields) {
  RequestTiming timing;
  const auto timeout = BoundedNumberOf("responseTimeout", Field(fields, "responseTimeout"), 1,
                                       kMaxMs, "milliseconds");
  if (!timeout) return Fail(timeout.error());
  if (*timeout) timing.responseTimeout = std::chrono::milliseconds(**timeout);
  for (const auto& [key, pause] :
       {std::pair{"pauseAfterConnect", &timing.pauseAfterConnect},
        std::pair{"pauseBetweenRequests", &timing.pauseBetweenRequests}}) {
    const auto parsed = BoundedNumberOf(key, Field(fields, key), 0, kMaxMs, "milliseconds");
    if (!parsed) return Fail(parsed.error());
    *pause = std::chrono::milliseconds(parsed->value_or(0));
  }
  return timing;
}

Result<RequestLimits> LimitsOf(const google::protobuf::Struct& fields) {
  RequestLimits limits;
  const auto registers =
      BoundedNumberOf("maxRegistersPerRequest", Field(fields, "maxRegistersPerRequest"), 1,
                      limits.registers, "registers");
  if (!registers) return Fail(registers.error());
  const auto coils = BoundedNumberOf("maxCoilsPerRequest", Field(fields, "maxCoilsPerRequest"), 1,
                                     limits.coils, "coils or inputs");
  if (!coils) return Fail(coils.error());
  limits.registers = static_cast<std::uint16_t>(registers->value_or(limits.registers));
  limits.coils = static_cast<std::uint16_t>(coils->value_or(limits.coils));
  return limits;
}

// What a new configuration changes, each group parsed; a group whose keys kept their values is
// empty. The connection's settings apply at the next connect, the others from the next cycle.
struct Changes {
  struct Connection {
    ConnectionSettings settings;
    ByteOrder order = ByteOrder::BigEndian;
  };
  std::optional<Connection> connection;
  std::optional<std::int64_t> rate;
  std::optional<std::optional<std::uint16_t>> gap;
  std::optional<RequestLimits> limits;
  std::optional<std::optional<std::chrono::milliseconds>> retry;
  std::optional<ReportPolicy> reporting;
  std::optional<bool> enforcesLimits;

  bool Any() const {
    return connection || rate || gap || limits || retry || reporting || enforcesLimits;
  }
};

Result<ReportPolicy> ReportPolicyOf(const google::protobuf::Struct& fields) {
  ReportPolicy policy;
  const auto onChange = FlagOf("reportOnChange", Field(fields, "reportOnChange"));
  if (!onChange) return Fail(onChange.error());
  const auto every =
      BoundedNumberOf("reportEvery", Field(fields, "reportEvery"), 1, kMaxMs, "milliseconds");
  if (!every) return Fail(every.error());
  policy.onChange = *onChange;
  if (*every) policy.every = std::chrono::milliseconds(**every);
  return policy;
}

Result<Changes::Connection> ConnectionOf(const google::protobuf::Struct& next) {
  if (Error err = CheckConnectionSettings(next)) return Fail(err);
  const auto shares = FlagOf("shareConnection", Field(next, "shareConnection"));
  if (!shares) return Fail(shares.error());
  const auto timing = TimingOf(next);
  if (!timing) return Fail(timing.error());
  const ConnectionSettings settings{TextField(next, "address"),
                                    UnitIdOf(NumberField(next, "slaveId")), *shares, *timing};
  return Changes::Connection{settings, *ParseEndianness(TextField(next, "endianness"))};
}

// Sets `group` to what `parse` makes of the configuration when its keys `changed`.
template <typename T, typename Parse>
Error ParseIfChanged(std::optional<T>& group, bool changed, Parse parse) {
  if (!changed) return Error();
  auto parsed = parse();
  if (!parsed) return parsed.error();
  group = std::move(*parsed);
  return Error();
}

Result<Changes> ChangesOf(const google::protobuf::Struct& next,
                          const google::protobuf::Struct* stored) {
  const google::protobuf::Struct empty;
  const auto& previous = stored != nullptr ? *stored : empty;
  const auto changed = [&](std::initializer_list<const char*> keys) {
    if (stored == nullptr) return true;
    for (const char* key : keys) {
      if (!SameValue(Field(next, key), Field(previous, key))) return true;
    }
    return false;
  };
  Changes changes;
  for (Error err : {
           ParseIfChanged(changes.connection,
                          changed({"address", "endianness", "slaveId", "shareConnection",
                                   "responseTimeout", "pauseAfterConnect", "pauseBetweenRequests"}),
                          [&] { return ConnectionOf(next); }),
           ParseIfChanged(changes.rate, changed({"rate"}),
                          [&] { return PollingRateOf(Field(next, "rate")); }),
           ParseIfChanged(changes.gap, changed({"maxReadGap"}),
                          [&] { return MaxReadGapOf(Field(next, "maxReadGap")); }),
           ParseIfChanged(changes.limits, changed({"maxRegistersPerRequest", "maxCoilsPerRequest"}),
                          [&] { return LimitsOf(next); }),
           ParseIfChanged(changes.retry, changed({"reconnectEvery"}),
                          [&]() -> Result<std::optional<std::chrono::milliseconds>> {
                            const auto every =
                                BoundedNumberOf("reconnectEvery", Field(next, "reconnectEvery"), 1,
                                                kMaxMs, "milliseconds");
                            if (!every) return Fail(every.error());
                            if (!*every) return std::nullopt;
                            return std::chrono::milliseconds(**every);
                          }),
           ParseIfChanged(changes.reporting, changed({"reportOnChange", "reportEvery"}),
                          [&] { return ReportPolicyOf(next); }),
           ParseIfChanged(changes.enforcesLimits, changed({"enforceLimits"}),
                          [&] { return FlagOf("enforceLimits", Field(next, "enforceLimits")); }),
       }) {
    if (err) return Fail(err);
  }
  return changes;
}

}  // namespace

Result<bool> DeviceSettings::Save(const google::protobuf::Struct& next) {
  std::shared_ptr<const google::protobuf::Struct> stored;
  {
    std::shared_lock lock(mu_);
    stored = configuration_;
  }
  const auto changes = ChangesOf(next, stored.get());
  if (!changes) return Fail(changes.error());
  // A configuration that differs only in other keys is not stored.
  if (!changes->Any()) return false;
  auto copy = std::make_shared<const google::protobuf::Struct>(next);
  std::unique_lock lock(mu_);
  if (changes->rate) pollingRate_ = *changes->rate;
  if (changes->gap) maxReadGap_ = *changes->gap;
  if (changes->limits) limits_ = *changes->limits;
  if (changes->retry) reconnectEvery_ = *changes->retry;
  if (changes->reporting) reporting_ = *changes->reporting;
  if (changes->enforcesLimits) enforcesLimits_ = *changes->enforcesLimits;
  if (changes->connection) {
    connection_ = changes->connection->settings;
    // Like the rate, the byte order applies from the next cycle and the next write.
    order_ = changes->connection->order;
  }
  configuration_ = std::move(copy);
  return changes->connection.has_value();
}

Result<google::protobuf::Struct> DeviceSettings::Value() const {
  std::shared_ptr<const google::protobuf::Struct> stored;
  {
    std::shared_lock lock(mu_);
    stored = configuration_;
  }
  if (!stored) return Fail(agentkit::utils::ErrConfigNotFound);
  return *stored;
}

std::int64_t DeviceSettings::PollingRate() const {
  std::shared_lock lock(mu_);
  return pollingRate_;
}

Result<ConnectionSettings> DeviceSettings::Connection() const {
  std::shared_lock lock(mu_);
  if (!connection_) return Fail(agentkit::utils::ErrConfigNotFound);
  return *connection_;
}

bool DeviceSettings::SharesConnection() const {
  std::shared_lock lock(mu_);
  return connection_ && connection_->shared;
}

RequestLimits DeviceSettings::Limits() const {
  std::shared_lock lock(mu_);
  return limits_;
}

std::optional<std::chrono::milliseconds> DeviceSettings::ReconnectEvery() const {
  std::shared_lock lock(mu_);
  return reconnectEvery_;
}

ReportPolicy DeviceSettings::Reporting() const {
  std::shared_lock lock(mu_);
  return reporting_;
}

bool DeviceSettings::EnforcesLimits() const {
  std::shared_lock lock(mu_);
  return enforcesLimits_;
}

std::optional<std::uint16_t> DeviceSettings::MaxReadGap() const {
  std::shared_lock lock(mu_);
  return maxReadGap_;
}

ByteOrder DeviceSettings::Order() const {
  std::shared_lock lock(mu_);
  return order_;
}

}  // namespace device
