// Report on change: comparing readings with what was last reported.
#include "device/change_filter.h"

#include <cmath>
#include <type_traits>
#include <variant>

#include "device/item_options.h"

namespace device {
namespace {

using agentkit::values::NativeValue;

// Whether two readings are the same value of the same kind. Readings are numbers, booleans, text
// or bytes; any other kind never counts as the same. NaN is the same as NaN.
bool SameReading(const NativeValue& a, const NativeValue& b) {
  // Must come first: std::get below throws when `b` holds another alternative. Equal numbers of
  // different types therefore count as different here.
  if (a.kind.index() != b.kind.index()) return false;
  return std::visit(
      [&b](const auto& held) {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_floating_point_v<T>) {
          const T other = std::get<T>(b.kind);
          // NaN == NaN is false, so without the second test an item stuck at NaN would be reported
          // every cycle.
          return held == other || (std::isnan(held) && std::isnan(other));
        } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string> ||
                             std::is_same_v<T, agentkit::values::Bytes>) {
          return held == std::get<T>(b.kind);
        } else {
          return false;
        }
      },
      a.kind);
}

// With a deadband of 2 and 10 reported, 12 has not moved and 13 has.
bool Moved(const NativeValue& reported, const NativeValue& read, double deadband) {
  if (SameReading(reported, read)) return false;
  if (deadband <= 0) return true;
  const auto before = AsNumber(reported);
  const auto now = AsNumber(read);
  if (!before || !now) return true;
  // Written as a negated <= so that a change between a number and NaN, whose difference is NaN,
  // counts as moved.
  return !(std::fabs(*now - *before) <= deadband);
}

}  // namespace

bool ChangeFilter::Select(CycleOutcome& cycle, const std::shared_ptr<const ItemMap>& items,
                          const ReportPolicy& policy, Clock::time_point now) {
  if (!policy.onChange) {
    // Leaves nothing behind, so switching the policy on later begins with a full report.
    ForgetValues();
    reportedError_.reset();
    return true;
  }
  // Before the first report reportedError_ is empty, which differs even from an empty error text.
  const bool errorChanged = reportedError_ != cycle.error;
  if (!cycle.reachedDevice) {
    ForgetValues();
    cycle.values.clear();
  } else if (!lastFull_ || now - *lastFull_ >= policy.every || items != items_) {
    reported_.clear();
    for (const auto& delta : cycle.values) reported_.insert_or_assign(delta.name, delta.value);
    lastFull_ = now;
    // Items are compared by pointer; holding the old map keeps its address from being reused by a
    // new one.
    items_ = items;
    reportedError_ = cycle.error;
    return true;
  } else {
    for (const std::string& name : cycle.failedItems) reported_.erase(name);
    // KeepChanged has to stay on the left: it also filters cycle.values, which a changed error
    // would otherwise skip.
    if (!KeepChanged(cycle.values, *items) && !errorChanged) return false;
  }
  if (cycle.values.empty() && !errorChanged) return false;
  reportedError_ = cycle.error;
  return true;
}

// True when any value is left.
bool ChangeFilter::KeepChanged(std::vector<agentkit::values::PropertyDelta>& values,
                               const ItemMap& items) {
  std::erase_if(values, [&](const agentkit::values::PropertyDelta& delta) {
    const auto item = items.find(delta.name);
    const double deadband = item != items.end() ? item->second.Options().deadband : 0;
    const auto reported = reported_.find(delta.name);
    if (reported != reported_.end() && !Moved(reported->second, delta.value, deadband)) {
      return true;
    }
    // Only reported values become the new reference, so slow drift adds up: 10, 12, 13 reports 13.
    reported_.insert_or_assign(delta.name, delta.value);
    return false;
  });
  return !values.empty();
}

// Keeps reportedError_, so a connection that stays down with the same error sends it once.
void ChangeFilter::ForgetValues() {
  reported_.clear();
  lastFull_.reset();
  items_.reset();
}

}  // namespace device
