// ServiceSink: the devices' reports, carried onto the gateway service of the current link.
//
//   auto sink = std::make_shared<ServiceSink>(service);
//   auto plc = factory(7, sink, ctx);          // the device reports through the service
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "agentkit/service.h"
#include "device/sink.h"

namespace agent {

class ServiceSink final : public device::DeviceSink {
 public:
  explicit ServiceSink(std::shared_ptr<agentkit::Service> service);

  void ReportValues(std::uint64_t thingId, std::vector<agentkit::values::PropertyDelta> values,
                    std::function<void()> answered) override;
  void ConfirmWrite(std::uint64_t thingId,
                    std::vector<agentkit::values::PropertyDelta> values) override;
  void ReportState(std::uint64_t thingId, const agentkit::values::ThingStatus& status,
                   const std::string& reason) override;
  void AnnounceReadOnly(std::uint64_t thingId, const std::string& name) override;
  bool Congested() const override { return service_->Congested(); }
  void WhenRoom(std::function<bool()> wake) override { service_->WhenRoom(std::move(wake)); }

 private:
  const std::shared_ptr<agentkit::Service> service_;
};

}  // namespace agent
