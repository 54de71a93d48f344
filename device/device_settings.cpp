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

}  // namespace

Result<bool> DeviceSettings::Save(const google::protobuf::Struct& next) {
  std::shared_ptr<const google::protobuf::Struct> stored;
  {
    std::shared_lock lock(mu_);
    stored = configuration_;
  }
  const google::protobuf::Struct empty;
  const auto& previous = stored ? *stored : empty;
  const auto differs = [&](const char* key) {
    return !SameValue(Field(next, key), Field(previous, key));
  };

  const bool reconnect = !stored || differs("address") || differs("endianness") ||
                         differs("slaveId") || differs("shareConnection");
  bool shares = false;
  ByteOrder order = ByteOrder::BigEndian;
  if (reconnect) {
    if (Error err = CheckConnectionSettings(next)) return Fail(err);
    const auto parsed = SharesConnectionOf(Field(next, "shareConnection"));
    if (!parsed) return Fail(parsed.error());
    shares = *parsed;
    order = *ParseEndianness(TextField(next, "endianness"));
  }
  const bool rateChanged = !stored || differs("rate");
  std::int64_t rate = 0;
  if (rateChanged) {
    const auto parsed = PollingRateOf(Field(next, "rate"));
    if (!parsed) return Fail(parsed.error());
    rate = *parsed;
  }
  // Like the rate, the largest gap applies from the next cycle, without reconnecting.
  const bool gapChanged = !stored || differs("maxReadGap");
  std::optional<std::uint16_t> gap;
  if (gapChanged) {
    const auto parsed = MaxReadGapOf(Field(next, "maxReadGap"));
    if (!parsed) return Fail(parsed.error());
    gap = *parsed;
  }
  // A configuration that differs only in other keys is not stored.
  if (reconnect || rateChanged || gapChanged) {
    auto copy = std::make_shared<const google::protobuf::Struct>(next);
    std::unique_lock lock(mu_);
    if (rateChanged) pollingRate_ = rate;
    if (gapChanged) maxReadGap_ = gap;
    if (reconnect) {
      sharesConnection_ = shares;
      // Like the rate, the byte order applies from the next cycle and the next write.
      order_ = order;
    }
    configuration_ = std::move(copy);
  }
  return reconnect;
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

bool DeviceSettings::SharesConnection() const {
  std::shared_lock lock(mu_);
  return sharesConnection_;
}

std::optional<std::uint16_t> DeviceSettings::MaxReadGap() const {
  std::shared_lock lock(mu_);
  return maxReadGap_;
}

ByteOrder DeviceSettings::Order() const {
  std::shared_lock lock(mu_);
  return order_;
}

Error DeviceSettings::UpdateEndianness(const std::string& endianness) {
  const auto order = ParseEndianness(endianness);
  if (!order) return order.error();
  std::unique_lock lock(mu_);
  order_ = *order;
  return Error();
}

}  // namespace device
