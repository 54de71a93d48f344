// The device's errors: fixed values, each created once at start-up and returned unchanged, so
// that callers test for them by identity (`err == device::ErrInvalidQuantity`); and the kind of a
// refused written value, which callers recognise with `err.As<ValueRefusal>()`.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace device {

// Property names.
// A property name that is not an item location such as AO:100:32.
extern const base::Error ErrInvalidItemAddr;
extern const base::Error ErrInvalidMemArea;
extern const base::Error ErrInvalidMemStartAddr;
extern const base::Error ErrInvalidQuantity;
// A bit of a location that is not one of the 16 of a holding or input register.
extern const base::Error ErrInvalidBit;

// Configurations.
extern const base::Error ErrAddressNotFound;     // "address not found"
extern const base::Error ErrSlaveIdNotFound;     // "slaveId not found"
extern const base::Error ErrEndiannessNotFound;  // "endianness not found"
extern const base::Error ErrRateNotFound;        // "rate not found"
extern const base::Error ErrInvalidEndianness;   // "invalid endianness (valid: ...)"
extern const base::Error ErrInvalidSlaveId;      // "invalid slave id"

// Writes.
extern const base::Error ErrDeviceNotConnected;  // "device is not connected"

// A written value refused before anything is sent: "invalid value: " and what was wrong with it.
class ValueRefusal final : public base::ErrorDetail {
 public:
  explicit ValueRefusal(std::string what) : what_(std::move(what)) {}
  std::string Text() const override { return "invalid value: " + what_; }

 private:
  const std::string what_;
};

template <typename... Args>
base::Error InvalidValue(fmt::format_string<Args...> what, Args&&... args) {
  return base::Error(
      std::make_shared<ValueRefusal>(fmt::format(what, std::forward<Args>(args)...)));
}

// A value refusal with the property it was written to in front ("property AO:1: invalid value:
// ..."), so that a thing's warning says which of its properties refused; other errors unchanged.
base::Error NamingTheProperty(std::string_view property, const base::Error& err);

}  // namespace device
