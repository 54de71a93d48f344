// FakeSink: the one fake of DeviceSink, for tests of what a device reports. Every report is kept
// in order, its values as the protocol values the gateway would receive. Updates are answered at
// once, unless the sink holds the answers, as a slow gateway would.
//
//   auto sink = std::make_shared<device::testing::FakeSink>();
//   auto plc = NewDevice(7, sink, ctx, executor);
//   ASSERT_TRUE(WaitUntil([&] { return !sink->Updates().empty(); }));
#pragma once

#include <google/protobuf/struct.pb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/values/to_value.h"
#include "device/sink.h"

namespace device::testing {

class FakeSink final : public DeviceSink {
 public:
  struct State {
    std::uint64_t thing;
    std::string status;
    std::string reason;
  };
  struct Values {
    std::uint64_t thing;
    std::vector<std::pair<std::string, google::protobuf::Value>> deltas;
  };
  struct Announcement {
    std::uint64_t thing;
    std::string name;
    friend bool operator==(const Announcement&, const Announcement&) = default;
  };

  std::vector<State> States() const { return Copy(states_); }
  // The cycles' value updates.
  std::vector<Values> Updates() const { return Copy(updates_); }
  // The write confirmations.
  std::vector<Values> Confirmations() const { return Copy(confirmations_); }
  // The properties announced as read-only.
  std::vector<Announcement> Announcements() const { return Copy(announcements_); }

  // From now on, updates wait unanswered until AnswerHeld.
  void HoldAnswers() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Answers the updates held so far, and answers later ones at once.
  void AnswerHeld() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mu_);
      holding_ = false;
      held.swap(held_);
    }
    for (auto& answer : held) answer();
  }

  // Congested, the sink keeps the devices' wake-ups; no longer congested, it runs them.
  void SetCongested(bool congested) {
    std::vector<std::function<bool()>> wakes;
    {
      std::lock_guard lock(mu_);
      congested_ = congested;
      if (!congested) wakes.swap(wakes_);
    }
    for (auto& wake : wakes) wake();
  }
  // No longer congested, with the wake-ups kept and not run: as a link whose turns went to
  // devices that then sent nothing, so that no call is left to end and wake the rest.
  void EndCongestionWithoutWaking() { congested_ = false; }
  bool Congested() const override { return congested_; }
  void WhenRoom(std::function<bool()> wake) override {
    {
      std::lock_guard lock(mu_);
      if (congested_) {
        wakes_.push_back(std::move(wake));
        return;
      }
    }
    wake();
  }
  // The wake-ups left while congested and not run yet.
  std::size_t WakeUpsKept() const {
    std::lock_guard lock(mu_);
    return wakes_.size();
  }

  void ReportValues(std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> values,
                    std::function<void()> answered) override {
    {
      std::lock_guard lock(mu_);
      updates_.push_back(Converted(thingId, values));
      if (holding_) {
        held_.push_back(std::move(answered));
        return;
      }
    }
    answered();
  }
  void ConfirmWrite(std::uint64_t thingId,
                    std::vector<agentkit::values::PropertyDelta> values) override {
    Keep(confirmations_, Converted(thingId, values));
  }
  void ReportState(std::uint64_t thingId, const agentkit::values::ThingStatus& status,
                   const std::string& reason) override {
    Keep(states_, State{thingId, status, reason});
  }
  void AnnounceReadOnly(std::uint64_t thingId, const std::string& name) override {
    Keep(announcements_, Announcement{thingId, name});
  }

 private:
  static Values Converted(std::uint64_t thingId,
                          const std::vector<agentkit::values::PropertyDelta>& deltas) {
    Values values{thingId, {}};
    for (const auto& delta : deltas) {
      auto value = agentkit::values::ToValue(delta.value);
      values.deltas.emplace_back(delta.name, value ? *value : google::protobuf::Value());
    }
    return values;
  }
  template <typename T>
  void Keep(std::vector<T>& list, T item) {
    std::lock_guard lock(mu_);
    list.push_back(std::move(item));
  }
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& list) const {
    std::lock_guard lock(mu_);
    return list;
  }

  std::atomic<bool> congested_ = false;
  mutable std::mutex mu_;
  std::vector<State> states_;
  std::vector<Values> updates_;
  std::vector<Values> confirmations_;
  std::vector<Announcement> announcements_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<std::function<bool()>> wakes_;
};

}  // namespace device::testing
