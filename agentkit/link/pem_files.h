// PEM files for TLS, read and checked before gRPC sees them: gRPC only reports that a handshake
// or a listen failed, never which file is wrong or why.
//
//   auto roots = ReadCertificates("/etc/modbus-tcp/ca.pem", "CA");
//   auto pair = ReadKeyPair("client.pem", "client.key");  // fails when the key is not the cert's
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agentkit::link {

// A certificate (its chain after it) and its private key, as PEM text.
struct KeyPair {
  std::string certificate;
  std::string key;
};

// The file's text, once it is readable and holds whole PEM certificates, at least one. `kind`
// names the file in errors ("CA", "certificate", ...).
base::Result<std::string> ReadCertificates(const std::string& path, std::string_view kind);

// Both files' text, once the key is an unencrypted PEM private key of the first certificate.
base::Result<KeyPair> ReadKeyPair(const std::string& certificatePath, const std::string& keyPath);

}  // namespace agentkit::link
