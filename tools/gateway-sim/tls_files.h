// The PEM files gateway-sim serves TLS with, read and checked before gRPC sees them: gRPC only
// reports that it could not listen, never which file is wrong or why.
//
//   const TlsFiles files{.certificate = "server.pem", .key = "server.key"};
//   auto pem = ReadTls(files);   // "the TLS key server.key does not belong to ..." on a mismatch
#pragma once

#include <string>

#include "base/error.h"

namespace gatewaysim {

// Paths; all empty means plaintext.
struct TlsFiles {
  std::string certificate{};  // the server's certificate, chain after it
  std::string key{};          // its private key, unencrypted
  std::string client_ca{};    // when set, clients must present a certificate this CA signed

  bool Enabled() const { return !certificate.empty() || !key.empty() || !client_ca.empty(); }
};

// The files' contents, as gRPC takes them.
struct TlsPem {
  std::string certificate{};
  std::string key{};
  std::string client_ca{};  // empty: no client certificate is asked for
};

// Fails when only some of certificate and key are given, when a file cannot be read, holds no
// PEM block of its kind, or when the key is not the certificate's.
base::Result<TlsPem> ReadTls(const TlsFiles& files);

}  // namespace gatewaysim
