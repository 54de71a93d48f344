// WaitToken: the completion of a call made on the caller's behalf, which the caller may wait on.
//
//   auto token = service->UpdatePropertyValue(thingId, deltas);
//   api::Ack ack = token->Wait(std::chrono::seconds(5));   // FAILURE "took too long" on time-out
#pragma once

#include <chrono>
#include <functional>

namespace api {
class Ack;
}

namespace agentkit {

class WaitToken {
 public:
  virtual ~WaitToken() = default;
  // Waits for completion, at most `timeout`; a completed token answers at once.
  virtual api::Ack Wait(std::chrono::nanoseconds timeout) = 0;
  // Runs `callback` once the call has completed: at once on this thread if it has, otherwise on
  // the thread that completes it, which it must not hold up.
  virtual void WhenDone(std::function<void()> callback) = 0;
};

}  // namespace agentkit
