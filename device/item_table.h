// ItemTable: a device's items and the issues of the properties it could not accept. Readers take
// a snapshot that later changes do not touch, so a polling cycle reads the device holding no lock
// and copying nothing.
//
//   ItemTable table;
//   auto saved = table.Save("AO:0", DataType::Uint16);   // {item, true}: added
//   std::shared_ptr<const ItemMap> items = table.Snapshot();
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "device/item.h"

namespace device {

using ItemMap = std::map<std::string, Item>;

class ItemTable {
 public:
  // The item of `name` for `type` and `options`: the stored one when it has both, otherwise a new
  // one that replaces it. True when the name is new or its type changed: an item of the same type
  // with other options is the same property. A name or type that makes no item gives NewItem's
  // error.
  // `addressBase` as NewItem takes it.
  base::Result<std::pair<Item, bool>> Save(const std::string& name, agentkit::values::DataType type,
                                           const ItemOptions& options = {},
                                           std::uint8_t addressBase = 0);
  // Makes every item again for names counted from `addressBase`; those it refuses are removed
  // and returned with their refusals.
  std::vector<std::pair<std::string, base::Error>> Rebase(std::uint8_t addressBase);
  std::optional<Item> Find(const std::string& name) const;
  // False when there was no such item.
  bool Delete(const std::string& name);
  std::shared_ptr<const ItemMap> Snapshot() const;

  void AddIssue(const std::string& name, const base::Error& err);
  void RemoveIssue(const std::string& name);
  // Success without issues; otherwise one aggregated error.
  base::Error AllIssues() const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const ItemMap> items_ = std::make_shared<const ItemMap>();
  std::map<std::string, base::Error> issues_;
};

}  // namespace device
