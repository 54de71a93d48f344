// The devices' reports as gateway service calls: updates, write confirmations, thing states, and
// the command request that tells the gateway a property only reads.
#include "agent/service_sink.h"

#include "agentkit/values/command_builder.h"
#include "agentkit/values/struct_builder.h"
#include "gateway/gateway.pb.h"

namespace agent {

namespace values = agentkit::values;

namespace {
// How long a property waits for the gateway to take note that it is read-only.
constexpr auto kReadOnlyRequestTimeout = std::chrono::seconds(5);
}  // namespace

ServiceSink::ServiceSink(std::shared_ptr<agentkit::Service> service)
    : service_(std::move(service)) {}

void ServiceSink::ReportValues(std::uint64_t thingId, std::vector<values::PropertyDelta> deltas,
                               std::function<void()> answered) {
  service_->UpdatePropertyValue(thingId, std::move(deltas))->WhenDone(std::move(answered));
}

void ServiceSink::ConfirmWrite(std::uint64_t thingId, std::vector<values::PropertyDelta> deltas) {
  (void)service_->ConfirmPropertyWrite(thingId, std::move(deltas));
}

void ServiceSink::ReportState(std::uint64_t thingId, const values::ThingStatus& status,
                              const std::string& reason) {
  (void)service_->UpdateThingState(thingId, status, {values::WithReason("{}", reason)});
}

// A failed request fails only itself: nothing here depends on the gateway's answer.
void ServiceSink::AnnounceReadOnly(std::uint64_t thingId, const std::string& name) {
  const auto readOnly = values::StructBuilder().AddKeyValue("readOnly", true).Get();
  const auto request =
      values::CommandBuilder()
          .CreateCommand(thingId, name, gateway::CommandRequest::UPDATE_PROPERTY, readOnly.get())
          .Get();
  (void)service_->SynchronousRequestCommand(*request, kReadOnlyRequestTimeout);
}

}  // namespace agent
