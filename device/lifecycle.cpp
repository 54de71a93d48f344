// The device's life on its connection: the connect and disconnect actions, reconnecting, and
// closing for good, with the states and answers each gives.
#include "agentkit/logging/log.h"
#include "device/modbus_device.h"
#include "device/voice.h"

namespace device {

using base::Error;
namespace logging = agentkit::logging;
namespace values = agentkit::values;

// Rejected while already polling, with nothing changed. Otherwise the failure is both reported as
// an error status and returned.
ActionOutcome ModbusDevice::Connect() {
  logging::Debug("Connecting device", {{"thing-id", thingId_}});
  if (IsPolling()) {
    logging::Debug(kAlreadyConnected, {{"thing-id", thingId_}});
    return {ActionStatus::Rejected, kAlreadyConnected, Error()};
  }
  // Set before the attempt and not undone, so auto-reconnect stays on when the attempt below
  // fails.
  SetAutoReconnect(true);
  Error failure;
  // One recorded item issue is enough to fail here, before the connection is touched.
  if (Error issues = items_->AllIssues()) {
    failure = UnableToConnect(issues);
  } else {
    failure = Reconnect();
  }
  if (failure) {
    reporter_->Report(values::StatusError, failure.Text());
    return {ActionStatus::Failure, failure.Text(), failure};
  }
  return {ActionStatus::Success, kDeviceConnected, Error()};
}

ActionOutcome ModbusDevice::Disconnect() {
  logging::Debug("Disconnecting device", {{"thing-id", thingId_}});
  if (!IsPolling()) {
    logging::Debug(kAlreadyDisconnected, {{"thing-id", thingId_}});
    return {ActionStatus::Rejected, kAlreadyDisconnected, Error()};
  }
  // Stays off even when the close below fails.
  SetAutoReconnect(false);
  const Error failure = connection_.Close();
  if (failure) reporter_->Report(values::StatusError, failure.Text());
  // Runs after a failed close too, and only once that failure has been reported.
  reporter_->RearmOnline();
  if (failure) return {ActionStatus::Failure, failure.Text(), failure};
  return {ActionStatus::Success, kDeviceDisconnected, Error()};
}

// Unlike Disconnect, this reports nothing and leaves the auto-reconnect flag as it is.
Error ModbusDevice::Close() { return connection_.Close(); }

// Closes first and reads the settings anew for each attempt. A failed close stops it before that;
// settings that give an error leave the connection closed.
Error ModbusDevice::Reconnect() {
  if (Error err = connection_.Close()) return err;
  const auto settings = settings_->Connection();
  if (!settings) return settings.error();
  return connection_.Open(*settings, {thingId_, items_, settings_, reporter_, sink_, metrics_},
                          ctx_);
}

bool ModbusDevice::IsPolling() const { return connection_.IsPolling(); }

bool ModbusDevice::AutoReconnect() const {
  std::lock_guard lock(mu_);
  return autoReconnect_;
}

void ModbusDevice::SetAutoReconnect(bool enable) {
  std::lock_guard lock(mu_);
  autoReconnect_ = enable;
}

}  // namespace device
