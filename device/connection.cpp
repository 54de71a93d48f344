// Opening and closing a device's client and polling task.
#include "device/connection.h"

#include "modbus/client.h"

namespace device {

using base::Error;

DeviceConnection::DeviceConnection(asio::any_io_executor executor, ClientTimeouts timeouts,
                                   std::shared_ptr<SharedConnections> connections)
    : executor_(std::move(executor)), timeouts_(timeouts), connections_(std::move(connections)) {}

DeviceConnection::~DeviceConnection() = default;

Error DeviceConnection::Open(const ConnectionSettings& settings, PolledDevice device,
                             const base::Context& ctx) {
  const modbus::ClientConfig config{settings.address,
                                    settings.unitId,
                                    settings.timing.responseTimeout.value_or(timeouts_.response),
                                    timeouts_.idle,
                                    settings.timing.pauseAfterConnect,
                                    settings.timing.pauseBetweenRequests,
                                    settings.framing};
  auto client = settings.shared ? connections_->Join(config, executor_)
                                : std::make_shared<modbus::ClientHandler>(executor_, config);
  // A device that did not connect keeps no handler: on a shared connection its pauses and its
  // place among the units are no one's concern until it connects. With reconnectEvery it keeps
  // trying, as a device that gave up does: its polling redials every reconnectEvery.
  Error failure = client->RunSync(ctx, client->Connect());
  if (failure && !device.settings->Current()->reconnectEvery) return failure;
  const auto begin = failure ? CyclePolicy::Begin::Retrying : CyclePolicy::Begin::Polling;
  Keep(client, PollingTask::Start(std::move(device), client, ctx, begin));
  return failure;
}

void DeviceConnection::Keep(std::shared_ptr<modbus::ClientHandler> client,
                            std::shared_ptr<PollingRun> polling) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
  polling_ = std::move(polling);
}

Error DeviceConnection::Close() {
  std::shared_ptr<PollingRun> polling;
  {
    std::lock_guard lock(mu_);
    polling = polling_;
  }
  if (polling) {
    polling->cancel();
    polling->done.wait();
    std::lock_guard lock(mu_);
    polling_.reset();
  }
  std::shared_ptr<modbus::ClientHandler> client;
  {
    std::lock_guard lock(mu_);
    client = std::move(client_);
  }
  if (!client) return Error();
  // Not bound to the agent's context: at shutdown it has ended, and the socket must still close.
  return client->RunSync(base::Context::Background(), client->Close());
}

bool DeviceConnection::IsPolling() const {
  std::lock_guard lock(mu_);
  return polling_ != nullptr;
}

std::shared_ptr<modbus::ClientHandler> DeviceConnection::Client() const {
  std::lock_guard lock(mu_);
  return client_;
}

}  // namespace device
