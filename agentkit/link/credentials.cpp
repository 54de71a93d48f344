// Channel credentials of the gateway link.
#include "agentkit/link/credentials.h"

#include <arpa/inet.h>

#include <algorithm>

#include "agentkit/config/configurator.h"
#include "agentkit/link/pem_files.h"

namespace agentkit::link {

base::Result<std::shared_ptr<grpc::ChannelCredentials>> ChannelCredentialsFor(
    const config::Config& config) {
  // Without a CA file the certificate and key settings are not looked at.
  if (config.caFile.empty()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  auto roots = link::ReadCertificates(config.caFile, "CA");
  if (!roots) return base::Fail(roots.error());
  options.pem_root_certs = std::move(*roots);
  // The key file is read only together with a certificate; without one, TLS authenticates just the
  // gateway.
  if (!config.certFile.empty()) {
    auto pair = link::ReadKeyPair(config.certFile, config.keyFile);
    if (!pair) return base::Fail(pair.error());
    options.pem_cert_chain = std::move(pair->certificate);
    options.pem_private_key = std::move(pair->key);
  }
  return grpc::SslCredentials(options);
}

namespace {

// Decides from the text alone, without resolving names. The port is cut at the last colon, then
// the brackets go: "[::1]:9090" becomes "[::1]" and then "::1".
bool IsLoopbackHostPort(std::string_view address) {
  std::string host(address.substr(0, address.rfind(':')));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool IsLoopbackAddress(const std::string& address) {
  const auto hostPorts = config::GatewayHostPorts(address);
  if (!hostPorts) return true;  // a socket on this host
  // One remote entry in a list is enough to make the whole address remote.
  return std::all_of(hostPorts->begin(), hostPorts->end(), IsLoopbackHostPort);
}

}  // namespace agentkit::link
