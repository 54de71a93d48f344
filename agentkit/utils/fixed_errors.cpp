// Definitions of the fixed error values, in their order of creation.
#include "agentkit/utils/fixed_errors.h"

namespace agentkit::utils {

// These objects are built at start-up from top to bottom, but their order relative to objects in
// other source files is not fixed, so an initializer elsewhere must not read them. Callers compare
// the value and not the text, so calling New again with the same words is no substitute for
// returning the object itself.
const base::Error ErrNotFound = base::Error::New("not found");
const base::Error ErrNotSupported = base::Error::New("not supported");
const base::Error ErrInvalidAddress = base::Error::New("invalid endpoint address");
const base::Error ErrInvalidValue = base::Error::New("invalid value");
const base::Error ErrTimedOut = base::Error::New("took too long");
const base::Error ErrConfigNotFound = base::Error::New("configuration not found");
const base::Error ErrConfigEmpty = base::Error::New("empty configuration");
const base::Error ErrMissingId = base::Error::New("missing agent id");
const base::Error ErrMissingToken = base::Error::New("missing agent token");
const base::Error ErrMissingType = base::Error::New("missing agent type");
const base::Error ErrMissingGateway = base::Error::New("missing gateway address");

}  // namespace agentkit::utils
