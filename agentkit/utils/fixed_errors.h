// The framework's fixed error values. Each is created once at start-up; operations return them
// unchanged so callers can test for them by identity (`err == ErrNotFound`).
#pragma once

#include "base/error.h"

namespace agentkit::utils {

extern const base::Error ErrUnknownDataType;
extern const base::Error ErrNotFound;
extern const base::Error ErrInvalidMessage;
extern const base::Error ErrAlreadyExists;
extern const base::Error ErrWrongVersion;
extern const base::Error ErrNotSupported;
extern const base::Error ErrNotConfigured;
extern const base::Error ErrInvalidAddress;
extern const base::Error ErrInvalidValue;
extern const base::Error ErrTimedOut;
extern const base::Error ErrConfigNotFound;
extern const base::Error ErrConfigEmpty;
extern const base::Error ErrDeviceNotCreated;
extern const base::Error ErrDeviceNotConnected;
extern const base::Error ErrIdNotFound;
extern const base::Error ErrPropDoesNotExist;
extern const base::Error ErrPropDeleteNotAllowed;
extern const base::Error ErrCacheAlreadyInitialized;
extern const base::Error ErrMissingId;
extern const base::Error ErrMissingToken;
extern const base::Error ErrMissingType;
extern const base::Error ErrMissingGateway;
extern const base::Error ErrMissingCA;
extern const base::Error ErrInvalidCertificates;
extern const base::Error ErrAppendingCertificate;
extern const base::Error ErrMissingCommunicationStatus;

}  // namespace agentkit::utils
