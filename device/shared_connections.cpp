// Finding the connection that the devices at one address share.
#include "device/shared_connections.h"

#include <asio/ip/address.hpp>

#include "modbus/address.h"

namespace device {
namespace {

// The address as parsed: an IP literal in its canonical form, with its port; devices of another
// framing at the same address never share a connection with these.
std::string ConnectionKey(const std::string& address, modbus::Framing framing) {
  const std::string framed = framing == modbus::Framing::kRtu ? "rtu " : "";
  const auto parts = modbus::SplitHostPort(address);
  if (!parts) return framed + address;
  asio::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(parts->host, ec);
  const std::string host = ec ? parts->host : ip.to_string();
  return framed + host + " " + std::to_string(parts->port);
}

}  // namespace

std::shared_ptr<modbus::ClientHandler> SharedConnections::Join(
    const modbus::ClientConfig& config, const asio::any_io_executor& executor) {
  std::lock_guard lock(mu_);
  auto& given = handlers_[ConnectionKey(config.address, config.framing)];
  std::erase_if(given, [](const auto& handler) { return handler.expired(); });
  std::shared_ptr<modbus::ClientHandler> joined;
  for (const auto& handler : given) {
    if (auto live = handler.lock()) {
      joined = live->ForUnit(config);
      break;
    }
  }
  if (!joined) joined = std::make_shared<modbus::ClientHandler>(executor, config);
  given.push_back(joined);
  return joined;
}

}  // namespace device
