// Definitions of the device's fixed error values.
#include "device/errors.h"

namespace device {

using base::Error;

// These constants have external linkage only because the included header declares them extern; a
// const defined here without that declaration would be private to this file. Initialisers of
// globals in other source files may run before these.
const Error ErrInvalidItemAddr =
    Error::New("invalid item address, doesn't comply to expected notation");
const Error ErrInvalidMemArea = Error::New("invalid memory area");
const Error ErrInvalidMemStartAddr = Error::New("invalid memory start address");
const Error ErrInvalidQuantity = Error::New("invalid bits quantity");
const Error ErrInvalidBit = Error::New("invalid bit, want 0 to 15 of a holding or input register");

const Error ErrAddressNotFound = Error::New("address not found");
const Error ErrSlaveIdNotFound = Error::New("slaveId not found");
const Error ErrEndiannessNotFound = Error::New("endianness not found");
const Error ErrRateNotFound = Error::New("rate not found");
const Error ErrInvalidEndianness =
    Error::New("invalid endianness (valid: Big-Endian, or Little-Endian)");
const Error ErrInvalidSlaveId = Error::New("invalid slave id");

const Error ErrDeviceNotConnected = Error::New("device is not connected");

Error NamingTheProperty(std::string_view property, const Error& err) {
  // Anything but a value refusal goes back as it came, so a caller can still compare the result
  // with a fixed value such as ErrDeviceNotConnected.
  if (err.As<ValueRefusal>() == nullptr) return err;
  return Error::Format("property {}: {}", property, err);
}

}  // namespace device
