// Windowed sending of the registration commands.
#include "bench/registration.h"

#include <fmt/format.h>

#include <cstdlib>
#include <deque>
#include <nlohmann/json.hpp>

#include "bench/command_channel.h"
#include "bench/figures.h"
#include "gateway/gateway.pb.h"
#include "tools/gateway-sim/commands.h"

namespace bench {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

// Enough to keep the agent busy; small enough that the gateway finds each ack near the end of
// its history. BENCH_COMMAND_WINDOW=1 sends each command only once the one before is
// acknowledged, as a gateway that waits for every ack does.
std::size_t Window() {
  // The environment is read once, on the first call; changing the variable later has no effect.
  static const std::size_t window = [] {
    const char* text = std::getenv("BENCH_COMMAND_WINDOW");
    const long value = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    // Unset, zero, negative and non-numeric text all give 128, while "32x" gives 32, since strtol
    // stops at the first character that is not a digit.
    return value > 0 ? static_cast<std::size_t>(value) : std::size_t{128};
  }();
  return window;
}
// Applies to each wait for an ack, not to the registration as a whole.
constexpr auto kAckTimeout = 60s;

// A sliding window over the command channel. Send queues what it sent in inFlight_ and, once the
// window is full, first waits for the oldest entry; Finish drains the rest. Acks are thus consumed
// in sending order. An error from either method means the registration is abandoned, with entries
// possibly still queued.
class Pipeline {
 public:
  explicit Pipeline(CommandChannel& gateway) : gateway_(gateway) {}

  Error Send(const gateway::AgentCommand& command) {
    // With a window of 128, the 129th command waits for the ack of the first, so inFlight_ does
    // not grow past the window.
    if (inFlight_.size() >= Window()) {
      if (Error err = AwaitOldest()) return err;
    }
    auto sent = gateway_.Send(command);
    if (!sent) return sent.error();
    // The kind and summary are taken now because the command itself is not kept, and AwaitOldest
    // needs them to sort the ack and to describe a refusal.
    inFlight_.push_back(
        {*sent, gatewaysim::CommandKind(command), gatewaysim::DescribeCommand(command)});
    ++result_.commands;
    return Error();
  }

  Result<Registration> Finish() {
    while (!inFlight_.empty()) {
      if (Error err = AwaitOldest()) return Fail(err);
    }
    // Stamped after the queue is empty, so it includes the wait for the slowest outstanding ack.
    result_.lastAck = std::chrono::system_clock::now();
    return result_;
  }

  Registration& result() { return result_; }

 private:
  Error AwaitOldest() {
    // Moved out before pop_front destroys the element. It leaves the queue before the wait, so a
    // command whose ack fails to come is not waited for again.
    const InFlight oldest = std::move(inFlight_.front());
    inFlight_.pop_front();
    const auto ack = gateway_.WaitForAck(oldest.sent, kAckTimeout);
    if (!ack) return Error::Format("no ack for command #{}: {}", oldest.sent.command, ack.error());
    if (ack->status == "SUCCESS" && oldest.kind == "action") ++result_.connected;
    // READY, the last state command, follows every definition and precedes every connect.
    if (oldest.kind == "communicationStatus") result_.readyAck = std::chrono::system_clock::now();
    // A refusal does not stop the registration. The post-increment compares the old count, so only
    // the first refusal leaves its text.
    if (ack->status != "SUCCESS") {
      if (result_.refused++ == 0) {
        result_.firstRefusal = oldest.summary + ": " + ack->status + " " + ack->message;
      }
    }
    return Error();
  }

  struct InFlight {
    gatewaysim::SentCommand sent;
    std::string kind;
    std::string summary;
  };

  CommandChannel& gateway_;
  std::deque<InFlight> inFlight_;
  Registration result_;
};

}  // namespace

std::vector<Property> HoldingRegisters(int count) {
  std::vector<Property> properties;
  for (int i = 0; i < count; ++i) properties.push_back({"AO:" + std::to_string(i), 6});
  return properties;
}

// A count of 3 and a step of 10 give AO:0, AO:10 and AO:20.
std::vector<Property> SpreadHoldingRegisters(int count, int step) {
  std::vector<Property> properties;
  for (int i = 0; i < count; ++i) properties.push_back({"AO:" + std::to_string(i * step), 6});
  return properties;
}

Result<Registration> RegisterDevices(CommandChannel& gateway,
                                     const std::vector<DeviceSetup>& devices,
                                     std::chrono::steady_clock::time_point connectDeadline) {
  Pipeline pipeline(gateway);
  const auto send = [&](const gateway::AgentCommand& command) { return pipeline.Send(command); };
  if (Error err = send(gatewaysim::StateCommand(gateway::ComState::INITIALIZE))) return Fail(err);
  // Taken once INITIALIZE has been sent but before the first thing, so times measured from here
  // leave out sending INITIALIZE.
  pipeline.result().firstThingSent = std::chrono::system_clock::now();
  for (std::uint64_t thing = 1; thing <= devices.size(); ++thing) {
    // Thing numbers start at 1, vector indexes at 0.
    const DeviceSetup& device = devices[thing - 1];
    nlohmann::json config = {{"address", device.address},
                             {"slaveId", device.unitId},
                             {"endianness", "Big-Endian"},
                             {"rate", device.rateMs}};
    // The optionals are tested for presence, not value: an explicit 0 is still sent, and only an
    // unset one leaves its key out.
    if (device.maxReadGap) config["maxReadGap"] = *device.maxReadGap;
    if (device.shareConnection) config["shareConnection"] = true;
    if (device.responseTimeoutMs) config["responseTimeout"] = *device.responseTimeoutMs;
    if (device.maxRequestsInFlight) config["maxRequestsInFlight"] = *device.maxRequestsInFlight;
    if (device.reportOnChange) config["reportOnChange"] = true;
    if (Error err = send(gatewaysim::ThingCommand(thing))) return Fail(err);
    if (Error err = send(gatewaysim::ConfigCommand(thing, config))) return Fail(err);
    for (const Property& property : device.properties) {
      if (Error err = send(gatewaysim::PropertyCommand(thing, property.name, property.type))) {
        return Fail(err);
      }
    }
  }
  if (Error err = send(gatewaysim::StateCommand(gateway::ComState::READY))) return Fail(err);
  for (std::uint64_t thing = 1; thing <= devices.size(); ++thing) {
    // Tested before each connect only, so the definitions above are not cut off by it. Send may
    // still block on an older ack after the test, so the call can return later than the deadline.
    if (std::chrono::steady_clock::now() >= connectDeadline) {
      pipeline.result().cutShort = true;
      break;
    }
    if (Error err = send(gatewaysim::ActionCommand(thing, "connect", "bench-connect"))) {
      return Fail(err);
    }
  }
  // After a cut as well, the acks of the connects already sent are collected, so the counts cover
  // everything that was sent.
  return pipeline.Finish();
}

void RemarkOnRegistration(const std::string& scenario, const Registration& registration) {
  if (registration.refused > 0) {
    Remark(scenario + ".refused_commands",
           fmt::format("{}, the first: {}", registration.refused, registration.firstRefusal));
  }
  if (registration.cutShort) {
    // The number is of connects acknowledged with SUCCESS; refused ones are not in it.
    Remark(scenario + ".connect_deadline",
           fmt::format("only {} devices: the time for connecting ran out", registration.connected));
  }
}

}  // namespace bench
