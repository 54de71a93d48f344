// The framework's fixed error values. Each is created once at start-up; operations return them
// unchanged so callers can test for them by identity (`err == ErrNotFound`).
#pragma once

#include "agentkit/constants/error.h"

namespace agentkit::constants {

extern const Error ErrUnknownDataType;
extern const Error ErrNotFound;
extern const Error ErrInvalidMessage;
extern const Error ErrAlreadyExists;
extern const Error ErrWrongVersion;
extern const Error ErrNotSupported;
extern const Error ErrNotConfigured;
extern const Error ErrInvalidAddress;
extern const Error ErrInvalidValue;
extern const Error ErrTimedOut;
extern const Error ErrConfigNotFound;
extern const Error ErrConfigEmpty;
extern const Error ErrDeviceNotCreated;
extern const Error ErrDeviceNotConnected;
extern const Error ErrIdNotFound;
extern const Error ErrPropDoesNotExist;
extern const Error ErrPropDeleteNotAllowed;
extern const Error ErrCacheAlreadyInitialized;
extern const Error ErrMissingId;
extern const Error ErrMissingToken;
extern const Error ErrMissingType;
extern const Error ErrMissingGateway;
extern const Error ErrMissingCA;
extern const Error ErrInvalidCertificates;
extern const Error ErrAppendingCertificate;
extern const Error ErrMissingCommunicationStatus;

}  // namespace agentkit::constants
