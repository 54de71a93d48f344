// FakeDevice: the one fake of the Device interface, for tests of what hands commands to devices.
//
//   auto device = std::make_shared<device::testing::FakeDevice>(7);
//   device->connect = {ActionStatus::Failure, "refused", base::Error::New("refused")};
//   EXPECT_THAT(device->calls, ElementsAre("Register", "Configure ready"));
#pragma once

#include <google/protobuf/struct.pb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "device/device.h"

namespace device::testing {

// A scripted device that records the commands handed to it and what came with them.
class FakeDevice final : public device::Device {
 public:
  explicit FakeDevice(std::uint64_t thingId) : thingId_(thingId) {}

  std::vector<std::string> calls;
  // What the commands answer.
  base::Error configureError, defineError, writeError, closeError;
  ActionOutcome connect{ActionStatus::Success, "Device connected", {}};
  ActionOutcome disconnect{ActionStatus::Success, "Device disconnected", {}};
  // What came with the last commands of their kind.
  std::vector<std::string> configuredKeys;
  agentkit::values::DataType definedType = agentkit::values::DataType::Nil;
  std::vector<std::string> definedFields;  // of "attributes", "minimum", "maximum"
  std::string writtenValue;                // as protocol text; empty for a write without a value

  std::uint64_t ThingId() const override { return thingId_; }
  void Register() override { calls.push_back("Register"); }
  base::Error Configure(const google::protobuf::Struct* configuration, bool gatewayReady) override {
    calls.push_back(std::string(configuration ? "Configure" : "Configure none") +
                    (gatewayReady ? " ready" : ""));
    configuredKeys.clear();
    if (configuration) {
      for (const auto& [key, value] : configuration->fields()) configuredKeys.push_back(key);
    }
    return configureError;
  }
  base::Error Define(const ItemDefinition& item) override {
    calls.push_back("Define:" + item.name);
    definedType = item.type;
    definedFields.clear();
    if (item.fields.attributes) definedFields.push_back("attributes");
    if (item.fields.minimum) definedFields.push_back("minimum");
    if (item.fields.maximum) definedFields.push_back("maximum");
    return defineError;
  }
  void Delete(const std::string& name) override { calls.push_back("Delete:" + name); }
  base::Error Write(const WriteRequest& write) override {
    calls.push_back("Write:" + write.name);
    writtenValue = write.value ? write.value->ShortDebugString() : "";
    return writeError;
  }
  ActionOutcome Connect() override {
    calls.push_back("Connect");
    return connect;
  }
  ActionOutcome Disconnect() override {
    calls.push_back("Disconnect");
    return disconnect;
  }
  base::Error Close() override {
    calls.push_back("Close");
    return closeError;
  }

 private:
  const std::uint64_t thingId_;
};

}  // namespace device::testing
