// Definitions of the device package's fixed error values.
#include "device/defaults.h"

namespace device {

// The header's extern declarations give these constants external linkage; without that include, a
// const at namespace scope would be private to this file and other users would not link.
const base::Error ErrInvalidItemAddr =
    base::Error::New("invalid item address, doesn't comply to expected notation");
const base::Error ErrInvalidMemArea = base::Error::New("invalid memory area");
const base::Error ErrInvalidMemStartAddr = base::Error::New("invalid memory start address");
const base::Error ErrInvalidQuantity = base::Error::New("invalid bits quantity");
const base::Error ErrInvalidBit =
    base::Error::New("invalid bit, want 0 to 15 of a holding or input register");

}  // namespace device
