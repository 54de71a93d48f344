// SharedConnections: the Modbus TCP connections that devices at one address share, as the devices
// behind a serial gateway do. A device joins with its unit id and gets its own handler on the
// connection; the connection opens with the first device's connect and closes when the last
// device's handler is gone.
//
//   auto shared = std::make_shared<SharedConnections>();
//   auto client = shared->Join("10.0.0.5:502", config, executor);   // config.unitId: this device's
#pragma once

#include <asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modbus/client.h"

namespace device {

class SharedConnections {
 public:
  // A handler for `config.unitId` on the connection to `config.address` (host and port compared
  // as parsed, so "[::1]:502" and "[0::1]:502" meet), made on `executor` when no device holds one.
  std::shared_ptr<modbus::ClientHandler> Join(const modbus::ClientConfig& config,
                                              const asio::any_io_executor& executor);

 private:
  std::mutex mu_;
  // Every handler given out per address; any live one leads to the connection.
  std::map<std::string, std::vector<std::weak_ptr<modbus::ClientHandler>>> handlers_;
};

}  // namespace device
