// Reading and checking PEM files with OpenSSL, the library gRPC itself uses for TLS.
#include "agentkit/link/pem_files.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace agentkit::link {
namespace {

// The free function is part of the type, so a smart pointer with this deleter stores no function
// pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* pointer) const { Free(pointer); }
};
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PrivateKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;

// BIO_free returns an int and so does not fit the void signature that Deleter expects.
void FreeBio(BIO* bio) { BIO_free(bio); }
using Bio = std::unique_ptr<BIO, Deleter<BIO, FreeBio>>;

// The BIO reads the string in place without copying it, so the text must outlive the BIO.
Bio MemoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Refuses encrypted keys instead of letting OpenSSL ask for a passphrase on the terminal.
int NoPassphrase(char*, int, int, void*) { return 0; }

base::Result<std::string> ReadFile(const std::string& path, std::string_view kind) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return base::Fail(
        base::Error::Format("cannot read the TLS {} {}: {}", kind, path, std::strerror(errno)));
  }
  // An empty file passes here as an empty string; the certificate and key checks refuse it later.
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The leaf certificate, after checking that every PEM block in `pem` is a whole certificate.
base::Result<Certificate> FirstCertificate(const std::string& pem, const std::string& path,
                                           std::string_view kind) {
  const auto bio = MemoryBio(pem);
  Certificate first;
  // Each pass parses one certificate, and those after the first are freed at once. A leaf with one
  // intermediate takes two passes; the third read returns null and ends the loop.
  while (Certificate next{PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)}) {
    if (!first) first = std::move(next);
  }
  // Reading stops at the end of the text with "no start line"; any other reason is a bad block.
  const bool broken = ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE;
  // OpenSSL's error queue belongs to the thread and even a good file leaves "no start line" in it.
  // Cleared before either return, it cannot be mistaken for the failure of a later TLS call on
  // this thread.
  ERR_clear_error();
  // Tested before the missing certificate, so a good leaf followed by a damaged block is refused
  // too, not cut down to its readable part.
  if (broken)
    return base::Fail(base::Error::Format("the TLS {} {} holds a broken PEM block", kind, path));
  if (!first)
    return base::Fail(base::Error::Format("the TLS {} {} holds no PEM certificate", kind, path));
  return first;
}

base::Result<PrivateKey> ReadPrivateKey(const std::string& pem, const std::string& path) {
  const auto bio = MemoryBio(pem);
  PrivateKey key{PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr)};
  ERR_clear_error();
  if (!key) {
    return base::Fail(
        base::Error::Format("the TLS key {} holds no unencrypted PEM private key", path));
  }
  return key;
}

}  // namespace

// Parsing serves only as a check: the caller gets the file's text unchanged, whole chain included.
base::Result<std::string> ReadCertificates(const std::string& path, std::string_view kind) {
  auto text = ReadFile(path, kind);
  if (!text) return base::Fail(text.error());
  if (auto checked = FirstCertificate(*text, path, kind); !checked)
    return base::Fail(checked.error());
  return text;
}

// Both files are read before either is parsed, so an unreadable key is reported ahead of a broken
// certificate.
base::Result<KeyPair> ReadKeyPair(const std::string& certificatePath, const std::string& keyPath) {
  auto certificateText = ReadFile(certificatePath, "certificate");
  if (!certificateText) return base::Fail(certificateText.error());
  auto keyText = ReadFile(keyPath, "key");
  if (!keyText) return base::Fail(keyText.error());
  const auto certificate = FirstCertificate(*certificateText, certificatePath, "certificate");
  if (!certificate) return base::Fail(certificate.error());
  const auto key = ReadPrivateKey(*keyText, keyPath);
  if (!key) return base::Fail(key.error());
  // Compares the key with the public key in the first certificate only, so the leaf must come
  // before its chain.
  const bool matches = X509_check_private_key(certificate->get(), key->get()) == 1;
  ERR_clear_error();
  if (!matches) {
    return base::Fail(base::Error::Format("the TLS key {} does not belong to the certificate {}",
                                          keyPath, certificatePath));
  }
  return KeyPair{std::move(*certificateText), std::move(*keyText)};
}

}  // namespace agentkit::link
