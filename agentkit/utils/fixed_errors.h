// The framework's fixed error values. Each is created once at start-up; operations return them
// unchanged so callers can test for them by identity (`err == ErrNotFound`).
#pragma once

#include "base/error.h"

namespace agentkit::utils {

extern const base::Error ErrNotFound;
extern const base::Error ErrNotSupported;
extern const base::Error ErrInvalidAddress;
extern const base::Error ErrInvalidValue;
extern const base::Error ErrTimedOut;
extern const base::Error ErrConfigNotFound;
extern const base::Error ErrConfigEmpty;
extern const base::Error ErrMissingId;
extern const base::Error ErrMissingToken;
extern const base::Error ErrMissingType;
extern const base::Error ErrMissingGateway;

}  // namespace agentkit::utils
