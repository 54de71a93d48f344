// bench-gateway: the lean gateway as a process of its own, so that the benchmarks measure its
// CPU apart from the agent's and the driver's.
//   bench-gateway LISTEN [UPDATE_ANSWER_DELAY_MS]
// Writes "l PORT" first, then the records of gateway_wire.h on standard output; reads requests
// from standard input, a line each, and stops at its end.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/gateway_wire.h"
#include "bench/lean_gateway.h"

namespace {

// Whole or not at all: a driver that went away ends this process with SIGPIPE.
void WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) std::_Exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

// Hands every request line on standard input to the gateway; an error for a malformed one.
base::Error ForwardRequests(bench::LeanGateway& gateway) {
  std::string pending;
  char chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return base::Error();
    pending.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      auto request = bench::ParseRequest(std::string_view(pending).substr(start, end - start));
      if (!request) return request.error();
      gateway.Submit(std::move(*request));
    }
    pending.erase(0, start);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fmt::print(stderr, "usage: bench-gateway LISTEN [UPDATE_ANSWER_DELAY_MS]\n");
    return 2;
  }
  bench::LeanGateway::Options options{.listen = argv[1]};
  if (argc == 3) options.updateAnswerDelay = std::chrono::milliseconds(std::atol(argv[2]));
  auto gateway = bench::LeanGateway::Start(options, WriteAll);
  if (!gateway) {
    fmt::print(stderr, "bench-gateway: {}\n", gateway.error());
    return 1;
  }
  std::string listening;
  bench::AppendRecord(listening, bench::ListeningRecord{.port = (*gateway)->Port()});
  WriteAll(listening);
  const base::Error failed = ForwardRequests(**gateway);
  (*gateway)->Stop();
  if (failed) {
    fmt::print(stderr, "bench-gateway: {}\n", failed);
    return 1;
  }
  return 0;
}
