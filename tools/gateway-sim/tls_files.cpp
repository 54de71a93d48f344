// Which TLS files gateway-sim serves with, checked by the agent framework's PEM readers.
#include "tools/gateway-sim/tls_files.h"

#include "agentkit/link/pem_files.h"

namespace gatewaysim {

using base::Error;
using base::Fail;
using base::Result;

// Checks the given paths first, then reads the certificate with its key, then the client CA, and
// returns at the first failure, so a caller gets either a complete TlsPem or one error that tells
// what was wrong.
Result<TlsPem> ReadTls(const TlsFiles& files) {
  if (files.certificate.empty() && files.key.empty()) {
    return Fail(Error::New(files.client_ca.empty()
                               ? "no TLS certificate and key given"
                               : "a TLS client CA needs TLS: give a certificate and its key too"));
  }
  // The check above has ruled out that both are missing, so exactly one is missing here and the
  // message can name it.
  if (files.certificate.empty() || files.key.empty()) {
    return Fail(Error::Format("TLS needs a certificate and its key: no {} given",
                              files.key.empty() ? "key" : "certificate"));
  }
  auto pair = agentkit::link::ReadKeyPair(files.certificate, files.key);
  if (!pair) return Fail(pair.error());
  TlsPem pem{.certificate = std::move(pair->certificate), .key = std::move(pair->key)};
  if (!files.client_ca.empty()) {
    auto authority = agentkit::link::ReadCertificates(files.client_ca, "client CA");
    if (!authority) return Fail(authority.error());
    pem.client_ca = std::move(*authority);
  }
  return pem;
}

}  // namespace gatewaysim
