// Definitions of the fixed error values, in their order of creation.
#include "agentkit/utils/fixed_errors.h"

namespace agentkit::utils {

const base::Error ErrUnknownDataType = base::Error::New("unknown data type");
const base::Error ErrNotFound = base::Error::New("not found");
const base::Error ErrInvalidMessage = base::Error::New("invalid message");
const base::Error ErrAlreadyExists = base::Error::New("already exists");
const base::Error ErrWrongVersion = base::Error::New("wrong version");
const base::Error ErrNotSupported = base::Error::New("not supported");
const base::Error ErrNotConfigured = base::Error::New("not configured");
const base::Error ErrInvalidAddress = base::Error::New("invalid endpoint address");
const base::Error ErrInvalidValue = base::Error::New("invalid value");
const base::Error ErrTimedOut = base::Error::New("took too long");
const base::Error ErrConfigNotFound = base::Error::New("configuration not found");
const base::Error ErrConfigEmpty = base::Error::New("empty configuration");
const base::Error ErrDeviceNotCreated = base::Error::New("device was not created first");
const base::Error ErrDeviceNotConnected = base::Error::New("device is not connected");
const base::Error ErrIdNotFound = base::Error::New("identifier/s not found");
const base::Error ErrPropDoesNotExist = base::Error::New("property does not exist");
const base::Error ErrPropDeleteNotAllowed =
    base::Error::New("property deletion is not allowed for this device");
const base::Error ErrCacheAlreadyInitialized = base::Error::New("cache was already initialized");
const base::Error ErrMissingId = base::Error::New("missing agent id");
const base::Error ErrMissingToken = base::Error::New("missing agent token");
const base::Error ErrMissingType = base::Error::New("missing agent type");
const base::Error ErrMissingGateway = base::Error::New("missing gateway address");
const base::Error ErrMissingCA = base::Error::New("missing CA certificate");
const base::Error ErrInvalidCertificates = base::Error::New("invalid certificate/s");
const base::Error ErrAppendingCertificate =
    base::Error::New("impossible to append the provided certificate");
const base::Error ErrMissingCommunicationStatus = base::Error::New("missing communication status");

}  // namespace agentkit::utils
