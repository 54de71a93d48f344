// Reading and checking the TLS files with OpenSSL, the library gRPC itself uses for TLS.
#include "tools/gateway-sim/tls_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <tuple>

namespace gatewaysim {
namespace {

using agentkit::Error;
using agentkit::Fail;
using agentkit::Result;

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

void FreeBio(BIO* bio) { BIO_free(bio); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;

Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses encrypted keys instead of letting OpenSSL ask for a passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

Result<std::string> ReadFile(const std::string& path, std::string_view kind) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return Fail(Error::Format("cannot read the TLS {} {}: {}", kind, path, std::strerror(errno)));
  }
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The leaf certificate, after checking that every PEM block in `pem` is a whole certificate.
Result<Certificate> FirstCertificate(const std::string& pem, const std::string& path,
                                     std::string_view kind) {
  const auto bio = MemoryBio(pem);
  Certificate first;
  while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)}) {
    if (!first) first = std::move(next);
  }
  // Reading stops at the end of the text with "no start line"; any other reason is a bad block.
  const bool broken = ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (broken) return Fail(Error::Format("the TLS {} {} holds a broken PEM block", kind, path));
  if (!first) return Fail(Error::Format("the TLS {} {} holds no PEM certificate", kind, path));
  return first;
}

Result<PrivateKey> ReadPrivateKey(const std::string& pem, const std::string& path) {
  const auto bio = MemoryBio(pem);
  PrivateKey key{PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)};
  ERR_clear_error();
  if (!key) {
    return Fail(Error::Format("the TLS key {} holds no unencrypted PEM private key", path));
  }
  return key;
}

}  // namespace

Result<TlsPem> ReadTls(const TlsFiles& files) {
  if (files.certificate.empty() && files.key.empty()) {
    return Fail(Error::New(files.client_ca.empty()
                               ? "no TLS certificate and key given"
                               : "a TLS client CA needs TLS: give a certificate and its key too"));
  }
  if (files.certificate.empty() || files.key.empty()) {
    return Fail(Error::Format("TLS needs a certificate and its key: no {} given",
                              files.key.empty() ? "key" : "certificate"));
  }
  TlsPem pem;
  for (auto [path, text, kind] : {std::tuple{&files.certificate, &pem.certificate, "certificate"},
                                  std::tuple{&files.key, &pem.key, "key"},
                                  std::tuple{&files.client_ca, &pem.client_ca, "client CA"}}) {
    if (path->empty()) continue;
    auto read = ReadFile(*path, kind);
    if (!read) return Fail(read.error());
    *text = std::move(*read);
  }

  const auto certificate = FirstCertificate(pem.certificate, files.certificate, "certificate");
  if (!certificate) return Fail(certificate.error());
  const auto key = ReadPrivateKey(pem.key, files.key);
  if (!key) return Fail(key.error());
  const bool matches = X509_check_private_key(certificate->get(), key->get()) == 1;
  ERR_clear_error();
  if (!matches) {
    return Fail(Error::Format("the TLS key {} does not belong to the certificate {}", files.key,
                              files.certificate));
  }
  if (!files.client_ca.empty()) {
    const auto authority = FirstCertificate(pem.client_ca, files.client_ca, "client CA");
    if (!authority) return Fail(authority.error());
  }
  return pem;
}

}  // namespace gatewaysim
