// A recording agent for tests of the command stream: every handler call is logged as
// "Handler:thing[:name]", and handlers fail or throw where a test says so.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/base_agent.h"
#include "gateway/gateway.pb.h"

namespace agentkit::link::testing {

class FakeAgent final : public agentkit::BaseAgent {
 public:
  // Decides the result of a handler call from its log entry; may throw.
  std::function<base::Error(const std::string& call)> outcome = [](const std::string&) {
    return base::Error();
  };

  base::Error Close() override { return Record("Close"); }
  base::Error HandleAction(const gateway::Action& m) override { return Record("Action", m.id()); }
  base::Error HandleComState(const gateway::ComState& m) override {
    return Record("ComState:" + gateway::ComState::ComStatus_Name(m.status()));
  }
  base::Error HandleConfiguration(const gateway::Config& m) override {
    return Record("Config", m.id());
  }
  base::Error HandleDelete(const gateway::Delete& m) override { return Record("Delete", m.id()); }
  base::Error HandleProperty(const gateway::Property& m) override {
    return Record("Property", m.id());
  }
  base::Error HandleThing(const gateway::Thing& m) override { return Record("Thing", m.id()); }
  base::Error HandleWrite(const gateway::Write& m) override { return Record("Write", m.id()); }
  base::Error Initialize(const base::Context&, std::shared_ptr<agentkit::Service>) override {
    return Record("Initialize");
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `count` calls were made; returns them.
  std::vector<std::string> WaitForCalls(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    return calls_;
  }

 private:
  base::Error Record(const std::string& what, const api::ID& id) {
    std::string call = what + ":" + std::to_string(id.thingid());
    if (!id.name().empty()) call += ":" + id.name();
    return Record(call);
  }
  base::Error Record(const std::string& call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
    }
    changed_.notify_all();
    return outcome(call);
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace agentkit::link::testing
