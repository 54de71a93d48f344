// Certificates for TLS tests, made with the openssl tool in a directory of their own.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/testing/child_process.h"

namespace tests {

// Made with the openssl tool for each test, in a directory of its own: a server certificate for
// 127.0.0.1, a CA and an agent certificate it signed, and a stranger's self-signed certificate.
class Certificates {
 public:
  Certificates()
      : directory_(std::filesystem::temp_directory_path() /
                   ("tls-" + std::to_string(getpid()) + "-" + std::to_string(++made_))) {
    std::filesystem::create_directories(directory_);
    constexpr const char* kScript = R"(set -e
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
openssl req -x509 $key -days 1 -subj /CN=localhost \
  -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout server.key -out server.pem
openssl req -x509 $key -days 1 -subj /CN=client-ca -keyout ca.key -out ca.pem
openssl req $key -subj /CN=agent -keyout agent.key -out agent.csr
openssl x509 -req -in agent.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -out agent.pem
openssl req -x509 $key -days 1 -subj /CN=stranger -keyout stranger.key -out stranger.pem
printf -- '-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n' \
  > broken.pem
)";
    result_ = base::testing::RunProcess("/bin/sh", {.args = {"-c", kScript},
                                                    .env = {{"PATH", "/usr/bin:/bin"}},
                                                    .workingDirectory = directory_.string()});
  }
  ~Certificates() { std::filesystem::remove_all(directory_); }

  // Whether openssl made them all; its complaints otherwise.
  bool Made() const { return result_.exitStatus == 0; }
  std::string Log() const { return result_.err; }

  std::string Path(const std::string& name) const { return (directory_ / name).string(); }
  std::string Pem(const std::string& name) const {
    std::ifstream file(Path(name));
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

 private:
  static inline int made_ = 0;
  const std::filesystem::path directory_;
  base::testing::ProcessResult result_;
};

}  // namespace tests
