// Fuzzes the agent's command handling: each input is the command stream of one gateway link,
// dispatched by the link's own code to a fresh agent, whose devices are the real ones except
// that they never dial. Debug logging is on, so that every record's fields are formatted too.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agent/agent.h"
#include "agentkit/link/client.h"
#include "agentkit/logging/log.h"
#include "agentkit/testing/fake_service.h"
#include "command_stream.pb.h"
#include "device/io_pool.h"
#include "device/modbus_device.h"
#include "fuzz/fuzz_check.h"
#include "gateway/gateway.pb.h"

namespace {

using base::Error;

const Error ErrNotDialled = Error::New("fuzzing: devices are never dialled");

// A real device whose dial fails at once, as if the device could not be reached: the fuzzer must
// neither contact the addresses it invents nor wait for them.
class UndialledDevice final : public device::Device {
 public:
  explicit UndialledDevice(std::shared_ptr<device::ModbusDevice> device)
      : device_(std::move(device)) {}

  std::uint64_t ThingId() const override { return device_->ThingId(); }
  void Register() override { device_->Register(); }
  Error Configure(const google::protobuf::Struct* configuration, bool gatewayReady) override {
    return device_->Configure(configuration, gatewayReady);
  }
  Error Define(const device::ItemDefinition& item) override { return device_->Define(item); }
  void Delete(const std::string& name) override { device_->Delete(name); }
  Error Write(const device::WriteRequest& write) override { return device_->Write(write); }
  // Never reaches the device, so it never connects: neither here nor on a new configuration,
  // which reconnects only a device whose connect action succeeded.
  device::ActionOutcome Connect() override {
    return {device::ActionStatus::Failure, ErrNotDialled.Text(), ErrNotDialled};
  }
  device::ActionOutcome Disconnect() override { return device_->Disconnect(); }
  Error Close() override { return device_->Close(); }

 private:
  const std::shared_ptr<device::ModbusDevice> device_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  agentkit::config::Config config;
  config.token = "fuzz";
  config.gateway = "127.0.0.1:9090";
  config.debug = true;
  agentkit::logging::CreateLogger(config, [](std::string_view /*line*/) {});
  google::protobuf::SetLogHandler(nullptr);  // parse failures are expected, not news
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // One pool for the whole run: its threads outlive the iterations, not their work.
  static device::IoPool pool;
  fuzz::CommandStream stream;
  if (!stream.ParseFromArray(data, static_cast<int>(size))) return 0;

  const auto service = std::make_shared<agentkit::testing::FakeService>();
  const auto agent =
      agent::NewModbusAgent([](std::uint64_t thingId, std::shared_ptr<device::DeviceSink> sink,
                               const base::Context& ctx) -> std::shared_ptr<device::Device> {
        return std::make_shared<UndialledDevice>(
            device::NewDevice(thingId, std::move(sink), ctx, pool.Executor()));
      });
  FUZZ_CHECK(!agent->Initialize(base::Context::Background(), service));
  {
    // No channel: dispatching commands never calls the gateway, and no stream needs timers.
    agentkit::link::GrpcClient link({}, agent, nullptr,
                                    [](auto, auto) { return std::shared_ptr<void>(); });
    for (const gateway::AgentCommand& command : stream.commands()) {
      const Error err = link.HandleCommand(command);
      FUZZ_CHECK(!err || !err.Text().empty());
    }
  }
  (void)agent->Close();
  return 0;
}
