// The gate in front of a device's updates: a window of unanswered ones, and the link's room.
#include "device/delivery_gate.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace device {

bool DeliveryGate::State::Wake() {
  if (!waiting) return false;
  waiting = false;
  // Posted under the lock: while `waiting` was set, the awaiting coroutine, and so its
  // executor, cannot have ended.
  asio::post(executor, [timer = wake] {
    if (auto alive = timer.lock()) alive->cancel();
  });
  return true;
}

DeliveryGate::DeliveryGate(asio::any_io_executor executor, std::size_t window,
                           std::shared_ptr<DeviceSink> link)
    : state_(std::make_shared<State>()),
      link_(std::move(link)),
      wake_(std::make_shared<asio::steady_timer>(executor)) {
  state_->window = window == 0 ? 1 : window;
  state_->executor = std::move(executor);
  state_->wake = wake_;
}

DeliveryGate::~DeliveryGate() {
  // A late answer must not post to an executor that may be going away with this gate.
  std::lock_guard lock(state_->mu);
  state_->waiting = false;
}

std::function<void()> DeliveryGate::Sent() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->unanswered;
  }
  return [state = state_] {
    std::lock_guard lock(state->mu);
    --state->unanswered;
    // Room in the window: the wait looks at the link again.
    if (!state->WindowFull()) state->Wake();
  };
}

bool DeliveryGate::Full() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->WindowFull()) return true;
  }
  return link_->Congested();
}

asio::awaitable<void> DeliveryGate::Room() {
  for (;;) {
    bool forTheLink = false;
    bool askLink = false;
    {
      std::lock_guard lock(state_->mu);
      forTheLink = !state_->WindowFull();
      if (forTheLink && !link_->Congested()) {
        state_->waiting = false;
        co_return;
      }
      state_->waiting = true;
      if (forTheLink) askLink = !std::exchange(state_->askedLink, true);
    }
    if (askLink) {
      // Unlocked: the link may run the wake-up at once, on this thread.
      link_->WhenRoom([state = state_] {
        std::lock_guard lock(state->mu);
        state->askedLink = false;
        return state->Wake();
      });
    }
    // An answer of the device's own ends a wait for the window; a wait for the link alone also
    // ends after a while, to look again.
    if (forTheLink) {
      wake_->expires_after(kAskAgain);
    } else {
      wake_->expires_at(asio::steady_timer::time_point::max());
    }
    co_await wake_->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) {
      std::lock_guard lock(state_->mu);
      state_->waiting = false;
      co_return;
    }
  }
}

}  // namespace device
