// Completion tokens of gateway calls.
#include "agentkit/link/token.h"

#include "agentkit/utils/fixed_errors.h"

namespace agentkit::link {

void Token::Done(const api::Ack* ack, const base::Error& err) {
  // The exchange picks one winner among racing completions before the lock is taken.
  if (once_.exchange(true)) return;
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (err) {
      ack_.set_msg(err.Text());
      const bool keepStatus =
          ack != nullptr && ack->status() != api::UNKNOWN && ack->status() != api::SUCCESS;
      ack_.set_status(keepStatus ? ack->status() : api::FAILURE);
    } else if (ack != nullptr) {
      ack_ = *ack;
    }
    completed_ = true;
    // Taken out under the lock and run after it, so a callback may call WhenDone on this token
    // without a deadlock.
    callbacks.swap(whenDone_);
  }
  complete_.notify_all();
  for (auto& callback : callbacks) callback();
}

void Token::WhenDone(std::function<void()> callback) {
  {
    std::lock_guard lock(mu_);
    // Done sets completed_ and takes the list under this same lock, so no callback can fall
    // between the two.
    if (!completed_) {
      whenDone_.push_back(std::move(callback));
      return;
    }
  }
  callback();
}

api::Ack Token::Wait(std::chrono::nanoseconds timeout) {
  {
    std::unique_lock lock(mu_);
    if (complete_.wait_for(lock, timeout, [&] { return completed_; })) return ack_;
  }
  // Running out of time completes the token too, so a result that comes later is dropped.
  Done(nullptr, utils::ErrTimedOut);
  std::lock_guard lock(mu_);
  return ack_;
}

std::shared_ptr<Token> NewToken(base::Context ctx) {
  return std::make_shared<Token>(std::move(ctx));
}

}  // namespace agentkit::link
