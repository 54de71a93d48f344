// BoundedQueue: a small multi-producer queue that never makes anyone wait forever.
//
//   BoundedQueue<Error> errors(1);
//   errors.Push(err, ctx);        // waits while full, until the consumer takes or closes it
//   errors.TryPush(err);          // drops the item when full
//   auto next = errors.Pop(ctx);  // nothing when ctx ended or the queue is closed and empty
//   errors.Close();               // the consumer is gone: pushes fail at once
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace agentkit::utils {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False when the queue is full or closed; the item is dropped.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }

  // Waits while the queue is full. False when the queue was closed or `ctx` ended first.
  bool Push(T item, const base::Context& ctx) {
    auto wake = ctx.OnCancel([this] { Wake(); });
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.Done(); });
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }

  // Waits for an item. Nothing when `ctx` ended first, or the queue is closed and empty.
  std::optional<T> Pop(const base::Context& ctx) {
    auto wake = ctx.OnCancel([this] { Wake(); });
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !items_.empty() || closed_ || ctx.Done(); });
      if (items_.empty()) return std::nullopt;
      item = std::move(items_.front());
      items_.pop_front();
    }
    changed_.notify_all();
    return item;
  }

  // Pushes fail from now on; items already queued can still be popped.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    changed_.notify_all();
  }

 private:
  void Wake() {
    // Taking the lock orders the wake-up after a waiter's check of ctx.Done().
    { std::lock_guard lock(mu_); }
    changed_.notify_all();
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace agentkit::utils
