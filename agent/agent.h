// modbusAgent: turns the gateway's commands into operations on Modbus devices and reports their
// outcome. One agent serves every gateway link of the process; each link gets a fresh device
// table between Initialize and Close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agentkit/baseagent/base_agent.h"
#include "agentkit/baseagent/service.h"
#include "agentkit/context/context.h"
#include "device/device.h"

namespace agent {

// `factory` is for tests; the default makes real Modbus TCP devices.
std::shared_ptr<agentkit::baseagent::BaseAgent> NewModbusAgent(
    device::DeviceFactory factory = nullptr);

}  // namespace agent
