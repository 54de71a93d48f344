// ChangeFilter: what a polling cycle reports when its device reports on change. A value goes when
// it moved from the value last reported for it (a number by more than its item's deadband, any
// other value on any change), every value at least once per reportEvery, and nothing from a
// cycle that changed nothing. A device without the policy reports every value of every cycle.
//
//   ChangeFilter filter;
//   if (filter.Select(cycle, *items, settings.Reporting(), Clock::now())) Send(cycle.values);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/values/property_delta.h"
#include "device/settings_snapshot.h"
#include "device/item_table.h"

namespace device {

// What one cycle read, as the filter sees it.
struct CycleOutcome {
  std::vector<agentkit::values::PropertyDelta> values;
  // Properties whose read failed while the device answered.
  std::vector<std::string> failedItems;
  // False when the connection failed before the device answered.
  bool reachedDevice = true;
  // The polling status's error text, empty without one.
  std::string error;
};

class ChangeFilter {
 public:
  using Clock = std::chrono::steady_clock;

  // Leaves in `cycle.values` the values to report, in their order; false when nothing is to be
  // sent, not even the polling status. The status goes whenever values do, and on its own when
  // its error changed. A cycle that did not reach the device reports no value and starts over:
  // the next one that does reports every value.
  bool Select(CycleOutcome& cycle, const std::shared_ptr<const ItemMap>& items,
              const ReportPolicy& policy, Clock::time_point now);

 private:
  bool KeepChanged(std::vector<agentkit::values::PropertyDelta>& values, const ItemMap& items);
  // The next cycle that reaches the device reports every value.
  void ForgetValues();

  std::map<std::string, agentkit::values::NativeValue> reported_;
  std::optional<Clock::time_point> lastFull_;
  std::optional<std::string> reportedError_;
  // The items the reported values were read as: a changed property starts over.
  std::shared_ptr<const ItemMap> items_;
};

}  // namespace device
