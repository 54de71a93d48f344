// Definitions of the fixed error values, in their order of creation.
#include "agentkit/constants/errors.h"

namespace agentkit::constants {

// Defined in one place because each Error::New gives a new identity, even for the same text. The
// header's extern declarations, seen first, give these const objects external linkage. Within this
// file they are initialised from top to bottom; against namespace-scope objects of other files the
// order is not fixed, so don't read them from such an initialiser.
const Error ErrUnknownDataType = Error::New("unknown data type");
const Error ErrNotFound = Error::New("not found");
const Error ErrInvalidMessage = Error::New("invalid message");
const Error ErrAlreadyExists = Error::New("already exists");
const Error ErrWrongVersion = Error::New("wrong version");
const Error ErrNotSupported = Error::New("not supported");
const Error ErrNotConfigured = Error::New("not configured");
const Error ErrInvalidAddress = Error::New("invalid endpoint address");
const Error ErrInvalidValue = Error::New("invalid value");
// Callers compare identity, so a text can change without breaking them; the table in
// errors_test.cpp must change with it.
const Error ErrTimedOut = Error::New("took too long");
const Error ErrConfigNotFound = Error::New("configuration not found");
const Error ErrConfigEmpty = Error::New("empty configuration");
const Error ErrDeviceNotCreated = Error::New("device was not created first");
const Error ErrDeviceNotConnected = Error::New("device is not connected");
// Distinct from ErrNotFound: a caller testing for that one does not catch this one.
const Error ErrIdNotFound = Error::New("identifier/s not found");
const Error ErrPropDoesNotExist = Error::New("property does not exist");
const Error ErrPropDeleteNotAllowed =
    Error::New("property deletion is not allowed for this device");
const Error ErrCacheAlreadyInitialized = Error::New("cache was already initialized");
// Reads well behind a prefix too, as in "agent configuration error: missing agent id".
const Error ErrMissingId = Error::New("missing agent id");
const Error ErrMissingToken = Error::New("missing agent token");
const Error ErrMissingType = Error::New("missing agent type");
const Error ErrMissingGateway = Error::New("missing gateway address");
const Error ErrMissingCA = Error::New("missing CA certificate");
const Error ErrInvalidCertificates = Error::New("invalid certificate/s");
const Error ErrAppendingCertificate = Error::New("impossible to append the provided certificate");
const Error ErrMissingCommunicationStatus = Error::New("missing communication status");

}  // namespace agentkit::constants
