// FakeDevice: the one fake of the Device interface, for tests of what drives a device.
//
//   auto device = std::make_shared<device::testing::FakeDevice>(7, service);
//   device->connectError = base::Error::New("refused");
//   EXPECT_THAT(device->calls, ElementsAre("Disconnect", "Connect"));
#pragma once

#include <google/protobuf/struct.pb.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agentkit/service.h"
#include "agentkit/utils/errors.h"
#include "agentkit/utils/fixed_errors.h"
#include "device/device.h"

namespace device::testing {

using base::Error;

// A scripted device that records the operations called on it. Its state reports go to the
// service it was given, as a real device's do.
class FakeDevice final : public device::Device {
 public:
  FakeDevice(std::uint64_t thingId, std::shared_ptr<agentkit::Service> service)
      : thingId_(thingId), service_(std::move(service)) {}

  std::vector<std::string> calls;
  bool polling = false;
  bool autoReconnect = false;
  bool reconnectNeeded = true;
  base::Error connectError, disconnectError, writeError, saveConfigError;
  // What a successful write reports as stored.
  agentkit::values::NativeValue stored;
  std::map<std::string, base::Error> propertyErrors;
  // Properties that are saved as read-only.
  std::set<std::string> readOnly;
  std::map<std::string, base::Error> issues;

  void AddIssue(const std::string& name, const Error& err) override { issues[name] = err; }
  void RemoveIssue(const std::string& name) override { issues.erase(name); }
  base::Error AllIssues() const override {
    auto all = agentkit::utils::NewMultiError();
    for (const auto& [name, err] : issues) all->Append(err);
    return all->Return();
  }
  bool AutoReconnect() const override { return autoReconnect; }
  void EnableAutoReconnect(bool enable) override {
    autoReconnect = enable;
    calls.push_back(enable ? "EnableAutoReconnect" : "DisableAutoReconnect");
  }
  base::Result<google::protobuf::Struct> ConfigurationValue() const override {
    return base::Fail(agentkit::utils::ErrConfigNotFound);
  }
  base::Result<bool> SaveConfiguration(const google::protobuf::Struct&) override {
    calls.push_back("SaveConfiguration");
    if (saveConfigError) return base::Fail(saveConfigError);
    return reconnectNeeded;
  }
  base::Error Connect() override {
    calls.push_back("Connect");
    if (!connectError) polling = true;
    return connectError;
  }
  base::Error Disconnect() override {
    calls.push_back("Disconnect");
    if (!disconnectError) polling = false;
    return disconnectError;
  }
  bool IsPolling() const override { return polling; }
  void ResetDoOnce() override { calls.push_back("ResetDoOnce"); }
  base::Result<bool> SaveProperty(const ItemDefinition& item) override {
    const auto found = propertyErrors.find(item.name);
    if (found != propertyErrors.end()) return base::Fail(found->second);
    return readOnly.contains(item.name);
  }
  base::Error DeleteProperty(const std::string& name) override {
    calls.push_back("DeleteProperty:" + name);
    return Error::Format("item {} does not exist", name);
  }
  base::Result<agentkit::values::NativeValue> WriteProperty(const WriteRequest& write) override {
    calls.push_back("WriteProperty:" + write.name);
    if (writeError) return base::Fail(writeError);
    return stored;
  }
  void ReportState(const std::string& status, const std::string& reason) override {
    service_->UpdateThingState(thingId_, status, {agentkit::values::WithReason("{}", reason)});
  }
  bool UpdateAttributes(const google::protobuf::Struct&) override {
    calls.push_back("UpdateAttributes");
    return true;
  }
  std::uint64_t ThingId() const override { return thingId_; }

 private:
  std::uint64_t thingId_;
  std::shared_ptr<agentkit::Service> service_;
};

}  // namespace device::testing
