// LeanGateway: the gateway the fleet benchmarks talk to, at the least CPU per call. One thread
// drains one completion queue: it answers each unary call at once (value updates after a fixed
// delay, as a slow gateway does, when one is set), keeps only what update_digest.h decodes,
// writes the commands it is handed on the agent's command stream, and outputs what it keeps as
// record lines (gateway_wire.h) in batches, at most one every 10 ms, but acks and stream
// changes at once.
//
//   auto gateway = LeanGateway::Start({.listen = "127.0.0.1:0"},
//                                     [](std::string_view lines) { ... });
//   (*gateway)->Submit(SendRequest{.stream = 1, .command = serialized});
//   (*gateway)->Submit(SyncRequest{.marker = 7});   // output "y 7" once all before is out
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "bench/gateway_wire.h"

namespace bench {

class LeanGateway {
 public:
  struct Options {
    std::string listen = "127.0.0.1:0";  // port 0 picks a free port
    std::chrono::milliseconds updateAnswerDelay{0};
  };
  // Called on the serving thread with whole lines, in order.
  using Output = std::function<void(std::string_view lines)>;

  static base::Result<std::unique_ptr<LeanGateway>> Start(const Options& options, Output output);
  ~LeanGateway();  // Stop()s
  LeanGateway(const LeanGateway&) = delete;
  LeanGateway& operator=(const LeanGateway&) = delete;

  int Port() const;
  // Thread-safe; carried out on the serving thread in the order submitted.
  void Submit(Request request);
  // Answers every call still waiting, ends the command streams, stops listening and returns
  // once every record has been output. Idempotent; not from the serving thread.
  void Stop();

  class Impl;

 private:
  explicit LeanGateway(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bench
