// What the stand-in gateway saw, as plain records: one Event per thing that happened, in arrival
// order. Tests, the scenario player and the printer read these instead of protocol messages.
//
//   if (const auto* value = event.As<ValueReceived>(); value && value->name == "AO:0") ...
//   server.Count<ValueReceived>();   // how many deltas arrived so far
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tools/gateway-sim/status_codes.h"

namespace gateway {
class AgentCommand;
}

namespace gatewaysim {

// Call metadata as gRPC hands it over: sorted by key, repeated keys in the order sent.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// The first value under `key`, if any.
std::optional<std::string> MetadataValue(const Metadata& metadata, std::string_view key);

enum class Method {
  kReceiveCommand,
  kSendValueUpdate,
  kSendActionResponse,
  kSendEventTrigger,
  kSendSyncCommandRequest,
  kSendAsyncCommandRequest,
};

// The method's name as in the service, e.g. "SendValueUpdate".
std::string_view MethodName(Method method);

// The agent opened ReceiveCommand. Streams are numbered from 1 in arrival order; a refused stream
// gets a number too but never becomes current.
struct StreamOpened {
  std::uint64_t stream = 0;
  Metadata metadata{};
  std::string peer{};
  bool refused = false;
};

struct StreamClosed {
  std::uint64_t stream = 0;
  std::string reason{};  // e.g. "ended by gateway-sim with OK", "agent closed the stream"
};

// A command the sim wrote on a stream; commands are numbered from 1 per stream.
struct CommandSent {
  std::uint64_t stream = 0;
  std::uint64_t command = 0;
  std::string kind{};     // the command's member: "thing", "config", ... or "empty"
  std::string summary{};  // e.g. "write thing 1 AO:1 = 42"
  // As sent, for views that need more than the summary (the --table shows configured addresses).
  std::shared_ptr<const gateway::AgentCommand> content{};
};

// One ack from the agent, paired with the command it answers by position: ack 0 is the hello
// sent before any command, ack n answers command n of the same stream.
struct AckReceived {
  std::uint64_t stream = 0;
  std::uint64_t command = 0;
  std::string status{};           // SUCCESS, FAILURE, ...
  std::string message{};          // the agent's error text for a FAILURE
  std::string command_kind{};     // empty for the hello and for acks nothing was sent for
  std::string command_summary{};  // likewise
};

// One delta of a SendValueUpdate call. `error` says why the value could not be decoded.
struct ValueReceived {
  std::uint64_t thing = 0;
  std::string name{};
  std::string type{};  // "read", "wrote" or "unchanged"
  std::int64_t timestamp = 0;
  nlohmann::json value{};
  std::string error{};
};

// A SendEventTrigger named "state": the thing's status and reason.
struct StateReceived {
  std::uint64_t thing = 0;
  std::string status{};  // online, offline, warning, error
  std::string reason{};
  std::int64_t timestamp = 0;
  std::string error{};
};

// Any other SendEventTrigger.
struct TriggerReceived {
  std::uint64_t thing = 0;
  std::string name{};
  std::int64_t timestamp = 0;
  nlohmann::json value{};
  std::string error{};
};

struct ActionResponseReceived {
  std::uint64_t thing = 0;
  std::string name{};
  std::string action_id{};
  std::string status{};  // SUCCESS, FAILURE, ...
  std::int64_t timestamp = 0;
  nlohmann::json output{};
  std::string error{};
};

struct CommandRequestReceived {
  bool sync = false;
  std::uint64_t thing = 0;
  std::string name{};
  std::string type{};  // e.g. UPDATE_PROPERTY
  nlohmann::json payload{};
  std::string error{};
};

// Every call other than ReceiveCommand, recorded before what it carried; `answer` is the status
// the sim gave (not OK when a fault was injected, and then nothing it carried is recorded).
struct CallReceived {
  Method method = Method::kSendValueUpdate;
  Metadata metadata{};
  RpcStatus answer{};
};

using EventDetail =
    std::variant<StreamOpened, StreamClosed, CommandSent, AckReceived, ValueReceived, StateReceived,
                 TriggerReceived, ActionResponseReceived, CommandRequestReceived, CallReceived>;

inline constexpr std::size_t kEventKinds = std::variant_size_v<EventDetail>;

// The position of T among the event kinds.
template <typename T, typename Variant = EventDetail>
struct KindIndex;
template <typename T, typename... Kinds>
struct KindIndex<T, std::variant<Kinds...>> {
  static constexpr std::size_t value = [] {
    constexpr bool matches[] = {std::is_same_v<T, Kinds>...};
    for (std::size_t i = 0; i < sizeof...(Kinds); ++i) {
      if (matches[i]) return i;
    }
    return sizeof...(Kinds);
  }();
  static_assert(value < sizeof...(Kinds), "not an event kind");
};

struct Event {
  std::uint64_t sequence = 0;  // from 1, in arrival order
  std::chrono::system_clock::time_point time{};
  EventDetail detail{};

  template <typename T>
  const T* As() const {
    return std::get_if<T>(&detail);
  }
};

// Runs under the server's lock: keep it quick and do not call the server from it.
using EventPredicate = std::function<bool(const Event&)>;

}  // namespace gatewaysim
