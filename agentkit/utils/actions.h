// ActionsQueue: the actions of one thing held back while the gateway is initialising.
// Not thread-safe: one task uses a queue at a time.
#pragma once

#include <deque>
#include <memory>
#include <optional>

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
  std::optional<ActionPtr> Shift() {
    if (queue_.empty()) return std::nullopt;
    ActionPtr head = std::move(queue_.front());
    queue_.pop_front();
    return head;
  }

 private:
  std::deque<ActionPtr> queue_;
};

inline std::shared_ptr<ActionsQueue> NewActionsQueue() { return std::make_shared<ActionsQueue>(); }

}  // namespace agentkit::utils
