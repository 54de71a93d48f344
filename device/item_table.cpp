// The item table: copy on write for the items, a plain map for the issues.
#include "device/item_table.h"

#include <mutex>
#include <vector>

#include "agentkit/utils/errors.h"

namespace device {

// The flag returned is true when the name is new or its type changed, and false when the item is
// unchanged or only its options or location differ.
base::Result<std::pair<Item, bool>> ItemTable::Save(const std::string& name,
                                                    agentkit::values::DataType type,
                                                    const ItemOptions& options,
                                                    std::uint8_t addressBase) {
  // Parsing needs no shared state, so it runs before the lock is taken, and a refused name leaves
  // the table as it was.
  auto item = NewItem(name, type, options, addressBase);
  if (!item) return base::Fail(item.error());
  std::unique_lock lock(mu_);
  const auto existing = items_->find(name);
  // The location is the name, so an item of the same type is the same property; only its options
  // may change, and an unchanged item stays as it is.
  const bool sameType = existing != items_->end() && existing->second.DType() == type;
  // The same name can mean another location once the address base changes: "AO:5" starts at 5 with
  // base 0 and at 4 with base 1.
  if (sameType && existing->second.Options() == options &&
      existing->second.Location() == item->Location()) {
    return std::make_pair(existing->second, false);
  }
  // Holders of a snapshot read the old map without the lock, so the change goes into a copy and
  // the pointer is swapped.
  auto next = std::make_shared<ItemMap>(*items_);
  next->insert_or_assign(name, *item);
  items_ = std::move(next);
  return std::make_pair(*item, !sameType);
}

std::vector<std::pair<std::string, base::Error>> ItemTable::Rebase(std::uint8_t addressBase) {
  std::vector<std::pair<std::string, base::Error>> refused;
  std::unique_lock lock(mu_);
  auto next = std::make_shared<ItemMap>();
  for (const auto& [name, item] : *items_) {
    // Built from the name, not from the stored location, so repeated calls never shift an address
    // twice.
    auto made = NewItem(name, item.DType(), item.Options(), addressBase);
    if (made) {
      next->emplace(name, std::move(*made));
    } else {
      // A refused item leaves the table: "AO:0" cannot exist with base 1.
      refused.emplace_back(name, made.error());
    }
  }
  items_ = std::move(next);
  return refused;
}

std::optional<Item> ItemTable::Find(const std::string& name) const {
  std::shared_lock lock(mu_);
  const auto found = items_->find(name);
  if (found == items_->end()) return std::nullopt;
  return found->second;
}

bool ItemTable::Delete(const std::string& name) {
  std::unique_lock lock(mu_);
  // Checked first so that an unknown name costs no copy of the map.
  if (!items_->contains(name)) return false;
  auto next = std::make_shared<ItemMap>(*items_);
  next->erase(name);
  items_ = std::move(next);
  return true;
}

std::shared_ptr<const ItemMap> ItemTable::Snapshot() const {
  std::shared_lock lock(mu_);
  return items_;
}

void ItemTable::AddIssue(const std::string& name, const base::Error& err) {
  std::unique_lock lock(mu_);
  issues_[name] = err;
}

void ItemTable::RemoveIssue(const std::string& name) {
  std::unique_lock lock(mu_);
  issues_.erase(name);
}

base::Error ItemTable::AllIssues() const {
  // Errors are copied under the lock and joined after it is released, which keeps writers waiting
  // less.
  std::vector<base::Error> copied;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, err] : issues_) copied.push_back(err);
  }
  auto issues = agentkit::utils::NewMultiError();
  for (const auto& err : copied) issues->Append(err);
  return issues->Return();
}

}  // namespace device
