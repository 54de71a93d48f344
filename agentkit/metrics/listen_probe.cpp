// The listen probe on plain sockets, set up as the HTTP server sets up its own (address reuse
// on), so that both fail alike.
#include "agentkit/metrics/listen_probe.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace agentkit::metrics {
namespace {

base::Error Reason(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Error::New(std::move(text));
}

// The errno of binding and listening on `address`, 0 when both work.
int TryListen(const addrinfo& address) {
  const int fd =
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return errno;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const int failure =
      ::bind(fd, address.ai_addr, address.ai_addrlen) != 0 || ::listen(fd, 1) != 0 ? errno : 0;
  ::close(fd);
  return failure;
}

}  // namespace

base::Error ListenProblem(const std::string& host, const std::string& port) {
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  const std::string name = bracketed ? host.substr(1, host.size() - 2) : host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int status = ::getaddrinfo(name.c_str(), port.c_str(), &hints, &found); status != 0) {
    return Reason(::gai_strerror(status));
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  const int failure = TryListen(*addresses);
  if (failure == 0) return {};
  return Reason(std::generic_category().message(failure));
}

}  // namespace agentkit::metrics
