// The connection supervisor: owns the life of the agent process after start-up. It dials the
// gateway, initialises the agent for each link, runs the command stream, closes the agent when
// the link ends and reconnects with back-off, until a stop signal or a reason to give up.
//
//   auto supervisor = NewSupervisor(config);
//   supervisor->Serve(agent, base::Context::Background());   // returns when the agent is done
//
// The stop signals must be blocked in every thread (BlockStopSignals, first thing in main).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "agentkit/config/config.h"
#include "agentkit/logging/log.h"
#include "agentkit/runnable.h"
#include "agentkit/utils/retry.h"

namespace agentkit::link {

// Paces and limits link restarts; tests shorten them and hold the clock of the reset rule,
// users cannot change them.
struct RestartParameters {
  std::uint64_t maxRetries = 10;
  std::chrono::nanoseconds maxInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds initialInterval = std::chrono::seconds(1);
  utils::MonotonicClock clock = std::chrono::steady_clock::now;
};

// Blocks interrupt, terminate, hang-up, quit and abort in the calling thread and in every thread
// it starts afterwards, so that only the supervisor's signal thread receives them.
void BlockStopSignals();

// `logWriter` receives the log lines instead of standard output (tests).
std::shared_ptr<agentkit::Runnable> NewSupervisor(config::Config config,
                                                  RestartParameters restarts = {},
                                                  logging::Writer logWriter = nullptr);

}  // namespace agentkit::link
