// SimulatedDevice: a Modbus TCP server on loopback with its own thread, for tests of the code
// above this layer.
//
//   SimulatedDevice plc;                                  // any unit id, full-size tables
//   plc.registers->Set(Table::kHoldingRegisters, 0, 42);
//   config["address"] = plc.Address();                   // "127.0.0.1:<port>"
#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "modbus/server.h"

namespace modbus {

class SimulatedDevice {
 public:
  // Without `units`, every unit id reads and writes `registers`. `config` gives the framing and
  // whether answers are given concurrently; its maps are these.
  explicit SimulatedDevice(std::map<std::uint8_t, std::shared_ptr<RegisterMap>> units = {},
                           RegisterMapSizes sizes = {}, ServerConfig config = {})
      : registers(std::make_shared<RegisterMap>(sizes)), work_(asio::make_work_guard(io_)) {
    config.units = std::move(units);
    if (config.units.empty()) config.anyUnit = registers;
    config.recordRequests = true;
    server_ = std::make_unique<Server>(io_, config);
    port_ = server_->Listen("127.0.0.1", 0).value();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~SimulatedDevice() {
    server_->Stop();
    work_.reset();
    thread_.join();
  }
  SimulatedDevice(const SimulatedDevice&) = delete;
  SimulatedDevice& operator=(const SimulatedDevice&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetFaults(const Faults& faults) { server_->SetFaults(faults); }
  std::size_t Connections() const { return server_->ConnectionCount(); }
  // Connections served since the start.
  std::uint64_t Accepted() const { return server_->AcceptedCount(); }
  // Requests received so far, answered or not.
  std::uint64_t Requests() const { return server_->RequestCount(); }
  // Requests that arrived before the answer to the one before them on their connection.
  std::uint64_t Overlaps() const { return server_->OverlapCount(); }
  // The most requests unanswered at once on one connection.
  std::uint64_t MostUnanswered() const { return server_->MostUnanswered(); }
  // Every request received so far, in order of arrival.
  std::vector<RequestRecord> RecordedRequests() const { return server_->RecordedRequests(); }

  const std::shared_ptr<RegisterMap> registers;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace modbus
