// Turns and pauses on a Modbus TCP connection.
#include "modbus/line_scheduler.h"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace modbus {

namespace {
// With this token a co_await hands back the error code in a tuple instead of throwing, so a
// cancelled wait is an ordinary value.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

// Capacity 1 makes the channel's single buffer slot the turn: a send fills it, and the receive in
// Give empties it.
LineScheduler::LineScheduler(const asio::any_io_executor& executor)
    : executor_(executor), turn_(executor, 1) {}

void LineScheduler::Join(std::chrono::milliseconds afterConnect,
                         std::chrono::milliseconds between) {
  std::lock_guard lock(pausesMu_);
  afterConnect_.insert(afterConnect);
  between_.insert(between);
  ApplyPauses();
}

void LineScheduler::Leave(std::chrono::milliseconds afterConnect,
                          std::chrono::milliseconds between) {
  std::lock_guard lock(pausesMu_);
  // Erasing by iterator removes one entry; erasing by value would also drop the equal pauses of
  // other handlers. The values must be those passed to Join, since find has to succeed.
  afterConnect_.erase(afterConnect_.find(afterConnect));
  between_.erase(between_.find(between));
  ApplyPauses();
}

void LineScheduler::ApplyPauses() {
  const auto longest = [](const std::multiset<std::chrono::milliseconds>& pauses) {
    return pauses.empty() ? std::chrono::milliseconds(0) : *pauses.rbegin();
  };
  afterConnectPause_ = longest(afterConnect_);
  betweenPause_ = longest(between_);
  units_ = afterConnect_.size();
}

asio::awaitable<std::tuple<asio::error_code>> LineScheduler::Queue() {
  return turn_.async_send(asio::error_code(), true, kAsTuple);
}

std::optional<LineScheduler::Clock::time_point> LineScheduler::PausedUntil() const {
  const auto afterConnect = afterConnectPause_.load();
  const auto between = betweenPause_.load();
  if (afterConnect.count() == 0 && between.count() == 0) return std::nullopt;
  // Both pauses must have passed: connected at 0 ms with a pause of 100, answered at 80 ms with a
  // pause of 50, gives 130 ms.
  const Clock::time_point earliest = std::max(connectedAt_ + afterConnect, answeredAt_ + between);
  if (Clock::now() >= earliest) return std::nullopt;
  return earliest;
}

asio::awaitable<bool> LineScheduler::Pause(Clock::time_point until) {
  asio::steady_timer pause(executor_, until);
  const auto [cancelled] = co_await pause.async_wait(kAsTuple);
  co_return !cancelled;
}

}  // namespace modbus
