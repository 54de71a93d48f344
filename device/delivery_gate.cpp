// The gate in front of a device's updates: a window of unanswered ones.
#include "device/delivery_gate.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace device {

DeliveryGate::DeliveryGate(asio::any_io_executor executor, std::size_t window,
                           std::function<bool()> congested)
    : state_(std::make_shared<State>()), wake_(std::make_shared<asio::steady_timer>(executor)) {
  state_->window = window == 0 ? 1 : window;
  state_->congested = std::move(congested);
  state_->executor = std::move(executor);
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
  return [state = state_, wake = std::weak_ptr<asio::steady_timer>(wake_)] {
    std::lock_guard lock(state->mu);
    --state->unanswered;
    if (!state->waiting || state->Full()) return;
    state->waiting = false;
    // Posted under the lock: while `waiting` was set, the awaiting coroutine, and so its
    // executor, cannot have ended.
    asio::post(state->executor, [wake] {
      if (auto timer = wake.lock()) timer->cancel();
    });
  };
}

bool DeliveryGate::Full() const {
  std::lock_guard lock(state_->mu);
  return state_->Full();
}

asio::awaitable<void> DeliveryGate::Room() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      state_->waiting = state_->Full();
      if (!state_->waiting) co_return;
    }
    wake_->expires_at(asio::steady_timer::time_point::max());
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
