// Cancellation contexts: a shared handle that tells a task when to stop.
//
//   auto [link, cancelLink] = WithCancel(mainCtx);
//   auto hook = link.OnCancel([&] { stream.TryCancel(); });  // bridge to other libraries
//   if (link.WaitFor(pause)) return link.Err();               // sleep, cut short by cancellation
//
// Cancelling a context cancels every context derived from it. Contexts are cheap to copy and
// safe to use from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"

namespace base {

// The error Err() reports once a context has ended.
extern const Error ErrCanceled;  // "context canceled"

using Clock = std::chrono::steady_clock;

namespace detail {
struct State;
}

// Keeps a cancellation callback registered; destroying it unregisters the callback and, when
// the callback is running on another thread at that moment, waits for it to finish.
class [[nodiscard]] CallbackRegistration {
 public:
  CallbackRegistration() = default;
  CallbackRegistration(std::weak_ptr<detail::State> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CallbackRegistration(CallbackRegistration&& other) noexcept;
  CallbackRegistration& operator=(CallbackRegistration&& other) noexcept;
  CallbackRegistration(const CallbackRegistration&) = delete;
  CallbackRegistration& operator=(const CallbackRegistration&) = delete;
  ~CallbackRegistration();

 private:
  void Unregister();

  std::weak_ptr<detail::State> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The root of every tree: never cancelled.
  static Context Background();

  bool Done() const;
  // Empty while the context is live; ErrCanceled once it has ended.
  Error Err() const;
  void Wait() const;
  // Waits until the context ends or the timeout passes; true when the context has ended.
  bool WaitFor(Clock::duration timeout) const;

  // Runs `callback` once when the context ends, on the thread that ends it; at once, on this
  // thread, when it has already ended. The callback must not block.
  CallbackRegistration OnCancel(std::function<void()> callback) const;

  // For the factories below; the state is opaque outside this module.
  explicit Context(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
  const std::shared_ptr<detail::State>& state() const { return state_; }

 private:
  std::shared_ptr<detail::State> state_;
};

// Ends its context (and every context derived from it) with ErrCanceled. Idempotent.
struct CancelFunc {
  std::shared_ptr<detail::State> state;
  void operator()() const;
};

struct WithCancelResult {
  Context context;
  CancelFunc cancel;
};

WithCancelResult WithCancel(const Context& parent);

}  // namespace base
