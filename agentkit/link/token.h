// Token: the completion of one call to the gateway.
//
//   auto token = NewToken(linkCtx);
//   ... on the call's completion: token->Done(&ack, err);   // only the first completion counts
//   api::Ack ack = token->Wait(5s);                          // FAILURE "took too long" on time-out
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "agentkit/wait_token.h"
#include "base/context.h"
#include "base/error.h"
#include "common.pb.h"

namespace agentkit::link {

class Token final : public WaitToken {
 public:
  explicit Token(base::Context ctx) : ctx_(std::move(ctx)) {}

  // With an error the ack becomes FAILURE with the error's text, unless the given ack carries a
  // status other than UNKNOWN and SUCCESS, which is kept. Later calls do nothing.
  void Done(const api::Ack* ack, const base::Error& err);
  api::Ack Wait(std::chrono::nanoseconds timeout) override;
  void WhenDone(std::function<void()> callback) override;

  const base::Context& Context() const { return ctx_; }

 private:
  std::atomic<bool> once_ = false;
  std::mutex mu_;
  std::condition_variable complete_;
  bool completed_ = false;
  api::Ack ack_;
  std::vector<std::function<void()>> whenDone_;
  base::Context ctx_;
};

std::shared_ptr<Token> NewToken(base::Context ctx);

}  // namespace agentkit::link
