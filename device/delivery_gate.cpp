// The gate between a device's updates: one on its way at a time.
#include "device/delivery_gate.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace device {

DeliveryGate::DeliveryGate(asio::any_io_executor executor)
    : state_(std::make_shared<State>()), wake_(std::make_shared<asio::steady_timer>(executor)) {
  state_->executor = std::move(executor);
}

DeliveryGate::~DeliveryGate() {
  // A late answer must not post to an executor that may be going away with this gate.
  std::lock_guard lock(state_->mu);
  state_->waiting = false;
}

std::function<void()> DeliveryGate::Sent() {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(state_->mu);
    number = ++state_->sent;
  }
  return [state = state_, number, wake = std::weak_ptr<asio::steady_timer>(wake_)] {
    std::lock_guard lock(state->mu);
    state->answered = std::max(state->answered, number);
    if (!state->waiting || state->answered < state->sent) return;
    state->waiting = false;
    // Posted under the lock: while `waiting` was set, the awaiting coroutine, and so its
    // executor, cannot have ended.
    asio::post(state->executor, [wake] {
      if (auto timer = wake.lock()) timer->cancel();
    });
  };
}

bool DeliveryGate::Pending() const {
  std::lock_guard lock(state_->mu);
  return state_->answered < state_->sent;
}

asio::awaitable<void> DeliveryGate::Answered() {
  for (;;) {
    {
      std::lock_guard lock(state_->mu);
      state_->waiting = state_->answered < state_->sent;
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
