// ActionsQueue: the actions of one thing held back while the gateway is initialising.
// Not thread-safe: one task uses a queue at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

namespace gateway {
class Action;
}

namespace agentkit::utils {

using ActionPtr = std::shared_ptr<const gateway::Action>;

class ActionsQueue {
 public:
  ActionsQueue& Append(ActionPtr action) {
    queue_.push_back(std::move(action));
    return *this;
  }
  ActionsQueue& Unshift(ActionPtr action) {
    queue_.push_front(std::move(action));
    return *this;
  }
  std::optional<ActionPtr> Shift() {
    if (queue_.empty()) return std::nullopt;
    ActionPtr head = std::move(queue_.front());
    queue_.pop_front();
    return head;
  }
  std::optional<ActionPtr> Pop() {
    if (queue_.empty()) return std::nullopt;
    ActionPtr tail = std::move(queue_.back());
    queue_.pop_back();
    return tail;
  }
  // Every action, head first; the queue is left empty.
  std::vector<ActionPtr> All() {
    std::vector<ActionPtr> all(std::make_move_iterator(queue_.begin()),
                               std::make_move_iterator(queue_.end()));
    queue_.clear();
    return all;
  }
  bool IsEmpty() const { return queue_.empty(); }
  std::size_t Length() const { return queue_.size(); }

 private:
  std::deque<ActionPtr> queue_;
};

inline std::shared_ptr<ActionsQueue> NewActionsQueue() { return std::make_shared<ActionsQueue>(); }

}  // namespace agentkit::utils
