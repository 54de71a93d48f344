// Definitions of the device package's fixed error values.
#include "device/defaults.h"

namespace device {

const agentkit::Error ErrInvalidItemAddr =
    agentkit::Error::New("invalid item address, doesn't comply to expected notation");
const agentkit::Error ErrInvalidMemArea = agentkit::Error::New("invalid memory area");
const agentkit::Error ErrInvalidMemStartAddr = agentkit::Error::New("invalid memory start address");
const agentkit::Error ErrInvalidQuantity = agentkit::Error::New("invalid bits quantity");

}  // namespace device
