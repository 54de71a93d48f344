// ModbusAgent: turns the gateway's commands into operations on Modbus devices and reports their
// outcome. One agent serves every gateway link of the process; each link gets a fresh device
// table between Initialize and Close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agentkit/base_agent.h"
#include "agentkit/service.h"
#include "base/context.h"
#include "device/device.h"

namespace agent {

// `factory` is for tests; the default makes real Modbus TCP devices.
std::shared_ptr<agentkit::BaseAgent> NewModbusAgent(device::DeviceFactory factory = nullptr);

}  // namespace agent
