// DeviceConnection: a device's Modbus client and, while it is open, the polling task that reads
// through it. It only opens and closes them; what the device reports about either is the device's.
//
//   DeviceConnection connection(executor, {}, shared);
//   if (Error err = connection.Open(*settings.Connection(), polled, ctx)) ...;
//   connection.Client()->RunSync(ctx, ...);         // a write while open
//   connection.Close();                             // polling reported "offline" and ended
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "device/settings_snapshot.h"
#include "device/polling_task.h"
#include "device/shared_connections.h"

namespace modbus {
class ClientHandler;
}

namespace device {

// Timeouts of the device's Modbus client; tests shorten them.
struct ClientTimeouts {
  std::chrono::milliseconds response{std::chrono::seconds(10)};
  std::chrono::milliseconds idle{std::chrono::seconds(60)};
};

class DeviceConnection {
 public:
  DeviceConnection(asio::any_io_executor executor, ClientTimeouts timeouts,
                   std::shared_ptr<SharedConnections> connections);
  ~DeviceConnection();
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  // Connects a client for `settings` (joining the shared connection when they say so) and starts
  // polling `device` on it. Callers close first. A connect that fails returns its error; with
  // reconnectEvery the device polls all the same, trying again every reconnectEvery.
  base::Error Open(const ConnectionSettings& settings, PolledDevice device,
                   const base::Context& ctx);
  // Stops polling, if it runs, and closes the client; a connection shared with other devices
  // stays open for them.
  base::Error Close();
  // True from a successful Open (or one retrying every reconnectEvery) until Close, also after
  // polling gave up on its own.
  bool IsPolling() const;
  // The client from a successful Open (or one retrying) until Close; null otherwise.
  std::shared_ptr<modbus::ClientHandler> Client() const;

 private:
  void Keep(std::shared_ptr<modbus::ClientHandler> client, std::shared_ptr<PollingRun> polling);

  const asio::any_io_executor executor_;
  const ClientTimeouts timeouts_;
  // Where the device finds the connection it shares, when its settings say so.
  const std::shared_ptr<SharedConnections> connections_;

  // Guards the fields below; held for field access only, never across I/O.
  mutable std::mutex mu_;
  std::shared_ptr<modbus::ClientHandler> client_;
  std::shared_ptr<PollingRun> polling_;
};

}  // namespace device
