// How the agent's channel to the gateway is secured: plaintext unless a CA file is configured,
// then TLS, with a client certificate when one is given.
#pragma once

#include <grpcpp/security/credentials.h>

#include <memory>
#include <string>

#include "agentkit/config/config.h"
#include "base/error.h"

namespace agentkit::link {

// Reads and checks the configured PEM files; fails naming the file and what is wrong with it.
base::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(
    const config::Config& config);

// Whether `address` (host:port) names this machine: localhost, 127.0.0.0/8 or ::1.
bool IsLoopbackAddress(const std::string& address);

}  // namespace agentkit::link
