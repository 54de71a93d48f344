// A keyed store of the objects an agent manages, safe for concurrent use.
//
//   auto devices = NewInMemoryCache<std::uint64_t, std::shared_ptr<Device>>();
//   devices->Save(7, device);
//   Result<std::shared_ptr<Device>> found = devices->Get(7);   // ErrNotFound when missing
//
// Key and item types are fixed at compile time, so a cache can never hold a key or an item of
// another type; look-ups share a lock and do not block one another.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "agentkit/utils/fixed_errors.h"
#include "base/error.h"

namespace agentkit::utils {

template <typename Key, typename Item>
class AgentCache {
 public:
  virtual ~AgentCache() = default;
  // All items in no defined order.
  virtual std::vector<Item> All() const = 0;
  virtual base::Error Delete(const Key& key) = 0;
  virtual base::Result<Item> Get(const Key& key) const = 0;
  // Stores the item, replacing one with the same key.
  virtual base::Error Save(const Key& key, Item item) = 0;
  virtual std::size_t Size() const = 0;
};

template <typename Key, typename Item, typename Hash = std::hash<Key>>
class InMemoryCache final : public AgentCache<Key, Item> {
 public:
  std::vector<Item> All() const override {
    std::shared_lock lock(mu_);
    std::vector<Item> items;
    items.reserve(items_.size());
    for (const auto& entry : items_) items.push_back(entry.second);
    return items;
  }

  base::Error Delete(const Key& key) override {
    std::unique_lock lock(mu_);
    return items_.erase(key) > 0 ? base::Error() : utils::ErrNotFound;
  }

  base::Result<Item> Get(const Key& key) const override {
    std::shared_lock lock(mu_);
    const auto found = items_.find(key);
    if (found == items_.end()) return base::Fail(utils::ErrNotFound);
    return found->second;
  }

  base::Error Save(const Key& key, Item item) override {
    std::unique_lock lock(mu_);
    items_.insert_or_assign(key, std::move(item));
    return base::Error();
  }

  std::size_t Size() const override {
    std::shared_lock lock(mu_);
    return items_.size();
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Item, Hash> items_;
};

template <typename Key, typename Item>
std::shared_ptr<AgentCache<Key, Item>> NewInMemoryCache() {
  return std::make_shared<InMemoryCache<Key, Item>>();
}

}  // namespace agentkit::utils
