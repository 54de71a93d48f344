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

#include "agentkit/constants/error.h"
#include "agentkit/constants/errors.h"

namespace agentkit::basecache {

template <typename Key, typename Item>
class AgentCache {
 public:
  virtual ~AgentCache() = default;
  // All items in no defined order.
  virtual std::vector<Item> All() const = 0;
  virtual Error Clean() = 0;
  virtual bool Contains(const Key& key) const = 0;
  virtual Error Delete(const Key& key) = 0;
  virtual Result<Item> Get(const Key& key) const = 0;
  // The types are fixed when the cache is created: always ErrCacheAlreadyInitialized.
  virtual Error InitCache() = 0;
  // Stores the item, replacing one with the same key.
  virtual Error Save(const Key& key, Item item) = 0;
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

  Error Clean() override {
    std::unique_lock lock(mu_);
    items_.clear();
    return Error();
  }

  bool Contains(const Key& key) const override {
    std::shared_lock lock(mu_);
    return items_.contains(key);
  }

  Error Delete(const Key& key) override {
    std::unique_lock lock(mu_);
    return items_.erase(key) > 0 ? Error() : constants::ErrNotFound;
  }

  Result<Item> Get(const Key& key) const override {
    std::shared_lock lock(mu_);
    const auto found = items_.find(key);
    if (found == items_.end()) return Fail(constants::ErrNotFound);
    return found->second;
  }

  Error InitCache() override { return constants::ErrCacheAlreadyInitialized; }

  Error Save(const Key& key, Item item) override {
    std::unique_lock lock(mu_);
    items_.insert_or_assign(key, std::move(item));
    return Error();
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

}  // namespace agentkit::basecache
